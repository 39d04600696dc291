// What an agent takes from its use_capability front end: the MCP tool-list
// observations as notices, heard while a tool loop runs, and the MCP app a
// tool reports on the tool message.

#include "agent/agent.h"
#include "base/json.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/mcp_app.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;
using tool::testing::FakeTool;

// The schema names no properties, so the "{}" arguments that ToolRound sends satisfy it.
const std::string kAnyObject = R"({"type":"object"})";

// Runs something while the agent's tool loop is under way.
class DuringCall : public FakeTool {
 public:
  // The callback runs inside Execute, which lets a test act at a moment when the agent's loop is
  // surely active. What it captures by reference must outlive the run.
  DuringCall(std::string name, std::function<void(const Context&)> fn)
      : FakeTool(std::move(name), kAnyObject), fn_(std::move(fn)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    fn_(ctx);
    return std::string("done");
  }

 private:
  std::function<void(const Context&)> fn_;
};

class CapabilityObserverTest : public ::testing::Test {
 protected:
  // Scripts one model reply that calls the named tool with empty arguments. A test must queue a
  // Final after it, since the loop asks the model again once the tool has answered.
  void ToolRound(std::string id, std::string name) {
    prov_->Enqueue(ProviderScript{
        {ScriptedProvider::Call(std::move(id), std::move(name), "{}"), ScriptedProvider::Usage(5, 1, "tool_calls")}});
  }
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  // Both kind and code must match, so other notices the agent may send do not disturb the counts.
  std::vector<event::Event> ListNotices() const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kNotice && e.code == "mcp_tools_list") out.push_back(e);
    }
    return out;
  }

  // Declared first, so it is built before the other members and destroyed after them. GoogleTest
  // makes a new fixture for each test, so scripts and events do not carry over.
  tw::testing::TempHome home_;
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Fires the same list change before, during and after a run and expects a notice only for the one
// in the middle.
TEST_F(CapabilityObserverTest, ListChangesDuringATurnBecomeNotices) {
  plugin::Spec docs;
  docs.Name = "docs";
  docs.Command = "docs-server";
  auto runtime = capability::MCPCapabilityRuntime::New(Background(), nullptr, {docs}, tools_, nullptr);
  tools_->Add(runtime->NewFrontend(nullptr, nullptr));
  tools_->Add(
      std::make_shared<DuringCall>("announce", [&](const Context&) { runtime->applyToolListChange({}, docs); }));
  auto a = Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, AgentOptions{});

  // Outside a tool loop no front end is active.
  runtime->applyToolListChange({}, docs);
  EXPECT_TRUE(ListNotices().empty());

  // The first reply triggers the change from inside the "announce" tool; the second ends the run.
  ToolRound("c1", "announce");
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "go"));
  std::vector<event::Event> seen = ListNotices();
  // Exactly one also shows that the change from before the run was not held back and delivered
  // late. The assertion must stop the test here, because seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "MCP tools/list");
  // The detail is compared as text, so key order and spacing count as well as values. The empty
  // first argument matches the zero tool count.
  EXPECT_EQ(seen[0].detail,
            R"({"server":"docs","source":"remote","trigger":"list_changed","duration_ms":0,"tool_count":0,)"
            R"("schema_bytes":0,"network_call":true})");

  // The count stays at one because the observer is no longer active after Run returns.
  runtime->applyToolListChange({}, docs);
  EXPECT_EQ(ListNotices().size(), 1u);
}

// This tool has the front end's name but is a plain fake, so the agent must run normally without
// assuming the type from the name.
TEST_F(CapabilityObserverTest, WithoutAProxyThatTakesObserversNothingIsBound) {
  tools_->Add(std::make_shared<FakeTool>("use_capability", kAnyObject));
  auto a = Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, AgentOptions{});
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_TRUE(ListNotices().empty());
  // A detached front end observes into nothing until an agent binds it.
  capability::UseCapabilityTool().observeMCPList(capability::MCPListObservation{});
}

// The tool hands over its app result through the context, not through its returned text "done",
// and the test looks for it on the session's tool message.
TEST_F(CapabilityObserverTest, AnMCPAppResultRidesOnTheToolMessage) {
  tools_->Add(std::make_shared<DuringCall>("app", [](const Context& ctx) {
    tool::MCPAppResult r;
    r.server = "charts";
    r.tool = "plot";
    r.generation = 7;
    r.resource_uri = "ui://charts/plot";
    r.structured = json::RawMessage(R"({"points":3})");
    tool::CollectMCPAppResult(ctx, &r);
  }));
  auto a = Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, AgentOptions{});
  ToolRound("c1", "app");
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "go"));
  // Without this flag the test would pass when the session holds no tool message, since the loop
  // would check nothing.
  bool found = false;
  for (const provider::Message& m : a->Session()->Snapshot()) {
    if (m.role != "tool") continue;
    found = true;
    // This must be an assertion that stops the test, since the following lines dereference
    // mcp_app.
    ASSERT_TRUE(m.mcp_app);
    EXPECT_EQ(m.mcp_app->server, "charts");
    EXPECT_EQ(m.mcp_app->tool, "plot");
    EXPECT_EQ(m.mcp_app->generation, 7u);
    EXPECT_EQ(m.mcp_app->resource_uri, "ui://charts/plot");
    EXPECT_EQ(m.mcp_app->structured.str(), R"({"points":3})");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tw::agent
