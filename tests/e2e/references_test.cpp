// @-references in a headless run: the model's prompt carries the referenced
// file inside the referenced-context block, before the user's own words.

#include "base/path.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// The request the provider received and the session stored on disk are both compared with one
// expected string, so what the model saw and what a later replay would load cannot drift apart.
TEST_F(RunE2E, ReferencedFileReachesTheModelBeforeTheInput) {
  auto LastUserMessage = [](const json::Value& body) {
    std::string out = "<none>";
    if (std::optional<json::Value> msgs = body.Find("messages")) {
      for (size_t i = 0; i < msgs->size(); ++i) {
        if (Str(msgs->At(i), "role") == "user") out = Str(msgs->At(i), "content");
      }
    }
    return out;
  };
  std::ofstream(JoinPath(ws_, "notes.md")) << "Ship on Friday.\n";
  server_.Enqueue(StreamResponse(Sse({Answer("Friday."), "[DONE]"})));
  // The count before the run is also the index of the first request the run will make.
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "--output-format", "json", "Summarise @notes.md"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // The file's own final newline is kept and another precedes the closing tag, hence the blank
  // line after "Friday.".
  const std::string composed =
      "Referenced context:\n\n<file path=\"notes.md\">\nShip on Friday.\n\n</file>\n\nSummarise @notes.md";
  EXPECT_EQ(LastUserMessage(Body(first)), composed);
  // The stored session keeps what the model saw and, for replay, the
  // user's own words.
  const std::string id = Str(Line(o.out), "session_id");
  ASSERT_FALSE(id.empty()) << o.out;
  int users = 0;
  auto store = Store().Open(id, session::kAccessRead);
  ASSERT_TRUE(store.ok());
  auto page = (*store)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok());
  (void)(*store)->Close(Background());
  auto stored = session::Project(page->commits);
  ASSERT_TRUE(stored.ok());
  for (const auto& m : stored->messages) {
    if (m->role != "user") continue;
    ++users;
    EXPECT_EQ(m->content, composed);
    EXPECT_EQ(m->raw_content, "Summarise @notes.md");
  }
  // Without this count the loop would pass on a session that stored no user message.
  EXPECT_EQ(users, 1);
}

TEST_F(RunE2E, MissingAttachmentImageRefusesTheRun) {
  // No reply is queued; the unchanged count shows that the refusal comes before the provider is
  // contacted.
  const size_t before = server_.request_count();
  Outcome o = Run({"run", "look at @.tarnwick/attachments/a.png"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE((o.out + o.err)
                .find("image attachment \"a.png\" does not exist; remove and re-add it, then retry "
                      "(missing)"),
            std::string::npos)
      << o.out << o.err;
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace tw
