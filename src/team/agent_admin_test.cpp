/*
 * Exercises agent and group administration through a Service whose roster lives in a temporary
 * directory and whose seats are scripted panes. SetUp writes four agents and one group straight to
 * the store. Each test then calls the service as one of those agents and checks the result or the
 * error text. Some tests also reload the roster, since its contents and its revision show whether
 * a refused call wrote something. Steps within a test often build on earlier ones, such as a
 * rename or a removed member, so they cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "team/seat.h"
#include "testing/team_panes.h"
#include "testing/temp_home.h"

namespace tw::team {

// Gives a test direct access to the per-turn creation count, so that hundreds of turns can be
// charged without creating an agent for each. It keeps only a reference, so the service must
// outlive it.
class CreateBudgetPeer {
 public:
  explicit CreateBudgetPeer(Service& s) : s_(s) {}
  bool charge(const std::string& turn) { return s_.chargeCreate(turn); }
  void refund(const std::string& turn) { s_.refundCreate(turn); }

 private:
  Service& s_;
};

namespace {

using teamroster::Roster;

// Team shared by the tests here: Ann is the main agent, Bob, Cid and Dan are not, and the group
// "Build" holds the first three with Ann as admin. Dan stays outside so that tests have somebody
// to add.
class AgentAdminTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::shared_ptr<testing::ScriptedPanes> panes_ = std::make_shared<testing::ScriptedPanes>();
  std::atomic<int> changes_{0};
  // Initialized by calling options(), which reads tmp_ and panes_. Members are constructed in the
  // order of declaration, so both must stay above this line.
  Service service_{options()};
  std::string ann_, bob_, cid_, dan_, group_;

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    o.panes = panes_;
    // Captures the fixture itself, so a Service built from these options must not outlive the test
    // object.
    o.on_change = [this] { ++changes_; };
    return o;
  }
  void SetUp() override {
    // The roster is filled through the store because the service's own calls need a caller who is
    // already an agent.
    auto r = teamroster::Update(Background(), service_.store(), [&](Roster& r) {
      auto add = [&](std::string name, bool main) {
        teamroster::Agent a;
        a.name = std::move(name);
        a.main = main;
        a.role = "dev";
        a.createdBy = "user";
        // AddAgent hands back the stored agent, and its id is kept because tests identify callers
        // by id, not by name.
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
  // An empty turn stands for a call made outside a turn, which the creation limit does not count.
  Caller as(const std::string& agent, std::string turn = "") {
    Caller c;
    c.Agent = agent;
    c.Turn = std::move(turn);
    return c;
  }
  // Reads the revision from the store anew on each call, so two calls around an operation show
  // whether it wrote.
  uint64_t revision() { return teamroster::Load(service_.store())->revision; }
  // Sets the name alone; the other fields stay unset, which means "leave unchanged" rather than
  // "make empty".
  AgentChange named(std::string name) {
    AgentChange c;
    c.Name = std::move(name);
    return c;
  }
};

TEST_F(AgentAdminTest, ListAgentsSaysWhoIsAsking) {
  auto text = service_.ListAgents(as(ann_));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // rfind with position 0 can only match at the start, so this is a prefix test and the list that
  // follows may vary.
  EXPECT_EQ(text->rfind("You are Ann (" + ann_ + "), a main agent.\nOther agents on the team", 0), 0u) << *text;
  EXPECT_EQ(service_.ListAgents(as(bob_))->rfind("You are Bob (" + bob_ + ").\n", 0), 0u);
  // A caller is looked up by id alone, so the name "Ann" finds nobody here even though it works as
  // a reference to a target elsewhere.
  EXPECT_EQ(service_.ListAgents(as("Ann")).error().Message(), "no such agent");
}

// The limit belongs to the turn and not to the agent: Ann is refused a fourth agent in "t1" but
// can go on at once in "t2".
TEST_F(AgentAdminTest, ThreeCreationsPerTurn) {
  for (int i = 0; i < 3; ++i) {
    auto a = service_.CreateAgent(Background(), as(ann_, "t1"), named("New" + std::to_string(i)));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->createdBy, ann_);
    EXPECT_FALSE(a->main);
  }
  auto fourth = service_.CreateAgent(Background(), as(ann_, "t1"), named("New3"));
  EXPECT_TRUE(Is(fourth.error(), kErrTooManyCreated));
  EXPECT_EQ(fourth.error().Message(), "too many agents created in one turn");
  EXPECT_TRUE(service_.CreateAgent(Background(), as(ann_, "t2"), named("Other")).ok());
  // Without a turn nothing is counted.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(service_.CreateAgent(Background(), as(ann_), named("Free" + std::to_string(i))).ok());
  EXPECT_EQ(service_.CreateAgent(Background(), as(bob_, "t3"), named("Nope")).error().Message(),
            "only a main agent can do that");
  EXPECT_EQ(changes_.load(), 10);
}

TEST_F(AgentAdminTest, ARefusedCreationUsesUpNothing) {
  // A taken name is refused by the store; the turn keeps its three.
  auto dup = service_.CreateAgent(Background(), as(ann_, "t"), named("bob"));
  EXPECT_EQ(dup.error().Message(), "name: name is already taken");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(service_.CreateAgent(Background(), as(ann_, "t"), named("N" + std::to_string(i))).ok());
  // Three successes followed by this refusal show that the duplicate was not counted: had it been,
  // the third creation in the loop would already have failed.
  EXPECT_TRUE(Is(service_.CreateAgent(Background(), as(ann_, "t"), named("N3")).error(), kErrTooManyCreated));
}

TEST_F(AgentAdminTest, TheCreationTableIsEmptiedAt256Turns) {
  CreateBudgetPeer peer{service_};
  // Brings one turn to its limit while it takes up a single place in the table.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.charge("first"));
  // Adds t1 to t255, which together with "first" makes 256 turns, the most the table holds before
  // a new turn empties it.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(peer.charge("t" + std::to_string(i)));
  // A turn at its limit is refused before the table is emptied.
  EXPECT_FALSE(peer.charge("first"));
  EXPECT_TRUE(peer.charge("t256"));  // empties the table first
  // Accepted only because the table was emptied: the three earlier charges of "first" are gone and
  // this is its first again.
  EXPECT_TRUE(peer.charge("first"));
  peer.refund("first");
  // The count is already back at zero after the first refund. This one must not take it to minus
  // one, or the checks below would allow a fourth charge.
  peer.refund("first");
  // Refunding a turn that was never charged must be harmless.
  peer.refund("nobody");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.charge("first"));
  EXPECT_FALSE(peer.charge("first"));
}

TEST_F(AgentAdminTest, UpdateAgentNeedsApprovalForStandingConfiguration) {
  AgentChange role;
  role.Role = "lead";
  // An empty reference means the caller itself, so Bob is changing his own role and is stopped
  // only by the missing approval.
  auto refused = service_.UpdateAgent(Background(), as(bob_), "", role);
  EXPECT_TRUE(Is(refused.error(), kErrApprovalRequired));
  EXPECT_EQ(refused.error().Message(), "changing standing configuration requires user approval");
  EXPECT_EQ(teamroster::Load(service_.store())->FindAgent(bob_)->role, "dev");

  // Approved at the revision read; another write came between.
  Caller approved = as(bob_);
  approved.ConfigurationApproved = true;
  approved.ConfigurationRevision = revision();
  // A rename needs no approval, yet it raises the roster's revision, which makes the approval Bob
  // holds out of date.
  ASSERT_TRUE(service_.UpdateAgent(Background(), as(cid_), "", named("Cy")).ok());
  auto stale = service_.UpdateAgent(Background(), approved, "", role);
  EXPECT_EQ(stale.error().Message(), "roster changed since it was read");
  // Taking the current revision makes the same approval valid again; nothing else in the caller
  // changes.
  approved.ConfigurationRevision = revision();
  auto ok = service_.UpdateAgent(Background(), approved, "Bob", role);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->role, "lead");

  // Cid has been called "Cy" since the rename above, so the reference resolves and the refusal is
  // about Bob's rights, not an unknown name.
  EXPECT_EQ(service_.UpdateAgent(Background(), as(bob_), "Cy", named("C")).error().Message(),
            "an agent that is not a main agent can only change itself");
}

TEST_F(AgentAdminTest, TheConfigurationHookSeesBeforeAndAfterAndMayRefuse) {
  // The hook writes to this string by reference, so it is declared before the service that holds
  // the hook and is destroyed after it.
  std::string seen;
  ServiceOptions o = options();
  o.agent_configuration_changed = [&](const Context&, const Roster&, const teamroster::Agent& before,
                                      const teamroster::Agent& after) -> Error {
    seen = before.name + ">" + after.name;
    return after.name == "Refused" ? Error::New("hook refused") : Error();
  };
  // A second service over the same store directory. revision() reads through service_ and still
  // sees what this one writes.
  Service s(o);
  ASSERT_TRUE(s.UpdateAgent(Background(), as(bob_), "", named("Bo")).ok());
  EXPECT_EQ(seen, "Bob>Bo");
  uint64_t before = revision();
  EXPECT_EQ(s.UpdateAgent(Background(), as(bob_), "", named("Refused")).error().Message(), "hook refused");
  // The hook's error stops the update before it is stored, so the revision has not moved.
  EXPECT_EQ(revision(), before);
}

TEST_F(AgentAdminTest, AModelChangeOfAnAgentWithASessionIsIgnored) {
  ASSERT_TRUE(teamroster::Update(Background(), service_.store(), [&](Roster& r) {
                // A non-empty sessionPath is what marks the agent as having a session; the model
                // is then no longer part of what needs approval.
                r.FindAgent(bob_)->sessionPath = "/s/bob";
                r.FindAgent(bob_)->initialModel = "m1";
                return Error();
              }).ok());
  uint64_t before = revision();
  AgentChange model;
  model.Model = "m2";
  auto same = service_.UpdateAgent(Background(), as(bob_), "", model);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->initialModel, "m1");
  EXPECT_EQ(revision(), before + 1);
}

// The refusals cover the caller itself, a caller who is not a main agent and an unknown target.
// The idle case must come before the pane is fetched, because it expects nothing to stop.
TEST_F(AgentAdminTest, StopAgent) {
  EXPECT_EQ(service_.StopAgent(as(ann_), "Ann").error().Message(), "an agent cannot message itself");
  EXPECT_EQ(service_.StopAgent(as(bob_), "Cid").error().Message(), "only a main agent can do that");
  EXPECT_EQ(service_.StopAgent(as(ann_), "Eve").error().Message(), "no such agent");
  auto idle = service_.StopAgent(as(ann_), "bob");
  ASSERT_TRUE(idle.ok());
  // Success with the value false: stopping an agent that is doing nothing is not an error.
  EXPECT_FALSE(*idle);
  // An empty group in the SeatRef means the agent's own seat outside groups. Once this pane has
  // been fetched, the same stop returns true and cancels it once.
  auto pane = panes_->Pane(SeatRef{bob_, ""});
  EXPECT_TRUE(*service_.StopAgent(as(ann_), bob_));
  EXPECT_EQ(pane->Cancels(), 1);
}

TEST_F(AgentAdminTest, CreateGroupKeepsEachMemberOnce) {
  // Bob is given by id, by name in another case and with blanks around it. All three resolve to
  // one id, and the members keep the order of first mention. The empty admin and mode become the
  // caller and "admin".
  auto g = service_.CreateGroup(Background(), as(ann_), "Ship", "notes", {"Ann", bob_, "bob", " BOB "}, "", "");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->members, (std::vector<std::string>{ann_, bob_}));
  EXPECT_EQ(g->admin, ann_);
  EXPECT_EQ(g->mode, "admin");
  EXPECT_EQ(g->createdBy, ann_);

  struct Case {
    std::vector<std::string> members;
    std::string admin;
    std::string caller;
    std::string want;
  };
  // The first case names only the caller and is out of range, while the single member "Cid"
  // further down is accepted. The second needs an admin who exists but is not in the group, to
  // tell that error from an unknown agent.
  for (const Case& c : std::vector<Case>{
           {{"Ann"}, "", ann_, "group size is out of range"},
           {{"Bob"}, "Cid", ann_, "agent is not a member of the group"},
           {{"Eve"}, "", ann_, "no such agent"},
           {{"Bob"}, "Eve", ann_, "no such agent"},
           {{"Cid"}, "", bob_, "only a main agent can do that"},
       }) {
    auto err = service_.CreateGroup(Background(), as(c.caller), "G", "", c.members, c.admin, "");
    ASSERT_FALSE(err.ok());
    // Compares the end only, because a message may begin with the field concerned, as in "name:
    // name is already taken".
    EXPECT_TRUE(err.error().Message().ends_with(c.want)) << err.error().Message();
  }
  auto everyone = service_.CreateGroup(Background(), as(ann_), "", "", {"Cid"}, "Cid", "everyone");
  ASSERT_TRUE(everyone.ok()) << everyone.error().Message();
  EXPECT_EQ(everyone->admin, cid_);
  EXPECT_EQ(everyone->mode, "everyone");
}

TEST_F(AgentAdminTest, UpdateGroupTexts) {
  GroupChange c;
  c.Name = "Builders";
  // Bob is already a member, so he is passed over without an error and no "added Bob" appears in
  // the texts.
  c.Add = {"Dan", "Bob"};
  // Ann is the admin. Taking her out also clears the admin and switches the mode from "admin" to
  // "everyone", which the last text reports.
  c.Remove = {"Ann"};
  auto texts = service_.UpdateGroup(Background(), as(ann_), group_, c);
  ASSERT_TRUE(texts.ok()) << texts.error().Message();
  EXPECT_EQ(*texts, (std::vector<std::string>{"name", "added Dan", "removed Ann",
                                              "everyone answers now that the group has no admin"}));
  const teamroster::Group g = *teamroster::Load(service_.store())->FindGroup(group_);
  EXPECT_EQ(g.members, (std::vector<std::string>{bob_, cid_, dan_}));
  EXPECT_EQ(g.admin, "");
  EXPECT_EQ(g.mode, "everyone");

  GroupChange admin;
  admin.Admin = "Bob";
  admin.Mode = "admin";
  admin.Notice = "n";
  // The texts come in a fixed order, notice before admin, whatever order the fields were set in
  // above.
  EXPECT_EQ(*service_.UpdateGroup(Background(), as(ann_), group_, admin),
            (std::vector<std::string>{"notice", "admin", "who answers"}));
  // The (non-main) admin may change the group but not leave it without admin.
  GroupChange clear;
  // An empty string that is set asks for the admin to be cleared, whereas an unset field would
  // leave the admin alone.
  clear.Admin = "";
  EXPECT_EQ(service_.UpdateGroup(Background(), as(bob_), group_, clear).error().Message(),
            "only a main agent can do that");
  EXPECT_EQ(service_.UpdateGroup(Background(), as(cid_), group_, c).error().Message(),
            "only the group's admin or a main agent can change the group");
  GroupChange remove;
  // Ann already left in the first update, so removing her again is an error, unlike adding
  // somebody who is already there.
  remove.Remove = {"Ann"};
  EXPECT_EQ(service_.UpdateGroup(Background(), as(bob_), group_, remove).error().Message(),
            "agent is not a member of the group");
  EXPECT_EQ(service_.UpdateGroup(Background(), as(ann_), "g-00000000000000ff", c).error().Message(), "no such group");
}

TEST_F(AgentAdminTest, RemovalAndDeletionNeedAnIdleGroup) {
  teamroster::RoundState busy;
  // One working member makes the whole group busy: removing Cid is refused although only Bob is at
  // work.
  busy.Working = {bob_};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the save
  // succeeded.
  ASSERT_FALSE(teamroster::SaveRound(Background(), service_.store(), group_, busy));
  uint64_t before = revision();
  GroupChange remove;
  remove.Remove = {"Cid"};
  auto refused = service_.UpdateGroup(Background(), as(ann_), group_, remove);
  EXPECT_TRUE(Is(refused.error(), kErrTargetBusy));
  EXPECT_EQ(refused.error().Message(),
            "team target has active work; stop it before changing membership or working directory");
  EXPECT_EQ(service_.DeleteGroup(Background(), as(ann_), group_).Message(), refused.error().Message());
  EXPECT_EQ(revision(), before);
  GroupChange add;
  // Adding is allowed while the round runs; only removal and deletion wait for it.
  add.Add = {"Dan"};
  EXPECT_TRUE(service_.UpdateGroup(Background(), as(ann_), group_, add).ok());

  // Saving an empty round state makes the group idle again, which the deletion below depends on.
  ASSERT_FALSE(teamroster::SaveRound(Background(), service_.store(), group_, teamroster::RoundState{}));
  EXPECT_EQ(service_.DeleteGroup(Background(), as(bob_), group_).Message(), "only a main agent can do that");
  ASSERT_FALSE(service_.DeleteGroup(Background(), as(ann_), group_));
  // A deleted group stays in the roster and is only marked, so it can still be loaded by its id.
  const teamroster::Group g = *teamroster::Load(service_.store())->FindGroup(group_);
  EXPECT_TRUE(g.archived);
  EXPECT_TRUE(g.hidden);
  // Archived: not changed or deleted again, still found by reference.
  EXPECT_EQ(service_.DeleteGroup(Background(), as(ann_), group_).Message(), "no such group");
  EXPECT_EQ(service_.UpdateGroup(Background(), as(ann_), group_, add).error().Message(), "no such group");
  EXPECT_EQ(*service_.GroupID(" builD "), group_);
  EXPECT_EQ(*service_.GroupID(group_), group_);
  EXPECT_EQ(service_.GroupID("Nothing").error().Message(), "no such group");
}

}  // namespace
}  // namespace tw::team
