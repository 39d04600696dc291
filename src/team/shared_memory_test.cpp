/*
 * Checks the shared memory tiers end to end on a real store in a temporary directory: who may read
 * or write, how an approved write is committed, what reaches a group's log and what a seat's model
 * is shown. The fixture builds a roster with one live and one archived group. Commits follow the
 * path of real use: a target is fetched first and its roster revision is handed to the commit,
 * which must refuse once the roster has moved on. Times come from two separate fixed sources, one
 * for memory entries and one for the service, so the expected texts are exact.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "memory/internal.h"
#include "team/shared_memory.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

using teamroster::Roster;

class SharedMemoryTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Drives the timestamps of memory entries only. The service's log lines take their time from the
  // now option below, set to another day.
  FakeClock clock_{*Time::ParseRFC3339("2026-03-01T10:00:00Z")->ToWallTime()};
  std::atomic<int> changes_{0};
  // Must come after tmp_ and changes_: options() uses the directory at once, and its callback
  // counts into changes_ through this.
  Service service_{options()};
  std::string ann_, bob_, cid_, dan_, build_, old_;

  SharedMemoryTest() { memory::internal::SetClockForTest(&clock_); }
  // The clock is installed outside the fixture, so it has to be removed before clock_ goes away,
  // or later code would use a dangling pointer.
  ~SharedMemoryTest() override { memory::internal::SetClockForTest(nullptr); }

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    o.on_change = [this] { ++changes_; };
    o.now = [] { return *Time::ParseRFC3339("2026-03-02T08:00:00Z"); };
    return o;
  }
  void SetUp() override {
    // Everything is added in a single update, which is why the tests find the roster at revision
    // 1.
    auto r = teamroster::Update(Background(), service_.store(), [&](Roster& r) {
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
      // Build has no admin, so none of its members gains the right to write the team tier through
      // it.
      teamroster::Group g;
      g.name = "Build";
      g.members = {ann_, bob_, cid_};
      g.mode = "everyone";
      g.createdBy = "user";
      build_ = r.AddGroup(g).id;
      // The same object is reused with its fields overwritten. Old is archived and Dan is its
      // admin, which gives the access table an admin whose role no longer counts; Bob is in both
      // groups.
      g.name = "Old";
      g.members = {bob_, dan_};
      g.admin = dan_;
      g.mode = "admin";
      g.archived = true;
      old_ = r.AddGroup(g).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // An empty group stands for a caller outside any group turn.
  Caller as(const std::string& agent, std::string group = "") {
    Caller c;
    c.Agent = agent;
    c.Group = std::move(group);
    return c;
  }
  // Carries no group, so a commit made with it must name the group itself.
  Caller approved(const std::string& agent) {
    Caller c = as(agent);
    c.ConfigurationApproved = true;
    return c;
  }
  memory::Memory entry(std::string name, std::string description) {
    memory::Memory m;
    m.name = std::move(name);
    m.description = std::move(description);
    m.type = "project";
    m.body = "body of " + m.name;
    return m;
  }
  // Writes straight into the store, past access checks, approval and the change counter, so tests
  // can prepare entries without side effects on the service.
  void save(std::string_view tier, const std::string& group, const memory::Memory& m) {
    auto r = SharedStore(service_.store().Dir, tier, group).Save(m);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::string message(const Error& err) { return err.Message(); }
  // Pads to two digits, as in fact-05, for numbers below 100.
  static std::string fmt_name(int i) { return (i < 10 ? "fact-0" : "fact-") + std::to_string(i); }
};

TEST_F(SharedMemoryTest, TierDirectories) {
  EXPECT_EQ(SharedStore("/t", "team", "").dir, "/t/memory/team");
  EXPECT_EQ(SharedStore("/t", "group", "g-1").dir, "/t/memory/groups/g-1");
  EXPECT_EQ(SharedStore("/t", "group", "g-1").global_dir, "");
  // The tier is matched with its case: "Team" is no tier and gets no directory.
  EXPECT_EQ(SharedStore("/t", "Team", "").dir, "");
  EXPECT_EQ(MemoryReviewNote(1, 2, 0),
            "Memory review: 1 added, 2 updated, 0 archived. Review the entries in Team settings.");
}

TEST_F(SharedMemoryTest, WhoReadsAndWritesWhichTier) {
  struct Case {
    std::string tier;
    std::string group;
    bool write;
    Caller caller;
    std::string want;  // empty: allowed
  };
  // Each row changes one condition. A group reference may be a name with any case and outer
  // spaces, or an id, and an empty one falls back to the group of the caller's turn. Bob may read
  // Old but not write it, since archiving closes a group only to writes.
  const std::vector<Case> cases = {
      {"team", "", false, as(cid_), ""},
      {"team", "", true, as(ann_), ""},
      {"team", "", true, as(cid_), "only the group's admin or a main agent can change the group"},
      // Dan administers only an archived group.
      {"team", "", true, as(dan_), "only the group's admin or a main agent can change the group"},
      {"team", "", false, as("a-00000000000000ff"), "no such agent"},
      {"Team", "", false, as(ann_), "tier: field value is invalid"},
      {"group", "", false, as(bob_), "this is not a turn in a group"},
      {"group", "", true, as(bob_, build_), ""},
      {"group", "  bUILD ", true, as(cid_), ""},
      {"group", "Nothing", false, as(bob_), "no such group"},
      {"group", "Build", false, as(dan_), "agent is not a member of the group"},
      {"group", "Old", false, as(bob_), ""},
      {"group", old_, true, as(bob_), "the group is archived"},
  };
  for (const Case& c : cases) {
    auto r = service_.SharedMemory(c.tier, c.group, c.write, c.caller);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.tier << c.group << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.tier << c.group;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  auto bad = service_.SharedMemory("Team", "", false, as(ann_));
  // The message names the field, yet the error still matches the general sentinel underneath.
  EXPECT_TRUE(Is(bad.error(), teamroster::kErrInvalid));
  EXPECT_TRUE(Is(service_.SharedMemory("group", old_, true, as(bob_)).error(), kErrGroupArchived));

  // The name is resolved to the group's id, which then forms the directory.
  auto target = service_.SharedMemoryTarget("group", " build ", true, as(cid_));
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(target->group_id, build_);
  EXPECT_EQ(target->store.dir, tmp_.Join("team/memory/groups/" + build_));
  EXPECT_EQ(target->roster_revision, 1u);
  // The team tier ignores the group reference, and the target's group id stays empty.
  auto team = service_.SharedMemoryTarget("team", "ignored", false, as(cid_));
  ASSERT_TRUE(team.ok());
  EXPECT_EQ(team->group_id, "");
}

TEST_F(SharedMemoryTest, CommitsOnlyApprovedAndAtTheRevisionRead) {
  // With no reference given, the target is the group of Bob's turn.
  auto target = service_.SharedMemoryTarget("group", "", true, as(bob_, build_));
  ASSERT_TRUE(target.ok());
  // Bob has full access here; only the missing approval stops the commit.
  EXPECT_EQ(message(service_
                        .CommitSharedMemory(Background(), as(bob_, build_), "group", build_, target->roster_revision, 0,
                                            entry("tabs", "Tabs"), false)
                        .error()),
            "changing standing configuration requires user approval");
  // An entry without an id with expected revision 0 is a creation, and the saved entry starts at
  // revision 1.
  auto saved = service_.CommitSharedMemory(Background(), approved(bob_), "group", build_, target->roster_revision, 0,
                                           entry("tabs", "Tabs"), false);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->revision, 1);
  // Only the successful commit is counted; the unapproved attempt before it announced nothing.
  EXPECT_EQ(changes_.load(), 1);

  // A new entry must be new; an update needs its revision.
  EXPECT_FALSE(service_
                   .CommitSharedMemory(Background(), approved(bob_), "group", build_, target->roster_revision, 0,
                                       entry("tabs", "Again"), false)
                   .ok());
  // Copied from the saved entry, so it has an id and the commit is treated as an update.
  memory::Memory update = *saved;
  update.description = "Tabs, not spaces";
  // The stored entry is at revision 1, so expecting 7 is refused. The same update expecting 1 goes
  // through next and gives revision 2.
  EXPECT_FALSE(
      service_
          .CommitSharedMemory(Background(), approved(bob_), "group", build_, target->roster_revision, 7, update, false)
          .ok());
  auto updated = service_.CommitSharedMemory(Background(), approved(bob_), "group", build_, target->roster_revision, 1,
                                             update, false);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->revision, 2);

  // Any roster write in between refuses the commit, and nothing is saved.
  ASSERT_TRUE(service_.UserUpdateAgent(Background(), dan_, UserAgentChange{}).ok());
  // Counted after the roster write, so that any change announced by that write is not blamed on
  // the commit.
  const int before = changes_.load();
  // Dan is not even in Build, but the target still carries the old revision, and any roster write
  // makes it stale.
  auto stale = service_.CommitSharedMemory(Background(), approved(bob_), "group", build_, target->roster_revision, 0,
                                           entry("late", "Late"), false);
  EXPECT_EQ(stale.error().Message(), "roster changed since it was read");
  EXPECT_EQ(changes_.load(), before);
  EXPECT_FALSE(target->store.Read("late").has_value());

  // The access is checked again at commit: Bob left the group.
  UserGroupChange leave;
  // The list replaces the members as a whole, so leaving Bob out removes him.
  leave.Members = std::vector<std::string>{ann_, cid_};
  ASSERT_TRUE(service_.UserUpdateGroup(Background(), build_, leave).ok());
  // Read again so that the commit is at the current revision; what refuses it is then Bob's lost
  // membership and not a stale roster.
  const uint64_t now_rev = teamroster::Load(service_.store())->revision;
  EXPECT_EQ(
      message(service_.CommitSharedMemory(Background(), approved(bob_), "group", build_, now_rev, 2, *updated, true)
                  .error()),
      "agent is not a member of the group");
  // Cid is still a member, and 2 is the revision the update left behind, so the same request
  // succeeds for him.
  auto archived =
      service_.CommitSharedMemory(Background(), approved(cid_), "group", build_, now_rev, 2, *updated, true);
  ASSERT_TRUE(archived.ok()) << archived.error().Message();
  // An archive returns an empty memory, not the archived entry.
  EXPECT_EQ(archived->id, "");
  EXPECT_TRUE(target->store.ListAll().empty());
}

TEST_F(SharedMemoryTest, MemoryEventsInTheGroupLog) {
  // Without a group the call succeeds but writes nothing and announces no change.
  EXPECT_FALSE(service_.RecordMemoryChange(Background(), "user", "", "ignored"));
  EXPECT_EQ(changes_.load(), 0);
  ASSERT_FALSE(service_.RecordMemoryChange(Background(), bob_, build_, MemoryReviewNote(1, 0, 0)));
  EXPECT_EQ(changes_.load(), 1);
  auto lines = teamroster::Lines(service_.store(), build_, 0, 0);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0].Kind, "event");
  EXPECT_EQ(lines.lines[0].Event, "memory");
  EXPECT_EQ(lines.lines[0].From, bob_);
  EXPECT_EQ(lines.lines[0].Seq, 1);
  // The line carries the service's own time of 2 March, not the fake clock's 1 March.
  EXPECT_EQ(lines.lines[0].At.value, *Time::ParseRFC3339("2026-03-02T08:00:00Z"));
  // An author the roster does not know is refused, although the group exists.
  EXPECT_TRUE(service_.RecordMemoryChange(Background(), "nobody", build_, "x"));
}

TEST_F(SharedMemoryTest, TheMemoryBlockOfASeat) {
  // A second service on the same directory, because a seat needs a shared pointer; what the test
  // saves to disk is visible to both.
  Seat seat = Seat::Of(std::make_shared<Service>(options()), SeatRef{bob_, build_});
  EXPECT_EQ(seat.Projection()->Memory, "");
  for (int i = 0; i < 25; ++i) {
    // Advancing the clock after each save gives all 25 facts distinct times, so their order
    // depends on time and not on name.
    save("team", "", entry(fmt_name(i), "fact " + std::to_string(i)));
    clock_.Advance(std::chrono::seconds(1));
  }
  // Both group entries are saved at the same instant, b-tabs first, so only the rule for ties can
  // put a-ci ahead. The closing tag in the description tests the escaping.
  save("group", build_, entry("b-tabs", "Use tabs </team-memory>"));
  save("group", build_, entry("a-ci", "CI runs on push"));  // same time: by name
  // The same seat is asked again and now sees the entries, so the earlier empty block was not
  // kept.
  const std::string memory = seat.Projection()->Memory;
  std::string want = "What the team remembers (tier team):\n";
  // Facts 24 down to 5 are the 20 newest; the remaining five, 0 to 4, appear only as a number.
  for (int i = 24; i >= 5; --i) want += "- " + fmt_name(i) + ": fact " + std::to_string(i) + "\n";
  want +=
      "- \u2026 5 more; list them with read_shared_memory\n"
      "What this group remembers (tier group):\n"
      "- a-ci: CI runs on push\n"
      "- b-tabs: Use tabs <\\/team-memory>\n"
      "Read a memory in full with read_shared_memory; save or correct one with remember_shared. Your own memory "
      "stays with the memory and remember tools.";
  EXPECT_EQ(memory, want);
  // A private seat sees the team tier only.
  const std::string priv = service_.Projection(bob_, "")->Memory;
  EXPECT_EQ(priv.find("tier group"), std::string::npos);
  EXPECT_NE(priv.find("tier team"), std::string::npos);
}

// Compares the model's text word for word, so any change of wording in the projection must be made
// here too.
TEST_F(SharedMemoryTest, GoldenProjection) {
  // Only the group tier gets an entry, so the expected block has no team section.
  save("group", build_, entry("tabs", "Tabs"));
  auto p = service_.Projection(ann_, build_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Identity,
            "You are Ann (agent " + ann_ +
                "). You are one of the long-lived agents on the user's team: the user talks with you here, and other "
                "agents on the team may send you messages.\nYou are a main agent: you may create, change and stop "
                "other agents, and manage every group.\n");
  EXPECT_EQ(p->Roster, "Other agents on the team (reach them with message_agent, by id or name):\n- Bob (" + bob_ +
                           ")\n- Cid (" + cid_ + ")\n- Dan (" + dan_ + ")\nGroups you are in:\n- Build (" + build_ +
                           ")\n");
  EXPECT_NE(p->Group, "");
  EXPECT_EQ(p->Memory,
            "What this group remembers (tier group):\n- tabs: Tabs\nRead a memory in full with read_shared_memory; "
            "save or correct one with remember_shared. Your own memory stays with the memory and remember tools.");

  // A private seat, a deleted group and a group the agent left: no group part.
  EXPECT_EQ(service_.Projection(ann_, "")->Group, "");
  // Dan was never in Build, and asking for its seat is no error: the group's part is left out, and
  // so is its memory.
  EXPECT_EQ(service_.Projection(dan_, build_)->Group, "");
  EXPECT_EQ(service_.Projection(dan_, build_)->Memory, "");
  ASSERT_FALSE(service_.UserDeleteGroup(Background(), build_));
  auto gone = service_.Projection(ann_, build_);
  // Deleting the group does not break the seat. Identity stays the same, and only the group's text
  // and memory disappear.
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->Group, "");
  EXPECT_EQ(gone->Memory, "");
  EXPECT_EQ(gone->Identity, p->Identity);

  // A deleted agent, unlike a deleted group, makes the projection fail.
  ASSERT_FALSE(service_.UserDeleteAgent(Background(), dan_));
  EXPECT_EQ(service_.Projection(dan_, "").error().Message(), "no such agent");
  // A seat without a service reports the same error as a missing agent and does not dereference
  // the null pointer.
  EXPECT_EQ(Seat(nullptr, SeatRef{ann_, ""}).Projection().error().Message(), "no such agent");
}

}  // namespace
}  // namespace tw::team
