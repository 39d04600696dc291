// The session's memory in the controller, against the real memory store in
// a temporary state home, the real memory tools and a real agent talking to
// the scripted SSE server: each turn's session context carries the memory
// set's background data, and a fact the model saves reloads the set at once.

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "base/json.h"
#include "base/path.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "memory/tools.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using testing::Sse;
using testing::StreamResponse;

std::string ToolCall(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}

class MemoryControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(ws_dir_.path()).string();
    state_ = home_.Join("state");
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  void TearDown() override {
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // A controller over a real agent whose registry holds the memory tools
  // of the set's store.
  void Build(std::shared_ptr<const memory::Set> set) {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    auto tools = std::make_shared<tool::Registry>();
    tools->Add(memory::NewRememberTool(set->store));
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    ao.workspace_root = ws_;
    agent_ = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = ws_;
    o.memory = std::move(set);
    c_ = Controller::New(o);
  }

  // The host's session-context message of request i ("" without one).
  std::string SessionContext(size_t i) const {
    for (const auto& [role, content] : tw::testing::ChatRequestMessages(server_.requests().at(i).body)) {
      if (role == "user" && content.find("<session-context") != std::string::npos) return content;
    }
    return "";
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_dir_;
  std::string ws_;
  std::string state_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Controller> c_;
};

TEST_F(MemoryControllerTest, TurnsCarryTheBackgroundDataAndASavedFactReloadsTheSet) {
  // A pinned preference already in the project store.
  auto before = memory::Load(ws_, state_, std::nullopt);
  memory::Memory pinned;
  pinned.name = "short-replies";
  pinned.title = "Short replies";
  pinned.description = "the user wants short replies";
  pinned.body = "Keep replies short.";
  pinned.type = "feedback";
  pinned.scope = "project";
  pinned.activation = "pinned";
  ASSERT_TRUE(before->store.Save(pinned).ok());
  Build(memory::Load(ws_, state_, std::nullopt));
  const std::shared_ptr<const memory::Set> first_set = c_->Memory();
  ASSERT_NE(first_set, nullptr);
  ASSERT_FALSE(first_set->BackgroundDataBlock().empty());

  const std::string fact =
      R"({"title":"Deploy target","type":"project","description":"where staging deploys go","body":"Staging deploys go to eu-west-2."})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "remember", fact), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Noted."), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "remember where staging deploys go"));
  ASSERT_EQ(server_.requests().size(), 2u);
  const std::string opened = SessionContext(0);
  EXPECT_NE(opened.find("Keep replies short."), std::string::npos) << opened;
  EXPECT_EQ(opened.find("deploy-target"), std::string::npos) << opened;

  // The tool's note reloaded the set: a new one, holding the fact.
  const std::shared_ptr<const memory::Set> second_set = c_->Memory();
  ASSERT_NE(second_set, nullptr);
  EXPECT_NE(second_set, first_set);
  EXPECT_NE(second_set->index.find("deploy-target"), std::string::npos) << second_set->index;
  EXPECT_EQ(second_set->cwd, first_set->cwd);
  EXPECT_EQ(second_set->user_dir, first_set->user_dir);

  // The fresh session of /new opens with the reloaded background data.
  ASSERT_FALSE(c_->NewSession());
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("eu-west-2."), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "where do staging deploys go?"));
  ASSERT_EQ(server_.requests().size(), 3u);
  const std::string reopened = SessionContext(2);
  EXPECT_NE(reopened.find("Keep replies short."), std::string::npos) << reopened;
  EXPECT_NE(reopened.find("deploy-target"), std::string::npos) << reopened;
}

TEST_F(MemoryControllerTest, WithoutASetNothingIsReloadedAndTurnsCarryNoMemory) {
  auto p = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  Options o;
  o.executor = agent_;
  o.system_prompt = "S";
  o.session_service = service_;
  o.exclusive_session = true;
  c_ = Controller::New(o);
  c_->QueueMemory("Saved memory \"x\"");
  EXPECT_EQ(c_->Memory(), nullptr);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("hi"), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "hi"));
  EXPECT_EQ(SessionContext(0), "");
}

}  // namespace
}  // namespace tw::control
