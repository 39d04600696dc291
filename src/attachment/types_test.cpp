/*
 * Checks validation, error texts, the list helpers and the JSON form of image inputs. The two
 * Validate tests walk tables of cases in which an empty expected string stands for success. The
 * error tests compare complete texts, so a change of wording in the attachment errors has to be
 * repeated here. The tests share no state: GoodRef builds a new reference for each use, which a
 * test may then alter.
 */
#include "attachment/types.h"

#include <gtest/gtest.h>

#include "attachment/error.h"

namespace tw::attachment {
namespace {

// Passes Validate with small values, so a case that spoils one field fails for that field alone.
AttachmentRef GoodRef() {
  AttachmentRef r;
  r.version = 1;
  r.content.digest = "d";
  r.content.bytes = 5;
  r.width = 2;
  r.height = 3;
  return r;
}

TEST(AttachmentRefTest, Validate) {
  struct Case {
    const char* name;
    void (*change)(AttachmentRef&);
    const char* code;
    const char* message;
  };
  // Each change is a lambda without captures, which is what lets it convert to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"valid", [](AttachmentRef&) {}, "", ""},
      {"version 2", [](AttachmentRef& r) { r.version = 2; }, "unsupported_format",
       "unsupported attachment reference version"},
      {"no bytes", [](AttachmentRef& r) { r.content.bytes = 0; }, "corrupt", "attachment reference is incomplete"},
      {"no digest", [](AttachmentRef& r) { r.content.digest.clear(); }, "corrupt",
       "attachment reference is incomplete"},
      {"no width", [](AttachmentRef& r) { r.width = 0; }, "corrupt", "attachment reference is missing dimensions"},
      {"negative height", [](AttachmentRef& r) { r.height = -1; }, "corrupt",
       "attachment reference is missing dimensions"},
  };
  for (const Case& c : cases) {
    AttachmentRef r = GoodRef();
    c.change(r);
    tw::Error err = r.Validate();
    if (std::string(c.code).empty()) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    const Error* e = As<Error>(err);
    // ASSERT leaves the whole test, not just this case, because the lines below read through the
    // pointer.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
    EXPECT_FALSE(e->retry);
  }
}

TEST(ImageInputTest, Validate) {
  struct Case {
    const char* name;
    ImageInput input;
    const char* message;  // empty when valid
  };
  // The input has the right shape and only its reference is wrong, so the expected message must
  // come from AttachmentRef::Validate, passed through ImageInput::Validate.
  ImageInput bad_ref{"attachment", GoodRef(), "", ""};
  bad_ref.attachment->version = 2;
  // The failing cases cover a missing member, a surplus member, a bad reference and an unknown
  // kind. Kinds must match exactly, so "image" is refused just like an empty kind.
  const Case cases[] = {
      {"attachment", {"attachment", GoodRef(), "", ""}, ""},
      {"url", {"url", std::nullopt, "https://x/a.png", ""}, ""},
      {"files", {"files", std::nullopt, "", "file-api-1"}, ""},
      {"url with files id", {"url", std::nullopt, "https://x/a.png", "f"}, "url image input is malformed"},
      {"empty url", {"url", std::nullopt, "", ""}, "url image input is malformed"},
      {"attachment missing", {"attachment", std::nullopt, "", ""}, "attachment image input is malformed"},
      {"attachment with url", {"attachment", GoodRef(), "u", ""}, "attachment image input is malformed"},
      {"files with attachment", {"files", GoodRef(), "", "f"}, "files image input is malformed"},
      {"bad reference", bad_ref, "unsupported attachment reference version"},
      {"empty kind", {"", std::nullopt, "u", ""}, "unknown image input kind"},
      {"image kind", {"image", std::nullopt, "u", ""}, "unknown image input kind"},
  };
  for (const Case& c : cases) {
    tw::Error err = c.input.Validate();
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    const Error* e = As<Error>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
  }
}

TEST(ErrorTest, Text) {
  Error e{"size_limit", "", 0, false, tw::Error(), "", ""};
  EXPECT_EQ(e.Text(), "image attachment \"image\" exceeds the allowed size (size_limit)");
  // A message of blanks is trimmed to nothing and falls back to the phrase for the code, as an
  // empty one does.
  e.message = "  ";
  EXPECT_EQ(e.Text(), "image attachment \"image\" exceeds the allowed size (size_limit)");
  // "weird" is not a known code, so the general phrase is used, while the code itself still
  // appears in the parentheses. The name loses its outer blanks before it is quoted.
  e = Error{"weird", " cat.png ", 3, true, tw::Error::New("boom"), "", ""};
  EXPECT_EQ(e.Text(), "image attachment 3 \"cat.png\" could not be read (weird)");
  tw::Error err = e.ToError();
  EXPECT_EQ(err.Message(), e.Text());
  // The original failure stays reachable as a cause, although the message does not mention it.
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Message(), "boom");
  EXPECT_TRUE(As<Error>(err)->Retryable());
}

TEST(ErrorTest, BatchTextJoinsItsErrorsAndIsFoundAsABatch) {
  EXPECT_EQ(BatchError{}.Text(), "image attachments could not be read");
  BatchError batch;
  batch.errors.push_back(Error{"unsupported_format", "b.png", 2, false, tw::Error(), "", ""});
  batch.errors.push_back(Error{"changed", "c.png", 3, true, tw::Error(), "", ""});
  EXPECT_EQ(batch.Text(),
            "image attachment 2 \"b.png\" is not an image or uses an unsupported format (unsupported_format); "
            "image attachment 3 \"c.png\" changed while it was being read (changed)");
  // The extra Wrap shows that the batch is found through an outer error as well as directly.
  tw::Error err = batch.ToError().Wrap("submit");
  ASSERT_NE(As<BatchError>(err), nullptr);
  EXPECT_EQ(As<BatchError>(err)->errors.size(), 2u);
  // A batch is not one of its images' failures.
  EXPECT_EQ(As<Error>(err), nullptr);
  // With no Error to be found, AsError builds its fallback, which allows a retry even though the
  // first image's own error did not.
  EXPECT_EQ(AsError(err).code, "unreadable");
  EXPECT_TRUE(AsError(err).retry);
}

TEST(ImageInputTest, ContentRefsAndClonesShareNothing) {
  std::vector<ImageInput> inputs{{"attachment", GoodRef(), "", ""},
                                 {"url", std::nullopt, "https://x/a.png", ""},
                                 {"attachment", GoodRef(), "", ""},
                                 {"attachment", std::nullopt, "", ""}};
  // Different digests make the order of the collected references visible. Of the four inputs, the
  // url one and the attachment without a reference contribute nothing, which leaves two.
  inputs[2].attachment->content.digest = "e";
  auto refs = CollectContentRefs(inputs);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].digest, "d");
  EXPECT_EQ(refs[1].digest, "e");
  auto copy = CloneImageInputs(inputs);
  // Changing the copy through its optional must leave the original's empty name alone.
  copy[0].attachment->display_name = "changed";
  EXPECT_EQ(inputs[0].attachment->display_name, "");
  EXPECT_TRUE(CloneImageInputs({}).empty());
}

TEST(ImageInputTest, JsonForm) {
  ImageInput in{"attachment", GoodRef(), "", ""};
  in.attachment->display_name = "cat";
  in.attachment->content.media_type = "image/png";
  Result<std::string> text = json::Marshal(in);
  ASSERT_TRUE(text.ok());
  // Compares the exact text, so field names, their order and the omission of the empty url and
  // filesId are all pinned down.
  EXPECT_EQ(*text,
            R"({"kind":"attachment","attachment":{"v":1,"content":{"digest":"d","bytes":5,"mediaType":"image/png"},)"
            R"("width":2,"height":3,"name":"cat"}})");
  Result<ImageInput> back = json::Unmarshal<ImageInput>(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, in);
  // An attachment without a value is left out entirely instead of being written as null.
  EXPECT_EQ(*json::Marshal(ImageInput{"files", std::nullopt, "", "file-api-x"}),
            R"({"kind":"files","filesId":"file-api-x"})");
}

}  // namespace
}  // namespace tw::attachment
