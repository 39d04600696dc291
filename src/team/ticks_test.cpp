/*
 * Runs Tick, Continue, StopMember and Recover on the group fixture and checks the log lines and
 * the stored round they leave behind. A typical test posts a message so that a member gets the
 * turn, reports activity through observe, moves the test clock with advance and then ticks. Time
 * passes only through advance, so the limits can be checked to the second. Comparing the whole log
 * before and after a call also catches lines that should not have been written.
 */
#include <gtest/gtest.h>

#include "team/group_fixture_test.h"

namespace tw::team {
namespace {

using teamroster::RoundState;
using teamroster::Slot;

class TicksTest : public GroupTest {
 protected:
  // Stamps the report with the test clock's current time, so its age is whatever advance adds
  // afterwards.
  void observe(const std::string& agent, std::string_view kind) {
    service_->Observed(inGroup(agent), Observation{std::string(kind), *clock_.ToWallTime()});
  }
  // Returns the whole log after the tick, not just the new lines; callers compare it with an
  // earlier copy. An Error converts to true when it holds a failure, hence EXPECT_FALSE.
  std::string tickLog() {
    EXPECT_FALSE(service_->Tick(Background()));
    return log();
  }
};

TEST_F(TicksTest, ABusySpeakerIsSetAsideAfterFifteenSeconds) {
  ASSERT_FALSE(post("Build", {"Bob", "Cid"}).err);
  observe(bob_, kObservationToolStarted);
  // One second short of the limit: neither the log nor the round file may change by a single byte.
  advance(14);
  const std::string before = log();
  const std::string round_before = file("round.json");
  EXPECT_EQ(tickLog(), before);
  EXPECT_EQ(file("round.json"), round_before);
  advance(1);
  // The user's post took seq 1, so the verdict on Bob is seq 2.
  EXPECT_EQ(tickLog(), before + R"({"seq":2,"from":"<Bob>","kind":"event","event":"working"}
)");
  RoundState r = round();
  EXPECT_EQ(speaker(), "<Cid>");  // in the same tick
  EXPECT_EQ(r.Working, (std::vector<std::string>{bob_}));
  EXPECT_NE(turns(cid_).back().Text.find("Still working on something: Bob\n"), std::string::npos);

  // Bob's late outcomes: a text is a late post, nothing is "finished".
  ASSERT_FALSE(endTurn(bob_, "completed", "Built."));
  // Bob was already in Working, so his text is logged as late, he leaves that list, and Cid's turn
  // is not disturbed.
  auto l = lines();
  EXPECT_EQ(l.back().Kind, "post");
  EXPECT_EQ(l.back().Text, "Built.");
  EXPECT_TRUE(l.back().Late);
  EXPECT_TRUE(round().Working.empty());
  EXPECT_EQ(speaker(), "<Cid>");
  observe(cid_, kObservationToolStarted);
  // Cid's tool passes 15 s, so this tick logs "working" as seq 4, after Bob's late post at seq 3.
  advance(20);
  ASSERT_FALSE(service_->Tick(Background()));
  ASSERT_FALSE(endTurn(cid_, "completed", " "));
  // A late outcome with only blank text gives a "finished" event instead of a post. The time is
  // the sum of all the advances: 14 + 1 + 20 = 35 s.
  EXPECT_EQ(named(*json::Marshal(lines().back())),
            R"({"seq":5,"at":"2026-05-04T10:00:35Z","from":"<Cid>","kind":"event","event":"finished","late":true})");
}

TEST_F(TicksTest, ASilentSpeakerIsMissedAfterFourMinutes) {
  struct Case {
    std::string name;
    int reported_after;  // seconds into the turn, or -1 for nothing
  };
  for (const Case& c : {Case{"nothing reported", -1}, Case{"reported at 100 s", 100}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(post("Anyone?", {"Bob"}).err);
    if (c.reported_after >= 0) {
      advance(c.reported_after);
      observe(bob_, kObservationEvent);
    }
    // The limit starts again at a report: in the second case this is 100 + 239 = 339 s into the
    // turn, and Bob must still be the speaker.
    advance(239);
    const std::string before = tickLog();
    EXPECT_EQ(speaker(), "<Bob>");
    advance(1);
    // Cuts off the earlier log, so a "missed" line from the first case cannot satisfy the check in
    // the second.
    const std::string added = tickLog().substr(before.size());
    EXPECT_NE(added.find(R"(,"from":"<Bob>","kind":"event","event":"missed"}
)"),
              std::string::npos)
        << added;
    EXPECT_EQ(speaker(), "nobody");
    // Bob is still listed as working after being missed; ending his turn clears that before the
    // next case posts to him again.
    ASSERT_FALSE(endTurn(bob_, "completed", ""));
  }
}

TEST_F(TicksTest, AnIdleTickWritesNothing) {
  const int changes = changes_.load();
  ASSERT_FALSE(service_->Tick(Background()));
  EXPECT_EQ(file("round.json"), "");
  EXPECT_EQ(file("log.jsonl"), "");
  EXPECT_EQ(changes_.load(), changes + 1);  // once per group, changed or not
}

TEST_F(TicksTest, ContinueResumesParkedSlots) {
  // With nothing parked, Continue returns before it logs or saves anything.
  ASSERT_FALSE(service_->Continue(Background(), group_));
  EXPECT_EQ(file("log.jsonl"), "");
  RoundState r;
  // Any non-zero count will do; it must be back at 0 after the round is resumed.
  r.Relays = 9;
  r.Queue = {Slot{cid_, "user", "user", ""}};
  r.Parked = {Slot{cid_, "hand", ann_, ""}, Slot{bob_, "hand", ann_, ""}};
  saveRound(r);
  ASSERT_FALSE(service_->Continue(Background(), group_));
  EXPECT_EQ(log(), R"({"seq":1,"from":"user","kind":"event","event":"resumed"}
)");
  r = round();
  // The queue became Cid, Cid, Bob. Pump took the first slot for the speaker, which leaves the two
  // parked ones waiting.
  EXPECT_EQ(speaker(), "<Cid>");
  EXPECT_EQ(r.Relays, 0);
  EXPECT_TRUE(r.Parked.empty());
  // Parked slots go behind, as they are, even for a member already queued.
  ASSERT_EQ(r.Queue.size(), 2u);
  EXPECT_EQ(r.Queue[0].Member, cid_);
  EXPECT_EQ(r.Queue[1].Member, bob_);
  EXPECT_TRUE(Is(service_->Continue(Background(), "g-00000000000000ff"), teamroster::kErrNoSuchGroup));
}

TEST_F(TicksTest, StoppingAMember) {
  // Bob gets the turn and Cid waits in the queue, so one post sets up both kinds of stop.
  ASSERT_FALSE(post("Go", {"Bob", "Cid"}).err);
  panes_->Pane(inGroup(cid_));  // Cid's seat is live but holds no turn yet
  // Cid is only queued: "stopped", and its slot is gone.
  ASSERT_FALSE(service_->StopMember(Background(), group_, cid_));
  EXPECT_TRUE(round().Queue.empty());
  EXPECT_EQ(lines().back().Event, "stopped");
  EXPECT_EQ(lines().back().From, cid_);
  // A live seat alone is no reason to cancel: Cid is neither speaking nor working, so the seat is
  // left alone.
  EXPECT_EQ(panes_->Pane(inGroup(cid_))->Cancels(), 0);
  // Bob speaks with a live seat: his turn is cancelled, no line yet.
  const size_t n = lines().size();
  ASSERT_FALSE(service_->StopMember(Background(), group_, bob_));
  EXPECT_EQ(panes_->Pane(inGroup(bob_))->Cancels(), 1);
  EXPECT_EQ(lines().size(), n);
  // The "stopped" line comes from the settlement of the cancelled turn, which also supplies the
  // code; StopMember logging it as well would give two lines for one stop.
  ASSERT_FALSE(endTurn(bob_, "cancelled", "", "turn.cancelled"));
  EXPECT_EQ(lines().back().Event, "stopped");
  EXPECT_EQ(lines().back().Code, "turn.cancelled");
  // A speaker without a live seat keeps its place; a member with nothing
  // only gets the round saved.
  ASSERT_FALSE(post("Again", {"Bob"}).err);
  // With the seat closed there is nothing to cancel, and Bob has no queued slot either, so neither
  // branch applies and he remains the speaker.
  panes_->Close(inGroup(bob_));
  ASSERT_FALSE(service_->StopMember(Background(), group_, bob_));
  EXPECT_EQ(speaker(), "<Bob>");
  const std::string before = log();
  ASSERT_FALSE(service_->StopMember(Background(), group_, ann_));
  EXPECT_EQ(log(), before);
}

TEST_F(TicksTest, RecoveryCutsWhatRanAndParksWhatWaited) {
  editGroup([&](teamroster::Group& g) { g.members = {ann_, bob_, cid_, dan_}; });
  RoundState r;
  r.Round = 2;
  r.Step = 5;
  r.Relays = 3;
  // The slot's key is built from step 5, the same step as the round above, as for a turn that was
  // really under way.
  r.Speaking = teamroster::SpeakingSlot{ann_, "user", "user", "", stepKey(group_, 5), {clock_}, {clock_}};
  r.Working = {bob_};
  r.Queue = {Slot{cid_, "hand", ann_, ""}};
  r.Parked = {Slot{dan_, "hand", bob_, ""}};
  r.Seen = {{ann_, 3}};
  saveRound(r);
  // A second service built from the same options stands in for the restarted process and finds the
  // round just saved.
  Service restarted(options());
  ASSERT_FALSE(restarted.Recover(Background()));
  // The speaker is cut first, then the working members in their order.
  EXPECT_EQ(log(), R"({"seq":1,"from":"<Ann>","kind":"event","event":"cut","code":"team.interrupted"}
{"seq":2,"from":"<Bob>","kind":"event","event":"cut","code":"team.interrupted"}
)");
  // Cid from the queue stands ahead of Dan, who was parked before. The round, step, relay count
  // and seen marks must come through unchanged, since only the slots are rearranged.
  EXPECT_EQ(file("round.json"), R"({
  "round": 2,
  "step": 5,
  "queue": null,
  "working": null,
  "relays": 3,
  "parked": [
    {
      "member": "<Cid>",
      "cause": "hand",
      "by": "<Ann>"
    },
    {
      "member": "<Dan>",
      "cause": "hand",
      "by": "<Bob>"
    }
  ],
  "seen": {
    "<Ann>": 3
  }
})");
  // Recovery only parks: Cid must not be given a turn until the user continues the round.
  EXPECT_TRUE(turns(cid_).empty());
  // A group with only a queue is left alone.
  r = round();
  r.Queue = {Slot{cid_, "user", "user", ""}};
  saveRound(r);
  const std::string round_before = file("round.json");
  ASSERT_FALSE(restarted.Recover(Background()));
  EXPECT_EQ(file("round.json"), round_before);
}

}  // namespace
}  // namespace tw::team
