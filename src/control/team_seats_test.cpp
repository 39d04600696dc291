// Two seats of one team, end to end at the library level: controllers with
// real agents streaming from scripted SSE servers, the team tools in their
// registries, the real team service over a temporary team directory, and a
// host whose panes hand deliveries to the seats' controllers. Ann's model
// messages Bob; Bob's inbox runs one team turn whose answer reaches Ann as
// a reply, which runs as a turn of hers.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "team/seat.h"
#include "teamroster/exchanges.h"
#include "teamroster/roster.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/team_fakes.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/bindings.h"
#include "tool/builtin/team_tools.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using tw::testing::Sse;
using tw::testing::StreamResponse;

// Scripts both models in advance and drives one exchange through real controllers. SetUp writes
// the roster, then Open builds each seat: session service, provider aimed at the seat's own
// server, tools, controller, and last the pane that makes it reachable. The test only starts Ann's
// run; what follows passes through the shared team service, which finds the other seat through
// controllerPanes. Replies are consumed in the order they were queued, so each server's queue has
// to match the order of that seat's model requests.
std::string ToolCallChunk(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}

// The host's panes: a delivery goes to the seat's controller.
class controllerPanes : public team::Panes {
 public:
  // Holds the controller weakly, so a registered pane does not keep a seat alive; once the
  // controller is destroyed, Deliver returns an error and Cancel does nothing.
  class pane : public team::Pane {
   public:
    explicit pane(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
    void Cancel() override {
      if (auto c = c_.lock()) c->Cancel();
    }
    Error Deliver(const team::Delivery& d) override {
      auto c = c_.lock();
      if (!c) return Error::New("seat is closed");
      return c->DeliverTeam(d);
    }

   private:
    std::weak_ptr<Controller> c_;
  };
  void Add(const team::SeatRef& ref, const std::shared_ptr<Controller>& c) {
    std::lock_guard lock(mu_);
    panes_[ref] = std::make_shared<pane>(c);
  }
  // Opens nothing: a seat that Add has not registered is an error. The lock is left to Live,
  // because mu_ is not recursive and taking it here as well would deadlock.
  Result<std::shared_ptr<team::Pane>> Ensure(const Context&, const team::SeatRef& ref) override {
    if (auto p = Live(ref)) return p;
    return Error::New("no such seat");
  }
  // Returns a shared pointer copied under the lock, so the caller can use the pane after mu_ is
  // released.
  std::shared_ptr<team::Pane> Live(const team::SeatRef& ref) override {
    std::lock_guard lock(mu_);
    auto it = panes_.find(ref);
    return it == panes_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<team::SeatRef, std::shared_ptr<team::Pane>> panes_;
};

// Members are released in reverse order, so the seat lets go of its controller before the
// recorder, the sessions and the server that it uses.
struct seat {
  tw::testing::ScriptedServer server;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<event::testing::Recorder> rec = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c;
};

class TeamSeatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team::ServiceOptions so;
    so.store = teamroster::Store{home_.Join("team")};
    so.panes = panes_;
    service_ = std::make_shared<team::Service>(std::move(so));
    // Has to run before the Open calls: ann_ and bob_ start empty, are handed to AddAnnAndBob
    // here, and then serve as the agent part of each seat's reference.
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      testing::AddAnnAndBob(r, ann_, bob_);
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Open(ann_seat_, ann_, "ann");
    Open(bob_seat_, bob_, "bob");
  }
  void TearDown() override {
    for (seat* s : {&ann_seat_, &bob_seat_}) {
      // The null checks matter because GoogleTest runs TearDown even when SetUp stopped at a
      // failed assertion, possibly before a seat was opened. The controller closes first, while
      // its session service and server still exist.
      if (s->c) s->c->Close();
      if (s->sessions) {
        EXPECT_FALSE(s->sessions->Shutdown(Background()));
      }
      s->server.Stop();
    }
  }
  // A failed ASSERT leaves only this function, so SetUp goes on to the next seat; GoogleTest then
  // skips the test body because a fatal failure was recorded.
  void Open(seat& s, const std::string& agent, const std::string& dir) {
    auto svc = session::Service::NewService(
        "local", std::make_shared<session::FilesystemPersistence>(home_.Join(dir + "-sessions")));
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    s.sessions = *svc;
    auto p = tw::testing::ScriptedChatProvider(s.server.url());
    ASSERT_TRUE(p.ok());
    // The tools are built before there is a controller, so both sides are given this one link
    // object: the tools now, the controller through its options.
    auto link = std::make_shared<tool::TeamLink>();
    auto tools = std::make_shared<tool::Registry>();
    for (tool::ToolPtr& t : tool::builtin::TeamTools(link)) tools->Add(std::move(t));
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    Options o;
    o.sink = s.rec;
    o.executor = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = s.sessions;
    o.exclusive_session = true;
    o.team_seat = std::make_shared<team::Seat>(team::Seat::Of(service_, {agent, ""}));
    o.team_link = link;
    s.c = Controller::New(o);
    s.c->ApplyToolApprovalMode("workspace-write");
    auto ref = s.c->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    // The key must equal the reference given to Seat::Of above, or lookups for this seat find
    // nothing. Registering last means no delivery can reach a controller that has no session yet.
    panes_->Add({agent, ""}, s.c);
  }

  tw::testing::TempHome home_;
  std::shared_ptr<controllerPanes> panes_ = std::make_shared<controllerPanes>();
  std::shared_ptr<team::Service> service_;
  std::string ann_, bob_;
  seat ann_seat_, bob_seat_;
};

TEST_F(TeamSeatsTest, AMessageRunsOneTurnAtTheRecipientAndItsAnswerComesBack) {
  // Ann's first two replies serve her own run: the tool call, then the closing text once the tool
  // result is in. The third is kept for the turn that Bob's answer starts.
  ann_seat_.server.Enqueue(StreamResponse(
      Sse({ToolCallChunk("call_1", "message_agent", R"({"to":"Bob","message":"Is the build green?"})"), "[DONE]"})));
  ann_seat_.server.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Asked Bob."), "[DONE]"})));
  ann_seat_.server.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Bob says it is green."), "[DONE]"})));
  bob_seat_.server.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Yes, all green."), "[DONE]"})));

  ASSERT_FALSE(ann_seat_.c->Run(Background(), "ask Bob about the build"));
  // Bob's one turn, then Ann's turn over the reply.
  ASSERT_TRUE(bob_seat_.server.WaitForRequests(1));
  ASSERT_TRUE(ann_seat_.server.WaitForRequests(3));
  // Polled because the third request can arrive before the exchange record is updated. A size of 1
  // also shows that the reply did not open a second exchange.
  ASSERT_TRUE(tw::testing::Eventually([&] {
    auto book = teamroster::Exchanges(service_->store());
    return book.ok() && book->size() == 1 && (*book)[0].State == "replied" && (*book)[0].Returned;
  }));
  EXPECT_EQ(bob_seat_.server.request_count(), 1u);
  const std::string bob_input = bob_seat_.server.requests().at(0).body;
  EXPECT_NE(bob_input.find("Is the build green?"), std::string::npos);
  EXPECT_NE(bob_input.find("agent-identity"), std::string::npos);
  bool answered = false;
  // Index 2 is Ann's third request. Only user messages count, so the answer must have arrived as
  // input to her turn and not under another role.
  for (const auto& [role, content] : tw::testing::ChatRequestMessages(ann_seat_.server.requests().at(2).body)) {
    answered |= role == "user" && content.find("Yes, all green.") != std::string::npos;
  }
  EXPECT_TRUE(answered) << ann_seat_.server.requests().at(2).body;
  // Both inboxes must be idle before the last count, so that a surplus turn still being dispatched
  // would show up as a fourth request.
  ann_seat_.c->WaitInboxDispatchIdleForTest();
  bob_seat_.c->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(ann_seat_.server.request_count(), 3u);
}

}  // namespace
}  // namespace tw::control
