/*
 * Checks who may read a group's log, what an empty page says, and which lines a pair of before and
 * limit selects. The lines are appended straight to the store, so no round is started by them, and
 * on an empty log line n gets sequence number n.
 */
#include <gtest/gtest.h>

#include "team/group_fixture_test.h"

namespace tw::team {
namespace {

class ReadGroupTest : public GroupTest {
 protected:
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      teamroster::GroupLine l;
      l.Kind = "post";
      l.From = i % 2 ? "user" : bob_;
      l.Text = "line " + std::to_string(i);
      ASSERT_TRUE(teamroster::AppendLine(Background(), service_->store(), group_, l).ok());
    }
  }
  Caller as(const std::string& agent) {
    Caller c;
    c.Agent = agent;
    return c;
  }
  int frames(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("<line "); at != std::string::npos; at = text.find("<line ", at + 1)) ++n;
    return n;
  }
};

TEST_F(ReadGroupTest, EmptyLogsAndAccess) {
  auto empty = service_->ReadGroup(group_, 0, 10, as(bob_));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, "The group has no lines before that point.");
  fill(3);
  EXPECT_EQ(*service_->ReadGroup(group_, 1, 10, as(bob_)), "The group has no lines before that point.");
  // Dan is neither member nor main; Ann is main (and a member); a stranger fails.
  EXPECT_EQ(service_->ReadGroup(group_, 0, 10, as(dan_)).error().Message(), "agent is not a member of the group");
  EXPECT_TRUE(Is(service_->ReadGroup(group_, 0, 10, as("a-00000000000000ff")).error(), teamroster::kErrNotMember));
  // Ann is taken out of the members, so that only being main can still let her in.
  editGroup([&](teamroster::Group& g) {
    g.members = {bob_, cid_};
    g.admin.clear();
    g.mode = "everyone";
  });
  EXPECT_TRUE(service_->ReadGroup(group_, 0, 10, as(ann_)).ok());
  EXPECT_TRUE(Is(service_->ReadGroup("g-00000000000000ff", 0, 10, as(ann_)).error(), teamroster::kErrNoSuchGroup));
}

TEST_F(ReadGroupTest, PagesOfTheLog) {
  fill(60);
  struct Case {
    int64_t before;
    int limit;
    int want;
    std::string first, last;
  };
  // A before of 0 reads from the end: 60 lines and a page of 50 give 11 to 60. With 30 and 7 the
  // page is 23 to 29; with 4 only three lines are left.
  for (const Case& c : {Case{0, 0, 50, "11", "60"}, Case{0, -3, 50, "11", "60"}, Case{0, 80, 50, "11", "60"},
                        Case{0, 7, 7, "54", "60"}, Case{30, 7, 7, "23", "29"}, Case{4, 50, 3, "1", "3"}}) {
    SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.limit));
    auto got = service_->ReadGroup(group_, c.before, c.limit, as(cid_));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(frames(*got), c.want);
    // Equal positions mean that the expected first line opens the page.
    EXPECT_EQ(got->find("<line seq=\"" + c.first + "\""), got->find("<line "));
    EXPECT_NE(got->find("<line seq=\"" + c.last + "\""), std::string::npos);
  }
  EXPECT_EQ(*service_->ReadGroup(group_, 3, 1, as(cid_)),
            "<line seq=\"2\" from=\"Bob\" agent=\"" + bob_ + "\">\nline 2\n</line>\n");
}

}  // namespace
}  // namespace tw::team
