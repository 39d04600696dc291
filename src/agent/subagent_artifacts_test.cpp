/*
 * Checks the listing and the parent filter against one temporary directory that holds two matching
 * records, one of another parent, and one entry for each reason to skip.
 */
#include "agent/subagent_artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

TEST(SubagentArtifactsTest, ListsTheParentsRecordsInNameOrder) {
  tw::testing::TempDir dir;
  // Written before sa_a so that the expected order cannot come from creation order. The unknown
  // "extra" key must not stop the record from decoding.
  dir.WriteFile("sa_b.meta.json", R"({"ref":"sa_b","parentSession":"p1","status":"running","extra":1})");
  dir.WriteFile("sa_a.meta.json", R"({"ref":"sa_a","parentSession":"p1"})");
  dir.WriteFile("sa_c.meta.json", R"({"ref":"sa_c","parentSession":"p2"})");
  dir.WriteFile("sa_d.meta.json", R"({"ref":"other","parentSession":"p1"})");  // ref differs from the stem
  dir.WriteFile("sa_e.meta.json", R"({"ref":"sa_e","parentSession":"  "})");   // no parent
  dir.WriteFile("sa_f.meta.json", "not json");
  dir.WriteFile("bad.name.meta.json", R"({"ref":"bad.name","parentSession":"p1"})");  // not a reference
  dir.WriteFile("sa_g.json", R"({"ref":"sa_g","parentSession":"p1"})");
  // A directory with a fitting name must be skipped rather than read, which would fail the whole
  // listing.
  ASSERT_EQ(::mkdir(dir.Join("sa_h.meta.json").c_str(), 0700), 0);

  auto got = ListSubagentsByParent(dir.path(), " p1 ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Ref, "sa_a");
  EXPECT_EQ((*got)[1].Ref, "sa_b");
  EXPECT_EQ((*got)[1].MetaPath, dir.Join("sa_b.meta.json"));
  EXPECT_EQ((*got)[1].Meta.status, "running");

  EXPECT_TRUE(ListSubagentsByParent("", "p1")->empty());
  EXPECT_TRUE(ListSubagentsByParent(dir.path(), " ")->empty());
  EXPECT_TRUE(ListSubagentsByParent(dir.Join("missing"), "p1")->empty());
  auto all = ListSubagentArtifacts(dir.path());
  ASSERT_TRUE(all.ok());
  // The unfiltered listing also holds sa_c, whose parent is p2, next to sa_a and sa_b.
  EXPECT_EQ(all->size(), 3u);
}

}  // namespace
}  // namespace tw::agent
