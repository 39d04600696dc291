/*
 * Lets a test drive controller turns, then compare what reached the event sink with what the
 * session store committed. SetUp builds the store, the scripted provider and the agent but no
 * controller, so a test calls Start before it uses the controller or reads the log. During a turn
 * the script shapes the agent's conversation through Add and may also write to the log. The commit
 * helpers read the log afresh on each call, so their answers hold for the moment of the call.
 */
#pragma once

// A controller on a fresh session of a real session store in a temporary
// home, whose turns run a test's script in place of the agent; the agent
// behind it holds the conversation the script shapes.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/clock.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {

class terminationScriptRunner : public agent::Runner {
 public:
  // Calling an empty std::function throws, so a turn without a script returns an empty Error,
  // which means success.
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

// The front end: every event in arrival order.
class terminationFrontSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    // A script can poll Count while the controller is still emitting, so appending and reading
    // share one lock.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
  }
  // Returns a copy, so a test can iterate it and keep pointers into it while further events
  // arrive.
  std::vector<event::Event> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count(event::Kind k) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const event::Event& e : seen_) n += e.kind == k ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> seen_;
};

// Waits (without a tight deadline) until pred holds; false after a minute.
inline bool EventuallyTrue(const std::function<bool()>& pred) {
  // 12000 sleeps of 5 ms add up to 60 s. The predicate is tested before each sleep, so one that
  // already holds costs no wait, and once more after the last sleep.
  for (int i = 0; i < 12000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline int64_t NowMillis() {
  return UnixMillis(RealClock().Now());
}

// Sets these three fields only; a test that needs created_at, images or local_only sets them on
// the returned message.
inline provider::Message Msg(std::string role, std::string id, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.id = std::move(id);
  m.content = std::move(content);
  return m;
}

class TerminationSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  }
  void TearDown() override {
    // No controller exists when a test ends before Start. It is closed ahead of the service it
    // writes through, and the server stops last.
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  Options Base() {
    Options o;
    o.sink = front_;
    o.runner = runner_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.session_service = service_;
    o.exclusive_session = true;
    return o;
  }
  void Start() {
    c_ = Controller::New(Base());
    auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
  }
  std::shared_ptr<session::Session> Session() { return service_->Runtime(ref_.host_id, ref_.session_id)->Session(); }
  agent::SessionPtr Conversation() { return agent_->Session(); }
  std::vector<provider::Message> Messages() { return Conversation()->Snapshot().ToVector(); }

  std::vector<session::Commit> Commits() {
    auto page = Session()->AcceptedPage(Background(), 0, 1000);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  static std::vector<std::string> Kinds(const session::Commit& c) {
    std::vector<std::string> out;
    for (const session::Event& e : c.events) out.push_back(e.kind);
    return out;
  }
  std::optional<session::Commit> Batch(std::string_view prefix) {
    for (const session::Commit& c : Commits()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The first match in log order is returned.
      if (c.operation_id.rfind(prefix, 0) == 0) return c;
    }
    return std::nullopt;
  }
  size_t CountBatches(std::string_view prefix) {
    size_t n = 0;
    for (const session::Commit& c : Commits()) n += c.operation_id.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static json::Value Payload(const session::Event& e) {
    Result<json::Value> v = json::Value::Parse(e.payload.str());
    EXPECT_TRUE(v.ok()) << e.payload.str();
    return v.ok() ? *v : json::Value();
  }
  // Adds the message to the conversation and, when durable, to the log.
  void Add(const provider::Message& m, bool durable) {
    Conversation()->Add(m);
    // A message added with durable false is in the agent's memory but not in the log, which is how
    // a test makes a plan upsert a message that it keeps.
    if (durable) {
      EXPECT_FALSE(c_->RecordSessionMessages(Background(), "test", {m}));
    }
  }

  // Declared first and so destroyed last, after the members that may still use the directory.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<terminationScriptRunner> runner_ = std::make_shared<terminationScriptRunner>();
  std::shared_ptr<terminationFrontSink> front_ = std::make_shared<terminationFrontSink>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
};

}  // namespace tw::control
