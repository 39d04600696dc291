// Shared memory of the team through a seat's controller, against the real
// team service and memory stores in a temporary team directory: what is
// refused before anyone is asked, the person's fresh decision, the commit
// and its notice.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/team_directory.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "memory/memory.h"
#include "secrets/mask.h"
#include "team/seat.h"
#include "teamroster/roster.h"
#include "testing/team_panes.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/bindings.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::control {
namespace {

class TeamMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team::ServiceOptions so;
    so.store = teamroster::Store{tmp_.Join("team")};
    so.panes = std::make_shared<tw::testing::ScriptedPanes>();
    service_ = std::make_shared<team::Service>(std::move(so));
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      teamroster::Agent a;
      a.name = "Ann";
      a.main = true;
      a.createdBy = "user";
      ann_ = r.AddAgent(a).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Options o;
    o.sink = rec_;
    o.team_seat = std::make_shared<team::Seat>(team::Seat::Of(service_, {ann_, ""}));
    o.team_link = link_;
    c_ = Controller::New(o);
    c_->EnableInteractiveApproval();
  }
  void TearDown() override { c_->Close(); }

  tool::TeamMemoryDirectory& Memory() {
    auto* d = dynamic_cast<tool::TeamMemoryDirectory*>(link_->Directory().get());
    EXPECT_NE(d, nullptr);
    return *d;
  }
  static tool::TeamSharedMemoryRequest Save(std::string description, std::string body) {
    tool::TeamSharedMemoryRequest r;
    r.tier = "team";
    r.operation = "save";
    r.description = std::move(description);
    r.body = std::move(body);
    return r;
  }
  // Answers the one pending approval once its request event is out.
  event::Event Answer(bool allow) {
    event::Event asked;
    EXPECT_TRUE(tw::testing::Eventually([&] {
      std::vector<PromptIdentity> ids = c_->PendingPromptIdentities();
      if (ids.empty()) return false;
      for (const event::Event& e : rec_->Events()) {
        if (e.kind == event::Kind::kApprovalRequest && e.item_id == ids[0].PromptID) asked = e;
      }
      return asked.kind == event::Kind::kApprovalRequest;
    }));
    EXPECT_FALSE(c_->ResolveApproval(c_->PendingPromptIdentities().at(0).PromptID, allow, ""));
    return asked;
  }
  size_t Asked() const {
    size_t n = 0;
    for (const event::Event& e : rec_->Events()) n += e.kind == event::Kind::kApprovalRequest;
    return n;
  }

  tw::testing::TempDir tmp_;
  std::shared_ptr<team::Service> service_;
  std::string ann_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<tool::TeamLink> link_ = std::make_shared<tool::TeamLink>();
  std::shared_ptr<Controller> c_;
};

std::string RefusalText(const Error& err) {
  const tool::Refusal* r = As<tool::Refusal>(err);
  return r ? r->code + " | " + r->message : "<no refusal: " + err.Message() + ">";
}

TEST(SharedMemoryRequests, ChecksBeforeAnyoneIsAsked) {
  struct row {
    const char* what;
    tool::TeamSharedMemoryRequest r;
    const char* want;
  };
  auto req = [](std::string op, std::string id, int64_t rev, std::string desc, std::string body) {
    tool::TeamSharedMemoryRequest r;
    r.tier = "team";
    r.operation = std::move(op);
    r.id = std::move(id);
    r.expected_revision = rev;
    r.description = std::move(desc);
    r.body = std::move(body);
    return r;
  };
  const std::string revision =
      "team.invalid | Updates require the exact memory id and revision returned by "
      "read_shared_memory.";
  const row rows[] = {
      {"unknown operation", req("delete", "", 0, "d", "b"), "team.invalid | operation must be save or archive"},
      {"new with a revision", req("save", "", 3, "d", "b"), revision.c_str()},
      {"archive without id", req("archive", "", 0, "", ""), revision.c_str()},
      {"update without revision", req("save", "mem-1", 0, "d", "b"), revision.c_str()},
      {"blank body", req("save", "", 0, "d", " \n"), "team.invalid | A memory description and body are required."},
      {"bearer token", req("save", "", 0, "d", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789"),
       "team.credential | Credentials cannot be stored in shared memory."},
      {"archive by id", req("archive", "mem-1", 2, "", ""), ""},
      {"plain save", req("save", "", 0, "Build notes", "Run the tests with ctest."), ""},
  };
  for (const row& r : rows) {
    Error err = validateSharedMemoryRequest(r.r);
    EXPECT_EQ(err ? RefusalText(err) : "", r.want) << r.what;
  }
  // A value registered as a secret, though it looks like no key.
  secrets::RememberValues({{"TEAM_DB", "plain-words-4711"}});
  EXPECT_EQ(RefusalText(validateSharedMemoryRequest(req("save", "", 0, "d", "the plain-words-4711 one"))),
            "team.credential | Credentials cannot be stored in shared memory.");
  secrets::ForgetValues({{"TEAM_DB", "plain-words-4711"}});
}

TEST_F(TeamMemoryTest, PlanModeRefusesFirst) {
  c_->SetPlanMode(true);
  Result<std::string> r = Memory().RememberShared(Background(), Save("", ""));
  EXPECT_EQ(RefusalText(r.error()),
            "team.memory_read_only | This work cannot change shared memory under its current execution restriction.");
  EXPECT_EQ(Asked(), 0u);
}

TEST_F(TeamMemoryTest, AnApprovedChangeIsSavedNoticedAndReadBack) {
  Result<std::string> r = Error::New("not run");
  std::thread call(
      [&] { r = Memory().RememberShared(Background(), Save("Build notes", "Run the tests with ctest.")); });
  const event::Event asked = Answer(true);
  call.join();
  EXPECT_EQ(asked.approval.kind, "team_shared_memory");
  EXPECT_EQ(asked.approval.subject, "team:");
  EXPECT_EQ(asked.approval.reason, "Apply this exact shared memory change?");
  EXPECT_TRUE(asked.approval.fresh);
  const std::string detail(asked.approval.raw_input.text().view());
  EXPECT_NE(detail.find("\"agent\":\"" + ann_ + "\""), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"rosterRevision\":"), std::string::npos) << detail;
  ASSERT_TRUE(r.ok()) << r.error().Message();

  memory::Store team_store = team::SharedStore(service_->store().Dir, "team", "");
  std::vector<memory::Memory> all = team_store.ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*r, "Saved shared memory " + all[0].id + " at revision 1.");
  EXPECT_EQ(all[0].type, "project");
  EXPECT_EQ(all[0].description, "Build notes");
  int notices = 0;
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kNotice && e.code == "team.memory_updated") {
      ++notices;
      EXPECT_EQ(e.text.view(), "Shared memory updated. Review the entry in Team settings.");
    }
  }
  EXPECT_EQ(notices, 1);

  // A revision the store does not hold: refused, nobody asked.
  tool::TeamSharedMemoryRequest stale = Save("Build notes", "Use ninja.");
  stale.id = all[0].id;
  stale.expected_revision = all[0].revision + 1;
  r = Memory().RememberShared(Background(), stale);
  EXPECT_EQ(RefusalText(r.error()),
            "team.memory_conflict | This memory changed. Read it again before proposing an update.");
  EXPECT_EQ(Asked(), 1u);

  Result<std::string> read = Memory().ReadSharedMemory(Background(), "team", "", R"({"operation":"list"})");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_NE(read->find("Build notes"), std::string::npos) << *read;
}

TEST_F(TeamMemoryTest, ADeclineWritesNothing) {
  Result<std::string> r = Error::New("not run");
  std::thread call([&] { r = Memory().RememberShared(Background(), Save("Notes", "Body.")); });
  Answer(false);
  call.join();
  EXPECT_EQ(RefusalText(r.error()), "team.declined | The user declined this shared memory change.");
  EXPECT_TRUE(team::SharedStore(service_->store().Dir, "team", "").ListAll().empty());
  for (const event::Event& e : rec_->Events()) EXPECT_NE(e.code, "team.memory_updated");
}

TEST_F(TeamMemoryTest, PlanModeSwitchedOnWhileAskingVoidsTheApproval) {
  Result<std::string> r = Error::New("not run");
  std::thread call([&] { r = Memory().RememberShared(Background(), Save("Notes", "Body.")); });
  tw::testing::Eventually([&] { return !c_->PendingPromptIdentities().empty(); });
  c_->SetPlanMode(true);
  Answer(true);
  call.join();
  EXPECT_EQ(RefusalText(r.error()),
            "team.memory_read_only | The current execution restriction changed; this shared memory approval is no "
            "longer valid.");
  EXPECT_TRUE(team::SharedStore(service_->store().Dir, "team", "").ListAll().empty());
}

}  // namespace
}  // namespace tw::control
