/*
 * Exercises the service from source to stored reference against real files in a temporary
 * directory. The fixture builds a fresh store, cache and workspace for a test, and small helpers
 * make PNG data and sources. Most checks go through PrepareBatch and look at the code, position
 * and name of the resulting error, with Find picking the error out of a batch or a lone failure.
 * The tests that swap files depend on a process-wide read hook, which the fixture clears
 * afterwards.
 */
#include "attachment/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "attachment/error.h"
#include "imagecodec/imagecodec.h"
#include "testing/temp_home.h"

namespace tw::attachment {
namespace {

namespace fs = std::filesystem;

// Encodes a plain image of w x h pixels at four bytes a pixel. The result of the encoder is
// dereferenced unchecked, so w and h must be sizes it accepts.
std::string Png(int w, int h) {
  imagecodec::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0x80);
  return *imagecodec::EncodePNG(img);
}

// The CRC-32 that PNG chunks carry, computed bit by bit. The term 0u - (c & 1u) is all ones when
// the low bit is set and zero otherwise, so the polynomial is mixed in without a branch.
uint32_t Crc(std::string_view d) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : d) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, as PNG stores its numbers: 13 becomes 00 00 00 0d.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A tiny file whose header declares w x h pixels.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
  // The explicit length 5 keeps the zero bytes, at which a plain C string would end.
  std::string body = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  // The length 13 counts the two 4-byte sizes and the 5 bytes after them but not the chunk type,
  // whereas the checksum covers the type too. No pixel data follows, so such a file can pass a
  // header check but cannot be decoded.
  return std::string("\x89PNG\r\n\x1a\n") + Be32(13) + body + Be32(Crc(body));
}

// Gives the i-th error of a batch, or a lone error for i = 0, and null on success or past the end.
// The pointer must not be used after r is gone; calls on a temporary therefore use it within the
// same expression.
const Error* Find(const Result<PreparedImages>& r, size_t i = 0) {
  if (r.ok()) return nullptr;
  if (const BatchError* b = As<BatchError>(r.error())) return i < b->errors.size() ? &b->errors[i] : nullptr;
  return i == 0 ? As<Error>(r.error()) : nullptr;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = Service::New(sessioncontent::Store(dir_.Join("store")), VariantCache::New(64 << 20, 2));
    dir_.WriteFile("ws/.tarnwick/attachments/a.png", Png(4, 3));
    dir_.WriteFile("ws/pics/b.png", Png(2, 2));
    dir_.WriteFile("ws/notes.txt", "not an image");
  }
  // The hook is global to the process and the lambdas set below refer to the fixture, so one left
  // in place would reach a destroyed object in a later test.
  void TearDown() override { internal::SetReadHookForTest(nullptr); }

  // The path is taken relative to the ws folder. No display name is set, so names in errors come
  // from the path.
  Source FileSource(std::string path, std::string confine = "") {
    Source s;
    s.path = std::move(path);
    s.workspace_root = dir_.Join("ws");
    s.confine = std::move(confine);
    return s;
  }
  Result<PreparedImages> One(const Source& s) { return service_->PrepareBatch(Background(), {s}); }

  tw::testing::TempDir dir_;
  std::shared_ptr<Service> service_;
};

// The 21 sources name a file that does not exist. A single too_many error, in place of 21 missing
// files, shows that none was looked up; with 20 the count passes and each source fails by itself.
TEST_F(ServiceTest, BatchCountIsCheckedBeforeAnythingIsRead) {
  std::vector<Source> sources(21, FileSource("missing.png"));
  auto r = service_->PrepareBatch(Background(), sources);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<Error>(r.error()), nullptr);
  EXPECT_EQ(As<Error>(r.error())->code, "too_many");
  EXPECT_EQ(As<BatchError>(r.error()), nullptr);
  sources.resize(20);
  auto twenty = service_->PrepareBatch(Background(), sources);
  ASSERT_NE(As<BatchError>(twenty.error()), nullptr);
  EXPECT_EQ(As<BatchError>(twenty.error())->errors.size(), 20u);
}

// The bad source sits between two good ones, so the message must say 2, counted from one, and the
// folders must be gone from its name.
TEST_F(ServiceTest, EveryFailingImageIsReportedWithItsPositionAndName) {
  Source bad;
  bad.bytes = "hello";
  bad.display_name = "dir\\\\sub\\\\b.png";
  Source good;
  good.bytes = Png(2, 2);
  auto r = service_->PrepareBatch(Background(), {good, bad, good});
  ASSERT_FALSE(r.ok());
  const BatchError* batch = As<BatchError>(r.error());
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->errors.size(), 1u);
  EXPECT_EQ(r.error().Message(),
            "image attachment 2 \"b.png\" is not an image or uses an unsupported format (unsupported_format)");
}

// The limit is three times the size of the 2 x 2 image, and the zeros leave the other limits to
// WithDefaults. Three images reach the limit exactly and pass, the fourth exceeds it, and the tiny
// fifth fails too because the total is not reduced again.
TEST_F(ServiceTest, BatchBytesKeepCountingPastTheFirstImageThatExceedsThem) {
  auto small = service_->WithPolicy(Policy{0, 0, 0, static_cast<int64_t>(Png(2, 2).size()) * 3});
  Source s;
  s.bytes = Png(2, 2);
  Source tiny;
  tiny.bytes = Png(1, 1);
  auto r = small->PrepareBatch(Background(), {s, s, s, s, tiny});
  const BatchError* batch = As<BatchError>(r.error());
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->errors.size(), 2u);
  EXPECT_EQ(batch->errors[0].code, "batch_size");
  EXPECT_EQ(batch->errors[0].index, 4);
  EXPECT_EQ(batch->errors[1].index, 5);
}

// Runs a table of sources, one a batch, and compares the error code. An empty message in a row
// means that its text is not compared.
TEST_F(ServiceTest, SourcesAreCheckedInTheirOrder) {
  struct Case {
    std::string name;
    Source source;
    std::string code, message;
  };
  // Lets a row of the table build its Source inside an expression.
  auto with = [](auto fill) {
    Source s;
    fill(s);
    return s;
  };
  const std::string png = Png(3, 2);
  // The first two rows enclose the pixel limit: 10000 x 5001 is refused for its size, while 10000
  // x 5000, or 50,000,000 pixels, gets past that check and fails as corrupt for want of pixel
  // data. Further down, "..b.png" is an ordinary file name but is refused because it begins with
  // two dots, and a directory gives size_limit because that code also covers entries that are not
  // regular files.
  std::vector<Case> cases = {
      {"header over the pixel limit", with([](Source& s) { s.bytes = PngHeaderOnly(10000, 5001); }), "size_limit",
       "exceeds the allowed pixel count"},
      {"header at the pixel limit passes it", with([](Source& s) { s.bytes = PngHeaderOnly(10000, 5000); }), "corrupt",
       ""},
      {"declared type differs", with([&](Source& s) {
         s.bytes = png;
         s.declared_mime = "image/jpeg";
       }),
       "unsupported_format", "declared MIME does not match image bytes"},
      {"riff without webp", with([](Source& s) { s.bytes = std::string("RIFF\0\0\0\0WAVEfmt ", 16); }),
       "unsupported_format", ""},
      {"two kinds at once", with([&](Source& s) {
         // Bytes and data URL are both filled in, which makes the source ambiguous whatever they
         // contain.
         s.bytes = png;
         s.data_url = "data:image/png;base64,AA==";
       }),
       "unsupported_format", "image source is malformed"},
      {"data url without type", with([](Source& s) { s.data_url = "data:;base64,AAAA"; }), "unsupported_format", ""},
      {"data url of nothing", with([](Source& s) { s.data_url = "data:image/png;base64,"; }), "size_limit", ""},
      {"data url not base64", with([](Source& s) { s.data_url = "data:image/png;base64,@@@@"; }), "corrupt", ""},
      {"relative without root", with([](Source& s) { s.path = "a.png"; }), "unsafe_path",
       "workspace root is required for relative image paths"},
      {"climbing out", FileSource("../x.png"), "unsafe_path", ""},
      {"outside the confine folder", FileSource("pics/b.png", ".tarnwick/attachments"), "unsafe_path", ""},
      {"two dots in the confine folder", FileSource(".tarnwick/attachments/..b.png", ".tarnwick/attachments"),
       "unsafe_path", ""},
      {"a directory", FileSource("pics"), "size_limit", ""},
      {"missing", FileSource("none.png"), "missing", ""},
      {"text file", FileSource("notes.txt"), "unsupported_format", ""},
  };
  for (const Case& c : cases) {
    auto r = One(c.source);
    const Error* e = Find(r);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name << ": " << r.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(e->message, c.message) << c.name;
    }
    // Each row is sent as a batch of one, so its position is 1.
    EXPECT_EQ(e->index, 1) << c.name;
  }
  // Letter case, outer spaces and parameters of the declared type do not matter.
  auto upper = with([&](Source& s) {
    s.bytes = png;
    s.declared_mime = " IMAGE/PNG; charset=x";
  });
  EXPECT_TRUE(One(upper).ok());
  // A declared text/plain is accepted for PNG bytes, unlike the image/jpeg in the table.
  upper.declared_mime = "text/plain";
  EXPECT_TRUE(One(upper).ok());
  auto from_url = with([&](Source& s) { s.data_url = DataURL("image/png", png); });
  auto prepared = One(from_url);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_EQ(prepared->items[0].bytes, png);
  EXPECT_EQ(prepared->items[0].width, 3);
  // An absolute path outside the root passes without a confine folder.
  dir_.WriteFile("outside.png", png);
  auto outside = One(FileSource(dir_.Join("outside.png")));
  EXPECT_TRUE(outside.ok());
  // The folder "." confines the source to the workspace as a whole. Seen from there the file is
  // ../outside.png and is refused, while the absolute path of a file inside passes below.
  auto refused = One(FileSource(dir_.Join("outside.png"), "."));
  const Error* confined = Find(refused);
  ASSERT_NE(confined, nullptr);
  EXPECT_EQ(confined->code, "unsafe_path");
  EXPECT_TRUE(One(FileSource(dir_.Join("ws/pics/b.png"), ".")).ok());
}

// The link points to a.png in its own folder, so its target would be acceptable. It is refused
// both through the root handle and by plain path lookup.
TEST_F(ServiceTest, LinksAreRefusedEvenWhenTheyPointInside) {
  fs::create_symlink("a.png", dir_.Join("ws/.tarnwick/attachments/x.png"));
  EXPECT_EQ(Find(One(FileSource(".tarnwick/attachments/x.png", ".tarnwick/attachments")))->code, "unsafe_path");
  EXPECT_EQ(Find(One(FileSource(".tarnwick/attachments/x.png")))->code, "unsafe_path");
  auto ok = One(FileSource(".tarnwick/attachments/a.png", ".tarnwick/attachments"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->items[0].display_name, "a.png");
  EXPECT_TRUE(ReadWorkspaceImageBytes(dir_.Join("ws"), ".tarnwick/attachments/a.png").ok());
}

// The rename puts another file under the same name while the open descriptor still refers to the
// old one. The bytes read are therefore intact, and only the comparison of name and descriptor
// after the read shows the swap. The second round starts with the 5 x 5 file left by the first.
TEST_F(ServiceTest, AFileSwappedDuringTheReadIsReportedChanged) {
  for (std::string stage : {"opened", "read"}) {
    internal::SetReadHookForTest([&, stage](std::string_view at) {
      if (at != stage) return;
      dir_.WriteFile("ws/pics/other.png", Png(5, 5));
      fs::rename(dir_.Join("ws/pics/other.png"), dir_.Join("ws/pics/b.png"));
    });
    auto r = One(FileSource("pics/b.png", "."));
    const Error* e = Find(r);
    ASSERT_NE(e, nullptr) << stage;
    EXPECT_EQ(e->code, "changed") << stage;
    EXPECT_TRUE(e->retry);
    EXPECT_EQ(e->name, "b.png");
  }
  // Appending keeps the same file under the same name, so here the changed size has to give it
  // away.
  internal::SetReadHookForTest([&](std::string_view at) {
    if (at == "read") {
      FILE* f = fopen(dir_.Join("ws/pics/b.png").c_str(), "ab");
      fputs("x", f);
      fclose(f);
    }
  });
  EXPECT_EQ(Find(One(FileSource("pics/b.png")))->code, "changed");
}

// Takes an image through prepare, commit and read, then feeds the reference back in. The name
// consists of a zero-width space and so ends up as "image".
TEST_F(ServiceTest, CommittedImagesReadBackAndExistingOnesAreVerifiedAgain) {
  Source s;
  s.bytes = Png(4, 3);
  s.display_name = "\u200b";
  auto prepared = service_->PrepareBatch(Background(), {s});
  ASSERT_TRUE(prepared.ok());
  auto refs = service_->CommitBatch(Background(), *prepared);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 1u);
  const AttachmentRef ref = (*refs)[0];
  EXPECT_EQ(ref.version, 1);
  EXPECT_EQ(ref.display_name, "image");
  EXPECT_EQ(ref.width, 4);
  EXPECT_EQ(ref.MIME(), "image/png");
  auto back = service_->ReadVerified(Background(), ref);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s.bytes);

  Source again;
  again.existing = ref;
  auto re = service_->PrepareBatch(Background(), {again});
  ASSERT_TRUE(re.ok()) << re.error().Message();
  // An existing attachment carries no bytes through the batch, and committing it returns an equal
  // reference.
  EXPECT_TRUE(re->items[0].bytes.empty());
  auto same = service_->CommitBatch(Background(), *re);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)[0], ref);

  // The stored image is 4 wide, so a reference that says 5 must fail even though its content is
  // intact.
  AttachmentRef lying = ref;
  lying.width = 5;
  again.existing = lying;
  EXPECT_EQ(Find(service_->PrepareBatch(Background(), {again}))->code, "corrupt");

  auto inputs = service_->InputsFromRefs(*refs);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].kind, "attachment");
  EXPECT_FALSE(inputs[0].Validate());
}

// Two sources would allow a batch error, but a cancellation concerns the call as a whole and comes
// back as one error that may be retried.
TEST_F(ServiceTest, ACancelledContextEndsTheBatchWithOneError) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Source s;
  s.bytes = Png(1, 1);
  auto r = service_->PrepareBatch(ctx, {s, s});
  ASSERT_NE(As<Error>(r.error()), nullptr);
  EXPECT_EQ(As<Error>(r.error())->code, "canceled");
  EXPECT_TRUE(As<Error>(r.error())->retry);
  EXPECT_EQ(As<BatchError>(r.error()), nullptr);
}

// Both kinds of slash end a folder name, direction marks and zero-width characters are dropped, a
// byte that is not valid UTF-8 becomes U+FFFD, and a name with nothing left becomes "image". The
// last line checks the type used when DataURL is given none.
TEST(DisplayNameTest, Normalises) {
  EXPECT_EQ(NormalizeDisplayName("C:\\\\Users\\\\me\\\\shot.png"), "shot.png");
  EXPECT_EQ(NormalizeDisplayName("a/b/\u202ecat\u200b.png "), "cat.png");
  EXPECT_EQ(NormalizeDisplayName("\u200b"), "image");
  EXPECT_EQ(NormalizeDisplayName("bad\xff.png"), "bad\uFFFD.png");
  EXPECT_EQ(NormalizeDisplayName("  "), "image");
  EXPECT_EQ(DataURL("", "hi"), "data:application/octet-stream;base64,aGk=");
}

}  // namespace
}  // namespace tw::attachment
