/*
 * Exercises the user's side of team administration against a real store in a temporary directory.
 * Each test gets its own service with a fixed clock and a counter for change notices, makes its
 * changes through the service, and then mostly reads the roster back from the store to see what
 * was written. State that the user's calls do not set, such as an agent's session, is planted by
 * calling teamroster::Update directly. The tests also pin down which error comes back when a
 * change is refused, and that listeners are told even then.
 */
#include <gtest/gtest.h>

#include "team/seat.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

using teamroster::Roster;

class AdminTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  int changes_ = 0;
  Time clock_ = *Time::ParseRFC3339("2026-05-04T10:00:00Z");
  // Members are initialized in the order they are declared, and options() reads tmp_ while the
  // service is being built. The service must therefore stay below the directory, the counter and
  // the clock.
  Service service_{options()};
  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    // The callbacks capture the fixture and read its members when called, so createdAt can be
    // compared with clock_ exactly.
    o.now = [this] { return clock_; };
    o.on_change = [this] { ++changes_; };
    return o;
  }

  // Creates an agent with nothing but a name and returns its id, or an empty string on failure. It
  // uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::string addAgent(std::string name) {
    UserAgentChange c;
    c.Change.Name = std::move(name);
    auto a = service_.UserCreateAgent(Background(), c);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? a->id : "";
  }
  // Loads afresh on every call, so a test sees the stored state and not what a service call
  // returned.
  Roster roster() { return *teamroster::Load(service_.store()); }
};

TEST_F(AdminTest, BootstrapAddsTheFirstAgentOnce) {
  auto first = service_.Bootstrap(Background(), "Ann", "lead");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->revision, 1u);
  ASSERT_EQ(first->agents.size(), 1u);
  const auto& a = first->agents[0];
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.role, "lead");
  EXPECT_EQ(a.avatar, (teamroster::Avatar{"whale", "", ""}));
  EXPECT_TRUE(a.main);
  EXPECT_EQ(a.createdBy, "user");
  EXPECT_EQ(a.createdAt.value, clock_);
  EXPECT_TRUE(teamroster::IsAgentID(a.id));
  auto second = service_.Bootstrap(Background(), "Bob", "");
  ASSERT_TRUE(second.ok());
  // The second call adds nobody, yet it is a write like any other and raises the revision.
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->agents.size(), 1u);
  EXPECT_EQ(changes_, 2);
}

TEST_F(AdminTest, BootstrapWithoutANameWritesNothing) {
  auto r = service_.Bootstrap(Background(), "", "");
  ASSERT_FALSE(r.ok());
  // The one error answers two questions: As finds which field was refused, and Is finds the
  // reason.
  const auto* fe = As<teamroster::FieldError>(r.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "name");
  EXPECT_TRUE(Is(r.error(), teamroster::kErrRequired));
  // Revision 0 shows that the refused roster never reached the store.
  EXPECT_EQ(roster().revision, 0u);
  EXPECT_EQ(changes_, 1);  // told after a failure too
}

TEST_F(AdminTest, AgentChanges) {
  ASSERT_TRUE(service_.Bootstrap(Background(), "Ann", "").ok());
  const std::string bob = addAgent(" Bob ");
  // The temporary roster lives until the end of the full expression, so the pointer from FindAgent
  // may be used here but must not be kept for a later statement.
  EXPECT_EQ(roster().FindAgent(bob)->name, "Bob");  // stored trimmed

  UserAgentChange c;
  c.Change.Model = "m1";
  c.Change.Avatar = teamroster::Avatar{"fox", "red", ""};
  c.Change.Role = "reviewer";
  ASSERT_TRUE(service_.UserUpdateAgent(Background(), bob, c).ok());
  EXPECT_EQ(roster().FindAgent(bob)->initialModel, "m1");
  // A user change has no part in setting the session path, so it is written straight to the store.
  // From here on the agent's initial model is frozen.
  ASSERT_TRUE(teamroster::Update(Background(), service_.store(), [&](Roster& r) {
                r.FindAgent(bob)->sessionPath = "s1";
                return Error();
              }).ok());
  UserAgentChange later;
  later.Change.Model = "m2";
  later.Change.Avatar = teamroster::Avatar{"owl", "", ""};
  auto updated = service_.UserUpdateAgent(Background(), bob, later);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->initialModel, "m1");  // the agent has a session now
  EXPECT_EQ(updated->avatar, (teamroster::Avatar{"owl", "", ""}));
  // The later change carries no role, so the one set earlier has to survive.
  EXPECT_EQ(updated->role, "reviewer");

  EXPECT_TRUE(Is(service_.UserUpdateAgent(Background(), "a-00000000000000ff", c).error(), teamroster::kErrNoSuchAgent));
  UserAgentChange taken;
  // Differs from the first agent's "Ann" only in case, which is enough for the name to count as
  // taken.
  taken.Change.Name = "ann";
  EXPECT_TRUE(Is(service_.UserCreateAgent(Background(), taken).error(), teamroster::kErrNameTaken));
}

TEST_F(AdminTest, DeletingAnAgentShrinksOrDropsItsGroups) {
  ASSERT_TRUE(service_.Bootstrap(Background(), "Ann", "").ok());
  const std::string ann = roster().agents[0].id;
  const std::string bob = addAgent("Bob");
  const std::string cid = addAgent("Cid");
  // No name, admin or mode is given: a group needs none of them, and its mode falls to "everyone".
  UserGroupChange pair;
  pair.Members = std::vector<std::string>{ann, bob};
  auto two = service_.UserCreateGroup(Background(), pair);
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_EQ(two->mode, "everyone");
  UserGroupChange trio;
  trio.Name = "Build";
  trio.Members = std::vector<std::string>{ann, bob, cid};
  trio.Admin = bob;
  auto three = service_.UserCreateGroup(Background(), trio);
  ASSERT_TRUE(three.ok()) << three.error().Message();
  EXPECT_EQ(three->mode, "admin");  // an admin and no mode given
  // Gives bob a session in the group, so that the test can see it disappear along with him.
  ASSERT_TRUE(teamroster::Update(Background(), service_.store(), [&](Roster& r) {
                r.FindGroup(three->id)->memberSessions[bob] = "s-b";
                return Error();
              }).ok());

  // An Error is true when it holds a failure, so ASSERT_FALSE means that the deletion succeeded.
  ASSERT_FALSE(service_.UserDeleteAgent(Background(), bob));
  // Kept in a variable because the group pointer below leads into it and is used over several
  // statements.
  Roster r = roster();
  EXPECT_EQ(r.FindAgent(bob), nullptr);
  EXPECT_TRUE(r.retiredAgents.empty());
  // The pair would be left with ann alone, so it is dropped; the trio keeps two members and stays.
  EXPECT_EQ(r.FindGroup(two->id), nullptr);
  const auto* g = r.FindGroup(three->id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->members, (std::vector<std::string>{ann, cid}));
  EXPECT_EQ(g->admin, "");
  EXPECT_EQ(g->mode, "everyone");
  EXPECT_TRUE(g->memberSessions.empty());

  // The only main agent cannot go while others stay; the last one can.
  EXPECT_TRUE(Is(service_.UserDeleteAgent(Background(), ann), teamroster::kErrNoMainAgent));
  ASSERT_FALSE(service_.UserDeleteAgent(Background(), cid));
  ASSERT_FALSE(service_.UserDeleteAgent(Background(), ann));
  EXPECT_TRUE(roster().agents.empty());
  EXPECT_TRUE(Is(service_.UserDeleteAgent(Background(), ann), teamroster::kErrNoSuchAgent));
}

TEST_F(AdminTest, GroupChanges) {
  ASSERT_TRUE(service_.Bootstrap(Background(), "Ann", "").ok());
  const std::string ann = roster().agents[0].id;
  const std::string bob = addAgent("Bob");
  const std::string cid = addAgent("Cid");
  UserGroupChange c;
  c.Members = std::vector<std::string>{ann, bob, cid};
  auto g = service_.UserCreateGroup(Background(), c);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(teamroster::Update(Background(), service_.store(), [&](Roster& r) {
                r.FindGroup(g->id)->memberSessions = {{bob, "s-b"}, {cid, "s-c"}};
                return Error();
              }).ok());
  UserGroupChange admin_mode;
  // Asks for admin mode in a group without an admin and removes cid in the same change: the mode
  // falls back, and only bob's session is left.
  admin_mode.Mode = "admin";
  admin_mode.Members = std::vector<std::string>{ann, bob};
  auto u = service_.UserUpdateGroup(Background(), g->id, admin_mode);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->mode, "everyone");  // no admin
  EXPECT_EQ(u->memberSessions, (std::map<std::string, std::string>{{bob, "s-b"}}));

  // A single member is below the minimum, and the update is refused with the size error.
  UserGroupChange one;
  one.Members = std::vector<std::string>{ann};
  EXPECT_TRUE(Is(service_.UserUpdateGroup(Background(), g->id, one).error(), teamroster::kErrGroupSize));

  // The count is taken first because the setup has already raised it; the failed deletion must add
  // exactly one.
  const int before = changes_;
  EXPECT_TRUE(Is(service_.UserDeleteGroup(Background(), "g-00000000000000ff"), teamroster::kErrNoSuchGroup));
  EXPECT_EQ(changes_, before + 1);
  ASSERT_FALSE(service_.UserDeleteGroup(Background(), g->id));
  EXPECT_TRUE(roster().groups.empty());
  EXPECT_TRUE(roster().retiredGroups.empty());
}

}  // namespace
}  // namespace tw::team
