/*
 * Exercises a team service over a roster in a temporary directory: presets and private memory seen
 * through a seat, lookup of groups and members, and the order in which speakers are called. The
 * fixture writes three agents and one group through a roster update, and the tests use the ids it
 * hands out. The last test reaches the service's private round bookkeeping through a peer class,
 * to check locks per group and the intents gathered for a step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentpreset/preset.h"
#include "memory/memory.h"
#include "team/seat.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

using teamroster::Roster;

class ServiceTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in order of declaration, and options() already
  // uses the directory.
  std::shared_ptr<Service> service_ = std::make_shared<Service>(options());
  std::string ann_, bob_, cid_, group_;

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    return o;
  }
  void SetUp() override {
    auto r = teamroster::Update(Background(), service_->store(), [&](Roster& r) {
      teamroster::Agent a;
      a.name = "Ann";
      a.main = true;
      a.createdBy = "user";
      a.preset = json::RawMessage(std::string(R"({"id":"reviewer","name":"Reviewer","tools":["read_file"]})"));
      ann_ = r.AddAgent(a).id;
      // Resets the agent so that Bob does not inherit Ann's main flag and preset. Cid then reuses
      // Bob's fields with another name.
      a = {};
      a.name = "Bob";
      a.createdBy = "user";
      bob_ = r.AddAgent(a).id;
      a.name = "Cid";
      cid_ = r.AddAgent(a).id;
      teamroster::Group g;
      g.name = "Build";
      g.members = {ann_, bob_, cid_};
      g.mode = "everyone";
      g.createdBy = "user";
      group_ = r.AddGroup(g).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here and
  // below.
  void removeBob() { ASSERT_FALSE(service_->UserDeleteAgent(Background(), bob_)); }
};

TEST_F(ServiceTest, PresetsOfSeats) {
  Seat seat = Seat::Of(service_, SeatRef{ann_, ""});
  ASSERT_TRUE(seat.OffersPresetDefinition());
  auto p = seat.PresetDefinition();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->id, "reviewer");
  ASSERT_TRUE(p->tools.has_value());
  p->tools->push_back("bash");  // the caller's own copy
  EXPECT_EQ(service_->PresetDefinition(ann_)->tools->size(), 1u);

  // An agent without a preset gets the default one and not an error.
  auto none = service_->PresetDefinition(bob_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->id, agentpreset::Default().id);
  EXPECT_EQ(none->id, "default");

  removeBob();
  // A seat can still be made for a deleted agent; the failure shows only when the preset is read.
  auto gone = Seat::Of(service_, SeatRef{bob_, group_}).PresetDefinition();
  EXPECT_TRUE(Is(gone.error(), teamroster::kErrNoSuchAgent));
  EXPECT_EQ(gone.error().Message(), "no such agent");
}

TEST_F(ServiceTest, PrivateMemoryOfAnAgent) {
  // A seat in a group still gets the agent's own directory, not the group's.
  auto mem = Seat::Of(service_, SeatRef{ann_, group_}).PrivateMemoryStore(Background());
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  EXPECT_EQ(mem->dir, tmp_.Join("team/agents/" + ann_ + "/memory"));
  EXPECT_EQ(mem->global_dir, "");
  removeBob();
  EXPECT_TRUE(Is(service_->PrivateMemoryStore(Background(), bob_).error(), teamroster::kErrNoSuchAgent));
  // A default-constructed service has no store directory, and that is the error reported,
  // whichever agent is asked for.
  Service empty;
  EXPECT_TRUE(Is(empty.PrivateMemoryStore(Background(), ann_).error(), teamroster::kErrNoStoreDir));
}

TEST_F(ServiceTest, ConfigureHonoursItsContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  // The context is cancelled before the call, so the callback must not run at all. With a live
  // context the callback's own error comes back unchanged.
  Error err = service_->Configure(ctx, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_FALSE(ran);
  EXPECT_EQ(service_->Configure(Background(), [] { return Error::New("refused"); }).Message(), "refused");
}

TEST_F(ServiceTest, FindGroupAndResolveMembers) {
  auto g = service_->FindGroup(group_);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->group.name, "Build");
  EXPECT_EQ(g->roster.agents.size(), 3u);
  EXPECT_TRUE(Is(service_->FindGroup("g-00000000000000ff").error(), teamroster::kErrNoSuchGroup));

  // References match by id or by name, ignoring case and outer spaces. "bob" and " BOB " collapse
  // into one entry, and Ann is left out because her id is the second argument, so four references
  // give Bob and Cid.
  auto ids = resolveMembers({"bob", " BOB ", cid_, ann_}, ann_, g->roster, g->group);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{bob_, cid_}));
  UserAgentChange dan;
  dan.Change.Name = "Dan";
  auto d = service_->UserCreateAgent(Background(), dan);
  ASSERT_TRUE(d.ok());
  // Loaded afresh, because the roster in g was read before Dan existed.
  auto r = *teamroster::Load(service_->store());
  // Dan is on the team but not in the group, and he fails the whole list: Bob is not returned
  // alone. An unknown name gives the same error.
  auto outside = resolveMembers({"Bob", "Dan"}, "", r, *r.FindGroup(group_));
  EXPECT_TRUE(Is(outside.error(), teamroster::kErrNotMember));
  EXPECT_EQ(outside.error().Message(), "agent is not a member of the group");
  EXPECT_TRUE(Is(resolveMembers({"nobody"}, "", r, *r.FindGroup(group_)).error(), teamroster::kErrNotMember));
}

TEST(CallNextTest, NewSpeakersGoFirst) {
  using teamroster::Slot;
  // b2 names the same member as b but has another cause, which shows which of the two slots
  // survives.
  const Slot a{"a-000000000000000a", "post", "", ""}, b{"a-000000000000000b", "post", "", ""},
      c{"a-000000000000000c", "post", "", ""}, b2{"a-000000000000000b", "mention", "user", "read-only"};
  // The new b2 moves to the front and the waiting b is dropped, so a, b, c becomes b2, a, c with
  // three slots and not four.
  auto q = callNext({a, b, c}, {b2});
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Member, b2.Member);
  EXPECT_EQ(q[0].Cause, "mention");
  EXPECT_EQ(q[1].Member, a.Member);
  EXPECT_EQ(q[2].Member, c.Member);
  EXPECT_TRUE(callNext({}, {}).empty());
}

}  // namespace

// Declared between the unnamed namespaces on purpose: inside one of them it would be a different
// type from tw::team::ServicePeer and could not stand for it in reaching rounds_.
class ServicePeer {
 public:
  static std::unique_lock<Mutex> lock(Service& s, std::string_view g) { return s.rounds_.lock(g); }
  static void setIntent(Service& s, const std::string& step, const std::function<void(StepIntent&)>& f) {
    s.rounds_.setIntent(step, f);
  }
  static StepIntent takeIntent(Service& s, const std::string& step) { return s.rounds_.takeIntent(step); }
};

namespace {

// Two operations on one group wait for each other's round lock; another
// group's lock is free meanwhile.
TEST(RoundBookTest, GroupLocksAndIntents) {
  Service s;
  auto held = ServicePeer::lock(s, "g-1");
  std::atomic<int> stage{0};
  std::thread other([&] {
    {
      auto free = ServicePeer::lock(s, "g-2");  // another group: not blocked
    }
    // Reached only if the lock of g-2 was granted while g-1 was held. Otherwise the main thread
    // would keep spinning on stage.
    stage = 1;
    auto same = ServicePeer::lock(s, "g-1");
    stage = 2;
  });
  while (stage.load() < 1) std::this_thread::yield();
  EXPECT_EQ(stage.load(), 1);
  // Must come before the join: the thread needs g-1 to finish, so joining first would wait
  // forever.
  held.unlock();
  other.join();
  EXPECT_EQ(stage.load(), 2);

  // Both calls edit one record of the step, so the hand set first survives the pass set second.
  // Taking the intent removes it, and a second take finds the defaults.
  ServicePeer::setIntent(s, "turn-g-1", [](StepIntent& i) { i.hand = {"a-1"}; });
  ServicePeer::setIntent(s, "turn-g-1", [](StepIntent& i) { i.pass = true; });
  StepIntent i = ServicePeer::takeIntent(s, "turn-g-1");
  EXPECT_TRUE(i.pass);
  EXPECT_EQ(i.hand, (std::vector<std::string>{"a-1"}));
  EXPECT_FALSE(ServicePeer::takeIntent(s, "turn-g-1").pass);
}

}  // namespace
}  // namespace tw::team
