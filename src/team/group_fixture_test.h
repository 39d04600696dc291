/*
 * Lets a group test play a conversation step by step without real agents or real time. A test
 * posts as the user, looks at the round to see who speaks, and ends that turn with endTurn, which
 * takes the last delivery recorded by the scripted panes and reports it to the service as settled.
 * All state sits in a temporary store and in the panes, and the helpers read it afresh on each
 * call. Ids are replaced by names on the way out because they are not known when the expected
 * texts are written.
 */
#pragma once

// The team of the group tests: Ann (main), Bob, Cid and Dan; the group
// "Build" of Ann, Bob and Cid, admin Ann, mode "admin". A fake clock, the
// scripted seats of testing/, and readers of the group's files with agent
// ids written as <Ann>, <Bob>, ... so that tests compare them as goldens.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "team/seat.h"
#include "testing/team_panes.h"
#include "testing/temp_home.h"

namespace tw::team {

class GroupTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::shared_ptr<testing::ScriptedPanes> panes_ = std::make_shared<testing::ScriptedPanes>();
  // Stands still until advance() moves it, so times and waits do not depend on how fast the test
  // runs.
  Time clock_ = *Time::ParseRFC3339("2026-05-04T10:00:00Z");
  std::atomic<int> changes_{0};
  // Its options read tmp_ and panes_ and capture the fixture, so it has to be declared after the
  // members it uses.
  std::shared_ptr<Service> service_ = std::make_shared<Service>(options());
  std::string ann_, bob_, cid_, dan_, group_;

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    o.panes = panes_;
    // Reads clock_ at each call instead of copying it, so the running service sees every
    // advance().
    o.now = [this] { return clock_; };
    o.on_change = [this] { ++changes_; };
    return o;
  }
  void SetUp() override {
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      auto add = [&](std::string name, bool main) {
        teamroster::Agent a;
        a.name = std::move(name);
        a.main = main;
        a.createdBy = "user";
        return r.AddAgent(a).id;
      };
      ann_ = add("Ann", true);
      bob_ = add("Bob", false);
      cid_ = add("Cid", false);
      dan_ = add("Dan", false);
      teamroster::Group g;
      g.name = "Build";
      g.members = {ann_, bob_, cid_};
      g.admin = ann_;
      g.mode = "admin";
      g.createdBy = "user";
      group_ = r.AddGroup(g).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  void advance(int seconds) { clock_ = clock_.Add(std::chrono::seconds(seconds)); }
  SeatRef seat(const std::string& agent, const std::string& group = "") { return SeatRef{agent, group}; }
  SeatRef inGroup(const std::string& agent) { return SeatRef{agent, group_}; }

  // Changes the group in the roster.
  void editGroup(const std::function<void(teamroster::Group&)>& fn) {
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      fn(*r.FindGroup(group_));
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // Ids written as <Name>.
  std::string named(std::string text) {
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {ann_, "<Ann>"}, {bob_, "<Bob>"}, {cid_, "<Cid>"}, {dan_, "<Dan>"}, {group_, "<Build>"}}) {
      text = ReplaceAll(text, id, name);
    }
    return text;
  }
  std::string file(std::string_view name) {
    // A file that cannot be read gives an empty string, so a test cannot tell a missing file from
    // an empty one here.
    auto text = ReadWholeFile(JoinPath(service_->store().Dir, "groups", group_, name));
    return text.ok() ? named(*text) : std::string();
  }
  // log.jsonl without the times.
  std::string log() {
    // The pattern takes the comma after the value with it, so {"at":"...","x":1} becomes {"x":1}
    // and stays valid JSON.
    static const std::regex at(R"re("at":"[^"]*",)re");
    return std::regex_replace(file("log.jsonl"), at, "");
  }
  teamroster::RoundState round() {
    auto r = teamroster::Round(service_->store(), group_);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : teamroster::RoundState{};
  }
  void saveRound(const teamroster::RoundState& r) {
    // A failure here leaves only this helper; the test itself runs on.
    ASSERT_FALSE(teamroster::SaveRound(Background(), service_->store(), group_, r));
  }
  std::vector<teamroster::GroupLine> lines() { return teamroster::Lines(service_->store(), group_, 0, 0).lines; }
  std::vector<Delivery> turns(const std::string& agent) { return panes_->Deliveries(inGroup(agent)); }

  Posted post(std::string text, std::vector<std::string> mentions = {}, bool everyone = false) {
    return service_->UserPost(Background(), group_, text, everyone, mentions);
  }
  // The caller of the turn the agent speaks now.
  Caller turnOf(const std::string& agent) {
    Caller c;
    c.Agent = agent;
    c.Group = group_;
    auto r = round();
    // The step is filled in only while this agent is the one speaking. Otherwise it stays empty,
    // which gives tests a caller without a current turn.
    if (r.Speaking && r.Speaking->Member == agent) c.Step = r.Speaking->Key;
    return c;
  }
  // Ends the agent's last group turn.
  Error endTurn(const std::string& agent, std::string_view outcome, std::string_view text, std::string_view code = "") {
    auto got = turns(agent);
    EXPECT_FALSE(got.empty()) << named(agent) << " has no turn";
    if (got.empty()) return Error::New("no turn");
    // Always settles the latest delivery, so a second call without a new turn in between reports
    // the same one again.
    return service_->Settled(Background(), inGroup(agent), testing::SettlementOf(got.back(), outcome, text, code));
  }
  std::string speaker() {
    auto r = round();
    return r.Speaking ? named(r.Speaking->Member) : std::string("nobody");
  }
};

}  // namespace tw::team
