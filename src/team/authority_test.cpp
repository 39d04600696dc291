/*
 * Checks who may change which agent and which changes need the user's approval. The fixture's
 * tests load a three-agent roster through the service or search a copy of it directly. The
 * approval test needs no store: it applies one edit at a time to an empty change and compares the
 * answer with a table.
 */
#include <gtest/gtest.h>

#include "team/seat.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

using teamroster::Roster;

class AuthorityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Calls options(), which reads tmp_, so tmp_ has to be declared first.
  Service service_{options()};
  std::string ann_, bob_, cid_;

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    return o;
  }
  void SetUp() override {
    auto r = teamroster::Update(Background(), service_.store(), [&](Roster& r) {
      auto add = [&](std::string name, bool main) {
        teamroster::Agent a;
        a.name = std::move(name);
        a.main = main;
        a.role = "dev";
        a.createdBy = "user";
        return r.AddAgent(a).id;
      };
      ann_ = add("Ann", true);
      bob_ = add("Bob", false);
      cid_ = add("Cid", false);
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  Caller as(const std::string& agent) {
    Caller c;
    c.Agent = agent;
    return c;
  }
};

TEST_F(AuthorityTest, WhoMayChangeWhom) {
  // No reference, the id, and the name in another case with blanks around it must all lead Bob to
  // himself.
  for (std::string ref : {std::string(), bob_, std::string(" bob ")}) {
    auto self = service_.AgentForUpdate(as(bob_), ref);
    ASSERT_TRUE(self.ok()) << ref << self.error().Message();
    EXPECT_EQ(self->id, bob_);
  }
  auto other = service_.AgentForUpdate(as(bob_), "Cid");
  EXPECT_TRUE(Is(other.error(), kErrOnlyItself));
  EXPECT_EQ(other.error().Message(), "an agent that is not a main agent can only change itself");
  auto main = service_.AgentForUpdateAt(as(ann_), "cid");
  ASSERT_TRUE(main.ok());
  // SetUp adds all three agents in a single Update, so the roster is at its first revision.
  EXPECT_EQ(main->first, 1u);
  EXPECT_EQ(main->second.id, cid_);
  EXPECT_TRUE(Is(service_.AgentForUpdate(as(ann_), "Eve").error(), teamroster::kErrNoSuchAgent));
  // The caller is found by its exact id only.
  EXPECT_TRUE(Is(service_.AgentForUpdate(as("Bob"), "").error(), teamroster::kErrNoSuchAgent));

  auto create = service_.CheckCreateAgent(as(bob_));
  EXPECT_TRUE(Is(create, kErrNotMainAgent));
  EXPECT_EQ(create.Message(), "only a main agent can do that");
  EXPECT_FALSE(service_.CheckCreateAgent(as(ann_)));
  // Has the form of an id but belongs to nobody, so the caller is unknown rather than lacking
  // rights.
  EXPECT_TRUE(Is(service_.CheckCreateAgent(as("a-00000000000000ff")), teamroster::kErrNoSuchAgent));
}

TEST_F(AuthorityTest, AnIdWinsOverAName) {
  // Works on a copy in memory; the odd name given below is never saved.
  Roster r = *teamroster::Load(service_.store());
  r.agents[2].name = bob_;  // Cid is named with Bob's id, in other case too
  EXPECT_EQ(agentByRef(r, bob_)->id, bob_);
  // With blanks around it the text no longer equals Bob's id, so the search goes on to names,
  // which ignore outer blanks, and finds Cid.
  EXPECT_EQ(agentByRef(r, " " + bob_ + " ")->id, cid_);
  EXPECT_EQ(agentByRef(r, "nobody"), nullptr);
}

TEST(ApprovalTest, StandingConfigurationNeedsApproval) {
  teamroster::Agent a;
  a.role = "reviewer";
  a.instructions = "Be brief.";
  a.initialModel = "m1";
  a.folder = "/work";
  struct Case {
    const char* what;
    std::function<void(AgentChange&)> edit;
    bool session;
    bool needs;
  };
  // Each case changes as little as possible, so a failure points to one rule. The two model cases
  // differ only in whether a session exists, and the trailing blank shows that roles are compared
  // exactly.
  const std::vector<Case> cases = {
      {"same role", [](AgentChange& c) { c.Role = "reviewer"; }, false, false},
      {"role with a trailing blank", [](AgentChange& c) { c.Role = "reviewer "; }, false, true},
      {"instructions", [](AgentChange& c) { c.Instructions = "Be thorough."; }, false, true},
      {"model before a session", [](AgentChange& c) { c.Model = "m2"; }, false, true},
      {"model with a session", [](AgentChange& c) { c.Model = "m2"; }, true, false},
      {"new folder", [](AgentChange& c) { c.Folder = "/other"; }, false, true},
      {"cleared folder", [](AgentChange& c) { c.Folder = ""; }, false, false},
      {"name and avatar",
       [](AgentChange& c) {
         c.Name = "Zed";
         c.Avatar = teamroster::Avatar{"owl", "", ""};
       },
       false, false},
  };
  for (const auto& c : cases) {
    AgentChange change;
    c.edit(change);
    // A fresh copy for each case keeps a session path from carrying over to the next one.
    teamroster::Agent stored = a;
    if (c.session) stored.sessionPath = "s1";
    EXPECT_EQ(change.RequiresApproval(stored), c.needs) << c.what;
    // Wraps the same change with the user-only settings filled in; they must not alter the answer.
    UserAgentChange user{change, "danger-full-access", true, true, true};
    EXPECT_EQ(user.RequiresApproval(stored), c.needs) << c.what;
  }
}

}  // namespace
}  // namespace tw::team
