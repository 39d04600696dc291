// The metadata files of editor sessions, their identifiers and titles.

#include "acp/meta.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "acp/conn.h"
#include "base/read_file.h"
#include "testing/temp_home.h"

namespace tw::acp {
namespace {

// Lengths are counted in characters, with a limit of 80: 81 letters become 77 plus "...", which is
// 80 again, while 80 Chinese characters pass whole although they take 240 bytes.
TEST(MetaTest, Titles) {
  EXPECT_EQ(previewTitle("  Add   a\nlogin page "), "Add a login page");
  const std::string s81(81, 'x');
  EXPECT_EQ(previewTitle(s81), std::string(77, 'x') + "...");
  EXPECT_EQ(previewTitle(std::string(80, 'x')), std::string(80, 'x'));
  std::string chinese;
  for (int i = 0; i < 80; ++i) chinese += "\xE4\xB8\xAD";
  EXPECT_EQ(previewTitle(chinese), chinese);
}

// Blank input counts as missing, but an identifier with a space in front is invalid: it is refused
// rather than trimmed. Dots are fine inside a name, as in "a..b"; "." and ".." alone are not.
TEST(MetaTest, SessionIdentifiers) {
  const struct {
    std::string id;
    std::string err;
  } cases[] = {
      {" a", "session/close: invalid sessionId"},
      {"..", "session/close: invalid sessionId"},
      {".", "session/close: invalid sessionId"},
      {"a/b", "session/close: invalid sessionId"},
      {"", "session/close: missing sessionId"},
      {"  ", "session/close: missing sessionId"},
      {"a..b", ""},
      {"-", ""},
      {"A_b.9", ""},
  };
  for (const auto& c : cases) {
    Error err = validateSessionID("session/close", c.id);
    EXPECT_EQ(err.Message(), c.err) << c.id;
    if (err) {
      EXPECT_EQ(ErrorCode(err), kCodeInvalidParams);
    }
  }
  Result<std::string> id = newSessionID();
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->size(), 36u);
  // The version digit of a random UUID; index 19 holds the variant, one of 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_FALSE(validateSessionID("x", *id));
}

TEST(MetaTest, SaveLoadAndList) {
  testing::TempDir dir;
  const std::string path = metaPathFor(dir.path(), "abc");
  // No session_id is set on m, yet the file must hold "abc": saving takes the identifier from the
  // path.
  acpSessionMeta m;
  // The double slash stays in on purpose. The check against "/srv/app/" further down passes only
  // if both paths are cleaned before they are compared.
  m.cwd = "/srv//app";
  m.title = "t";
  ASSERT_FALSE(saveACPMeta(path, m));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> text = ReadWholeFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), '\n');
  // Together with the line above, this asks for exactly one newline at the end.
  EXPECT_NE(text->substr(text->size() - 2, 1), "\n");
  EXPECT_NE(text->find("\n  \"sessionId\": \"abc\""), std::string::npos) << *text;
  Result<LoadedMeta> loaded = loadACPMeta(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->meta.session_id, "abc");
  // m carried no update time, so this one was stamped by the save; the Z marks UTC.
  const std::string updated = loaded->meta.info().updated_at;
  EXPECT_EQ(updated.back(), 'Z');

  // Decoys for the listing: a newer schema, an identifier that differs from the file name, a
  // missing cwd, a wrong extension and a directory. The listing must skip them without failing,
  // although loading v2.json directly is an error.
  dir.WriteFile("acp/v2.json", R"({"schemaVersion":2,"sessionId":"v2","cwd":"/x"})");
  dir.WriteFile("acp/x.json", R"({"schemaVersion":1,"sessionId":"y","cwd":"/x"})");
  dir.WriteFile("acp/nocwd.json", R"({"schemaVersion":1,"sessionId":"nocwd"})");
  dir.WriteFile("acp/x.json.bak", "{}");
  ::mkdir(dir.Join("acp/sub.json").c_str(), 0755);
  Result<LoadedMeta> v2 = loadACPMeta(dir.Join("acp/v2.json"));
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().Message(), "unsupported ACP metadata version 2");
  Result<std::vector<acpSessionMeta>> all = listACPMetas(dir.path());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].session_id, "abc");
  EXPECT_TRUE(sessionInfoMatchesCwd((*all)[0].info(), "/srv/app/"));
  EXPECT_FALSE(sessionInfoMatchesCwd((*all)[0].info(), "/srv/other"));

  // No temporary file stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("acp"))) {
    // rfind with position 0 can match only at the start, so this counts names with the prefix.
    entries += e.path().filename().string().rfind(".acp-session.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 0);
  // Only the last extension is cut, so dots in the identifier survive.
  EXPECT_EQ(sessionIDFromTranscript("acp/a.b.json"), "a.b");
}

TEST(MetaTest, AFailedRenameLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // The target is a directory that is not empty: the rename fails.
  dir.WriteFile("acp/abc.json/x", "x");
  acpSessionMeta m;
  m.cwd = "/w";
  // An Error converts to true when it is set, so this expects the save to report the failure.
  EXPECT_TRUE(saveACPMeta(metaPathFor(dir.path(), "abc"), m));
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("acp"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".acp-session.", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace tw::acp
