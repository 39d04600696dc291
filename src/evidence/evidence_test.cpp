#include "evidence/evidence.h"

#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

TEST(EvidenceTest, MutationPathsAndLeases) {
  std::vector<Receipt> receipts = {
      {"write", true, true, true, {"/w/a.txt", "/w/b.txt"}},
      {"write", false, true, true, {"/w/failed.txt"}},
      {"read", true, false, false, {"/w/c.txt"}},
      {"edit", true, true, true, {"/w/a.txt", "/elsewhere/d.txt"}},
  };
  EXPECT_EQ(MutationPaths(receipts, "/w"), (std::vector<std::string>{"a.txt", "b.txt", "/elsewhere/d.txt"}));
  Ledger ledger;
  EXPECT_TRUE(ledger.NoteBackgroundLease("S", "task-1"));
  EXPECT_FALSE(ledger.NoteBackgroundLease("S", "task-1"));
  EXPECT_TRUE(ledger.NoteBackgroundLease("T", "task-1"));
  EXPECT_EQ(ledger.BackgroundLeases().size(), 2u);
  ledger.MergeChild(receipts, "/w");
  EXPECT_EQ(ledger.Receipts().size(), 4u);
}

}  // namespace
}  // namespace tw::evidence
