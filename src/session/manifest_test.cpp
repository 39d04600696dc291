/*
 * Checks the session id rules, the exact bytes of the manifest and header files, the errors for
 * foreign or damaged records, and the choice of content store. The ManifestTest cases work on real
 * files in a temporary directory that each test gets afresh, writing through the library or
 * placing hand-made JSON there and reading it back. Error texts are compared literally in many
 * places, so rewording a message in the library breaks these tests.
 */
#include "session/manifest.h"

#include <filesystem>

#include "base/path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/layout.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SessionIDTest, Rules) {
  struct Case {
    std::string id;
    std::string want;  // "" valid, else the error text
  };
  // The valid ids sit right at the limits: 255 bytes against 256, "COM0" and "LPT10" beside the
  // reserved "COM1" and "lpt9.log". The expected texts hold the trimmed id in its original case
  // and quoted form, so " con " is reported as "con" and a tab as \t.
  const std::vector<Case> cases = {
      {"a.b", ""},
      {"x-1", ""},
      {"  x-1 ", ""},
      {"a\x7f", ""},
      {std::string(255, 'a'), ""},
      {"COM0", ""},
      {"LPT10", ""},
      {"CONSOLE", ""},
      {std::string(256, 'a'), "session: invalid session id \"" + std::string(256, 'a') + "\""},
      {"", "session: invalid session id \"\""},
      {".a", "session: invalid session id \".a\""},
      {"a.", "session: invalid session id \"a.\""},
      {".", "session: invalid session id \".\""},
      {"..", "session: invalid session id \"..\""},
      {"a/b", "session: invalid session id \"a/b\""},
      {"a\\b", "session: invalid session id \"a\\\\b\""},
      {"a\tb", "session: invalid session id \"a\\tb\""},
      {"a:b", "session: invalid session id \"a:b\""},
      {" con ", "session: reserved session id \"con\""},
      {"Con.txt", "session: reserved session id \"Con.txt\""},
      {"nul.tar.gz", "session: reserved session id \"nul.tar.gz\""},
      {"COM1", "session: reserved session id \"COM1\""},
      {"lpt9.log", "session: reserved session id \"lpt9.log\""},
  };
  for (const auto& c : cases) {
    // A valid id returns an empty error, whose message is "".
    EXPECT_EQ(ValidateSessionID(c.id).Message(), c.want) << c.id;
  }
}

class ManifestTest : public ::testing::Test {
 protected:
  Manifest Valid() {
    Manifest m;
    m.schema_version = 4;
    m.codec = kFramedCodec;
    m.storage_revision = 3;
    m.content_root = "../.content-v1";
    m.session_id = "s";
    // 1,700,000,000 seconds is 2023-11-14T22:13:20 UTC; the extra 500 ns show that the fraction is
    // kept and its trailing zeros dropped, giving ".0000005".
    m.created_at.value = WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(500));
    m.writer_generation = 2;
    return m;
  }
  tw::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order of declaration, and this one calls
  // it.
  std::string path_ = tmp_.Join("manifest.json");
};

TEST_F(ManifestTest, WritesTheFixedLayoutAndReadsItBack) {
  ASSERT_FALSE(writeManifestFile(path_, Valid()));
  // "inheritedEventCount", "source" and "kind" are absent because Valid() leaves them empty and
  // they are marked OmitEmpty.
  EXPECT_EQ(tmp_.ReadFile("manifest.json"), R"({
  "schemaVersion": 4,
  "codec": "tarnwick.session.linear/v4",
  "storageRevision": 3,
  "contentRoot": "../.content-v1",
  "sessionId": "s",
  "createdAt": "2023-11-14T22:13:20.0000005Z",
  "writerGeneration": 2
}
)");
  auto m = readStoredManifest(path_);
  ASSERT_TRUE(m.ok());
  // The time read back carries offset 0 and the one in Valid() carries none; they are still equal
  // because Time compares only the instant.
  EXPECT_EQ(*m, Valid());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ManifestTest, RefusesOtherFormatsAndDropsUnknownKeys) {
  auto write = [&](std::string_view text) { tmp_.WriteFile("manifest.json", text); };
  // Schema and codec are right but "storageRevision" is missing, so it decodes to 0 and the
  // manifest is refused.
  write(
      R"({"schemaVersion":4,"codec":"tarnwick.session.linear/v4","sessionId":"s","createdAt":"0001-01-01T00:00:00Z","writerGeneration":1})");
  auto m = readManifest(path_);
  EXPECT_TRUE(Is(m.error(), ErrUnsupportedStorageVersion));
  EXPECT_EQ(m.error().Message(), "unsupported session storage version: manifest schema or codec");
  write(
      R"({"schemaVersion":4,"codec":"tarnwick.session.linear/v5","storageRevision":3,"sessionId":"s","createdAt":"0001-01-01T00:00:00Z","writerGeneration":1})");
  EXPECT_TRUE(Is(readManifest(path_).error(), ErrUnsupportedStorageVersion));
  // All three format fields match here, so the unknown "extra" key is ignored on reading.
  write(
      R"({"schemaVersion":4,"codec":"tarnwick.session.linear/v4","storageRevision":3,"sessionId":"s","createdAt":"0001-01-01T00:00:00Z","writerGeneration":1,"extra":{"x":1}})");
  m = readManifest(path_);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->created_at.IsZero());
  // Writing the decoded manifest back loses "extra", since only the known fields are kept in
  // between.
  ASSERT_FALSE(writeManifestFile(path_, *m));
  EXPECT_THAT(tmp_.ReadFile("manifest.json"), ::testing::Not(HasSubstr("extra")));
  EXPECT_THAT(tmp_.ReadFile("manifest.json"), HasSubstr(R"("createdAt": "0001-01-01T00:00:00Z")"));
  auto missing = readManifest(tmp_.Join("none.json"));
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

TEST_F(ManifestTest, Headers) {
  // The values are, in order, session id, cwd, parent, origin and kind.
  auto none = headerForCreate({"s", "", "", "", ""});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // An origin alone is enough to ask for a header, and the empty cwd stays empty.
  auto fork = headerForCreate({"s", "", "", "fork", ""});
  ASSERT_TRUE(fork.ok() && fork->has_value());
  EXPECT_EQ((*fork)->cwd, "");
  auto cwd = headerForCreate({" s ", "  /a/b/../c/ ", "", "", ""});
  ASSERT_TRUE(cwd.ok() && cwd->has_value());
  EXPECT_EQ((*cwd)->cwd, "/a/c");
  EXPECT_EQ((*cwd)->origin, "new");
  EXPECT_EQ((*cwd)->session_id, "s");
  // The parent goes through the same id check, and its message is wrapped after the prefix.
  EXPECT_EQ(headerForCreate({"s", "", "a/b", "", ""}).error().Message(),
            "session: invalid parent identity: session: invalid session id \"a/b\"");
  EXPECT_EQ(headerForCreate({"s", "", "", "copy", ""}).error().Message(),
            "session: unsupported session origin \"copy\"");

  // headerForCreate leaves the creation time zero, so the first write is refused; setting one
  // second after the epoch makes the same header valid.
  SessionHeader h = **fork;
  EXPECT_EQ(writeSessionHeader(tmp_.path(), h).Message(), "session: invalid session header");
  h.created_at.value = WallTime(std::chrono::seconds(1));
  ASSERT_FALSE(writeSessionHeader(tmp_.path(), h));
  // An empty "cwd" is still written, while an empty "parentSessionId" is left out.
  EXPECT_EQ(tmp_.ReadFile("header.json"),
            R"({"schemaVersion":1,"sessionId":"s","createdAt":"1970-01-01T00:00:01Z","cwd":"","origin":"fork"})"
            "\n");
  auto read = readSessionHeader(tmp_.path(), "s");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->found);
  EXPECT_EQ(read->header, h);
  // The file is well formed but belongs to "s", so asking for "t" reports a damaged store.
  auto other = readSessionHeader(tmp_.path(), "t");
  EXPECT_EQ(other.error().Message(), "damaged session store: invalid session header");
  EXPECT_FALSE(readSessionHeader(tmp_.Join("nowhere"), "s")->found);
  // Both version and id are wrong here; the expected text shows that the version is judged first.
  auto v2 = decodeSessionHeader(R"({"schemaVersion":2,"sessionId":"zzz"})", "s");
  EXPECT_EQ(v2.error().Message(), "unsupported session storage version: session header version 2");
  auto bad = decodeSessionHeader("{", "s");
  EXPECT_TRUE(Is(bad.error(), ErrDamagedStore));
  EXPECT_THAT(bad.error().Message(), HasSubstr("damaged session store: decode session header: "));
}

TEST_F(ManifestTest, ContentRootChoice) {
  const std::string session = tmp_.Join("root/s");
  fs::create_directories(session);
  const std::string shared = tmp_.Join("root/.content-v1");
  const std::string inside = tmp_.Join("root/s/.content-v1");
  // Only paths that resolve to ".content-v1" inside the session or beside it are followed; the
  // absolute, the too distant and the blank value all end at the shared store.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../.content-v1", shared},         {".content-v1", inside}, {"./sub/../.content-v1", inside},
      {"/elsewhere/.content-v1", shared}, {"../../x", shared},     {"   ", shared},
  };
  for (const auto& [value, want] : cases) {
    // The manifest holds nothing but "contentRoot", which is enough because the lookup does not
    // check schema or codec.
    tmp_.WriteFile("root/s/manifest.json", R"({"contentRoot":")" + value + R"("})");
    EXPECT_EQ(contentStoreForSessionDir(session).Root(), want) << value;
  }
  // With no manifest at all the shared store is still chosen.
  fs::remove(session + "/manifest.json");
  EXPECT_EQ(contentStoreForSessionDir(session).Root(), shared);
}

// A last element "sessions" is replaced by "sessions-v4", other directories get it appended, and
// an empty path or "." gives no root.
TEST(LayoutTest, RootForSessionDir) {
  EXPECT_EQ(RootForSessionDir("  /data/sessions/ "), "/data/sessions-v4");
  EXPECT_EQ(RootForSessionDir("/data/other"), "/data/other/sessions-v4");
  EXPECT_EQ(RootForSessionDir(""), "");
  EXPECT_EQ(RootForSessionDir("."), "");
}

}  // namespace
}  // namespace tw::session
