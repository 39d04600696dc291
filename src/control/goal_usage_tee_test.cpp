/*
 * Drives a goal usage tee over a recording sink and compares two things: the usage events that its
 * recorder callback sees, and what still arrives at the sink. One test covers plain emission, one
 * covers emission that the sink may refuse, and the last checks which tee a controller ends up
 * with for different sinks.
 */
#include "control/goal_usage_tee.h"

#include <gtest/gtest.h>

#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/usage.h"

namespace tw::control {
namespace {

// The usage record is empty but not null, so in these tests the source alone decides whether the
// event counts.
event::Event Usage(std::string source) {
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.usage = std::make_shared<const provider::Usage>();
  e.usage_source = std::move(source);
  return e;
}

TEST(GoalUsageTeeTest, CountsOnlyUsageThatIsNotTitleGeneration) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto tee = NewGoalUsageTee(rec);
  std::vector<std::string> counted;
  tee->setLifecycleUsageRecorder([&](const event::Event& e) { counted.push_back(e.usage_source); });

  tee->Emit(Usage("executor"));
  tee->Emit(Usage("title"));
  event::Event bare;
  bare.kind = event::Kind::kUsage;  // no usage record
  tee->Emit(bare);
  event::Event text;
  text.kind = event::Kind::kText;
  tee->Emit(text);
  tee->RecordTurnCompletion();

  // Of the four events, "title" is dropped by its source, `bare` for its null usage record and
  // `text` for its kind.
  EXPECT_EQ(counted, std::vector<std::string>{"executor"});
  EXPECT_EQ(rec->Events().size(), 4u);  // every event passes on
  EXPECT_EQ(rec->Log().back(), "turn_completion");
}

TEST(GoalUsageTeeTest, CheckedEmissionCountsOnlyWhatTheChainAccepted) {
  auto rec = std::make_shared<event::testing::Recorder>();
  // An Error tests true when it is set, so EXPECT_TRUE below means that the event was refused.
  rec->FailWith([](const event::Event& e) { return e.usage_source == "bad" ? Error::New("refused") : Error(); });
  auto tee = NewGoalUsageTee(rec);
  int counted = 0;
  tee->setLifecycleUsageRecorder([&](const event::Event&) { ++counted; });
  EXPECT_TRUE(tee->EmitChecked(Usage("bad")));
  EXPECT_FALSE(tee->EmitChecked(Usage("executor")));
  EXPECT_EQ(counted, 1);

  // Without an inner sink every event is accepted and counted.
  auto alone = NewGoalUsageTee(nullptr);
  alone->setLifecycleUsageRecorder([&](const event::Event&) { ++counted; });
  EXPECT_FALSE(alone->EmitChecked(Usage("executor")));
  alone->Emit(Usage("executor"));
  // The counter carries over from the first tee: 1, plus one checked and one plain emission.
  EXPECT_EQ(counted, 3);
}

TEST(GoalUsageTeeTest, TheControllerWrapsOnlyASinkThatIsNotATee) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto tee = NewGoalUsageTee(rec);
  ControllerOptions o;
  o.sink = tee;
  EXPECT_EQ(Controller::New(o)->GoalUsage(), tee);
  o.sink = rec;
  auto wrapped = Controller::New(o)->GoalUsage();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_NE(wrapped, tee);
  EXPECT_EQ(wrapped->Inner(), rec);
  EXPECT_NE(Controller::New(ControllerOptions{})->GoalUsage(), nullptr);
}

}  // namespace
}  // namespace tw::control
