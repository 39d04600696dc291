/*
 * Pins down two paths of the free wrapper functions: the fallback answers given for a null
 * scheduler, and the forwarding to a real one, whose refusal messages are compared word for word.
 */
#include "agent/subagent_scheduler.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace tw::agent {
namespace {

TEST(SubagentSchedulerAbsentTest, AdmitsEverythingAndReservesNothing) {
  EXPECT_EQ(Limits(nullptr), (std::pair<int, int>{6, 1}));
  std::vector<SubagentScheduler::Release> held;
  // Ten writers, five of them nested, are all held at once, which the reported limits of (6, 1)
  // would not allow.
  for (int i = 0; i < 10; ++i) {
    auto r = Acquire(nullptr, Background(), {true, {}, i % 2 == 0, "w"});
    ASSERT_TRUE(r.ok());
    held.push_back(*r);
  }
  auto reserve = ReserveParentWrite(nullptr, {true, "/w"});
  ASSERT_TRUE(reserve.ok());
  (*reserve)();
  for (auto& r : held) r();
}

TEST(SubagentSchedulerAbsentTest, WrappersOfAScheduler) {
  auto s = NewSubagentScheduler(1);
  EXPECT_EQ(Limits(s.get()), (std::pair<int, int>{1, 1}));
  auto reserve = ReserveParentWrite(s.get(), {true, "/w"});
  ASSERT_TRUE(reserve.ok());
  auto again = s->ReserveParentWrite({true, "/w"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "a writable subagent or parent tool is still running");
  (*reserve)();
  auto run = Acquire(s.get(), Background(), {false, {}, false, "r"});
  ASSERT_TRUE(run.ok());
  (*run)();
  // The single slot is free again here, so the refusal comes from the nested flag.
  auto nested = s->Acquire(Background(), {false, {}, true, "n"});
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "subagents cannot delegate");
}

}  // namespace
}  // namespace tw::agent
