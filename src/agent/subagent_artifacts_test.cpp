#include "agent/subagent_artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

TEST(SubagentArtifactsTest, ListsTheParentsRecordsInNameOrder) {
  tw::testing::TempDir dir;
  dir.WriteFile("b.meta.json", R"({"ref":"b","parentSession":"p1","status":"running","extra":1})");
  dir.WriteFile("a.meta.json", R"({"ref":"a","parentSession":"p1"})");
  dir.WriteFile("c.meta.json", R"({"ref":"c","parentSession":"p2"})");
  dir.WriteFile("d.meta.json", R"({"ref":"other","parentSession":"p1"})");  // ref differs from the stem
  dir.WriteFile("e.meta.json", R"({"ref":"e","parentSession":"  "})");      // no parent
  dir.WriteFile("f.meta.json", "not json");
  dir.WriteFile("g.json", R"({"ref":"g","parentSession":"p1"})");
  ASSERT_EQ(::mkdir(dir.Join("h.meta.json").c_str(), 0700), 0);

  auto got = ListSubagentsByParent(dir.path(), " p1 ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Ref, "a");
  EXPECT_EQ((*got)[1].Ref, "b");
  EXPECT_EQ((*got)[1].MetaPath, dir.Join("b.meta.json"));
  EXPECT_EQ((*got)[1].Meta.status, "running");

  EXPECT_TRUE(ListSubagentsByParent("", "p1")->empty());
  EXPECT_TRUE(ListSubagentsByParent(dir.path(), " ")->empty());
  EXPECT_TRUE(ListSubagentsByParent(dir.Join("missing"), "p1")->empty());
  auto all = ListSubagentArtifacts(dir.path());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

}  // namespace
}  // namespace tw::agent
