/*
 * Exercises the group log and round state through their public functions on a real temporary
 * directory. The fixture's post helper appends user posts, and the tests then read them back
 * through the API or look at the raw file. Some tests write damaged files directly, to reach the
 * decoding and corruption paths that a validated write cannot produce.
 */
#include "teamroster/grouplog.h"

#include <gtest/gtest.h>

#include "secrets/mask.h"
#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

constexpr std::string_view kGroup = "g-0123456789abcdef";

class GroupLogTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  Store store_{tmp_.Join("team")};
  Result<GroupLine> post(std::string text) {
    GroupLine l;
    l.From = "user";
    l.Kind = "post";
    l.Text = std::move(text);
    return AppendLine(Background(), store_, kGroup, l);
  }
};

TEST_F(GroupLogTest, NumbersCutsAndReads) {
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(post("p" + std::to_string(i))->Seq, i);
  auto seqs = [](const std::vector<GroupLine>& v) {
    std::vector<int64_t> out;
    for (const auto& l : v) out.push_back(l.Seq);
    return out;
  };
  EXPECT_EQ(seqs(Lines(store_, kGroup, 3, 2).lines), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(seqs(LinesBefore(store_, kGroup, 8, 3).lines), (std::vector<int64_t>{5, 6, 7}));
  // Zero for both before and limit means no bound, so all ten lines come back.
  EXPECT_EQ(LinesBefore(store_, kGroup, 0, 0).lines.size(), 10u);
  EXPECT_FALSE(Lines(store_, kGroup, 0, 0).err);

  auto cut = post(std::string(20001, 'x'));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Text.size(), 20000u);
  EXPECT_EQ(cut->Length, 20001);
  auto whole = post(std::string(20000, 'x'));
  EXPECT_EQ(whole->Length, 0);
  // The ten short lines and the cut line end well before byte 25000, so the search covers only the
  // rest of the uncut post, whose zero Length must be omitted.
  EXPECT_EQ(tmp_.ReadFile("team/groups/g-0123456789abcdef/log.jsonl").find("\"length\"", 25000), std::string::npos);
}

TEST_F(GroupLogTest, MasksRegisteredSecrets) {
  secrets::RememberValues({{"TOKEN", "sk-very-secret-value-123"}});
  auto l = post("my key is sk-very-secret-value-123 ok");
  // The reset comes before the assertions because a failing ASSERT leaves the test at once and
  // would keep the value registered for later tests.
  secrets::ResetForTesting();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Text.find("sk-very-secret"), std::string::npos) << l->Text;
  EXPECT_EQ(tmp_.ReadFile("team/groups/g-0123456789abcdef/log.jsonl").find("sk-very-secret"), std::string::npos);
}

TEST_F(GroupLogTest, RefusedLinesAndGroups) {
  struct Case {
    std::function<void(GroupLine&)> edit;
    const char* field;
  };
  const std::vector<Case> cases = {
      {[](GroupLine& l) { l.Event = "passed"; }, "line.event"},
      {[](GroupLine& l) { l.Code = "team.x"; }, "line.event"},
      {[](GroupLine& l) { l.Kind = "event", l.Event = "started"; }, "line.event"},
      {[](GroupLine& l) { l.Kind = "note"; }, "line.kind"},
      {[](GroupLine& l) { l.Source = "cron"; }, "line.source"},
      {[](GroupLine& l) { l.From = "bob"; }, "line.from"},
  };
  // Each case starts from a valid post and edits it, so the reported field shows which rule
  // refused it.
  for (const auto& c : cases) {
    GroupLine l;
    l.From = "user";
    l.Kind = "post";
    c.edit(l);
    auto r = AppendLine(Background(), store_, kGroup, l);
    ASSERT_FALSE(r.ok()) << c.field;
    const FieldError* fe = As<FieldError>(r.error());
    ASSERT_NE(fe, nullptr) << c.field;
    EXPECT_EQ(fe->Field, c.field);
  }
  EXPECT_TRUE(Is(Lines(store_, "g-0123456789ABCDEF", 0, 0).err, kErrInvalid));
  EXPECT_TRUE(Is(Lines(store_, "../g-0123456789abcdef", 0, 0).err, kErrInvalid));
}

TEST_F(GroupLogTest, ABadLineEndsTheReadKeepingTheLinesBeforeIt) {
  ASSERT_TRUE(post("one").ok());
  ASSERT_TRUE(post("two").ok());
  const std::string log = "team/groups/g-0123456789abcdef/log.jsonl";
  // The third line has a string where a number belongs. The fourth is well formed, to show that
  // reading stops at the failure instead of skipping it.
  tmp_.WriteFile(log, tmp_.ReadFile(log) + "{\"seq\":\"three\"}\n{\"seq\":4,\"from\":\"user\",\"kind\":\"post\"}\n",
                 0600);
  auto after = Lines(store_, kGroup, 0, 0);
  EXPECT_TRUE(Is(after.err, kErrCorrupt));
  EXPECT_NE(after.err.Message().find("log.jsonl line 3"), std::string::npos) << after.err.Message();
  ASSERT_EQ(after.lines.size(), 2u);
  EXPECT_EQ(after.lines[1].Text, "two");
  // With limit 1 the result is the last line before the failure, not the last one in the file.
  auto before = LinesBefore(store_, kGroup, 0, 1);
  EXPECT_TRUE(Is(before.err, kErrCorrupt));
  ASSERT_EQ(before.lines.size(), 1u);
  EXPECT_EQ(before.lines[0].Text, "two");
  // Appends need every line to number the next one.
  EXPECT_TRUE(Is(post("three").error(), kErrCorrupt));
}

TEST_F(GroupLogTest, Rounds) {
  auto empty = Round(store_, kGroup);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Round, 0);
  EXPECT_TRUE(empty->Seen.empty());
  RoundState r;
  r.Relays = -1;
  // The caller's bad value is reported as invalid; the same value found on disk, at the end of
  // this test, is reported as corrupt.
  EXPECT_TRUE(Is(SaveRound(Background(), store_, kGroup, r), kErrInvalid));
  r.Relays = 2;
  r.Queue.push_back({"a-0123456789abcdef", "mention", "user", "read-only"});
  r.Seen["a-0123456789abcdef"] = 4;
  // An Error converts to true when it holds a failure, so false here means the save succeeded.
  ASSERT_FALSE(SaveRound(Background(), store_, kGroup, r));
  auto back = Round(store_, kGroup);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Queue[0].Cause, "mention");
  EXPECT_EQ(back->Seen.at("a-0123456789abcdef"), 4);
  tmp_.WriteFile("team/groups/g-0123456789abcdef/round.json", "{\"relays\":-1}", 0600);
  EXPECT_TRUE(Is(Round(store_, kGroup).error(), kErrCorrupt));
}

}  // namespace
}  // namespace tw::teamroster
