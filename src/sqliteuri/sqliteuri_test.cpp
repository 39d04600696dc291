/*
 * Checks the exact URI text for absolute and relative paths and the error for blank ones; the
 * relative case takes its expected prefix from the working directory of the test process.
 */
#include "sqliteuri/sqliteuri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tw::sqliteuri {
namespace {

TEST(SqliteUriTest, DiskEscapesThePathAndEncodesParameters) {
  // The three _pragma values must come out in the order they are added here, while names are
  // sorted: "_" (0x5F) comes before "a" (0x61).
  url::Values pragmas;
  pragmas.Add("_pragma", "busy_timeout(150)");
  pragmas.Add("_pragma", "foreign_keys(1)");
  pragmas.Add("_pragma", "journal_size_limit(4194304)");
  pragmas.Add("a", "x y&z");
  struct Case {
    std::string path;
    url::Values params;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/db.sqlite", {}, "file:///tmp/db.sqlite"},
      {"/tmp/a?b#c%d/x.db", {}, "file:///tmp/a%3Fb%23c%25d/x.db"},
      {"/tmp/with space/x.db", {}, "file:///tmp/with%20space/x.db"},
      {"/tmp/../tmp//y.db", {}, "file:///tmp/y.db"},
      {"/tmp/p.db", pragmas,
       "file:///tmp/p.db?_pragma=busy_timeout%28150%29&_pragma=foreign_keys%281%29&_pragma=journal_size_limit%"
       "284194304%29&a=x+y%26z"},
  };
  for (const Case& c : cases) {
    auto got = Disk(c.path, c.params);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(SqliteUriTest, RelativePathsBecomeAbsoluteAndBlankPathsFail) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto got = Disk("rel.db");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "file://" + std::string(cwd) + "/rel.db");
  // Disk tests for blankness before it resolves the path, so these never turn into the working
  // directory itself.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto bad = Disk(blank);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "sqlite disk path is empty");
  }
}

}  // namespace
}  // namespace tw::sqliteuri
