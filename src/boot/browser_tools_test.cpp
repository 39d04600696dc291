// The browser tools of a runtime: registered, in their order, over the
// executor the caller hands in (which wins over the configuration's browser
// table), and none without one. A model on the scripted server calls one of
// them by name and reads its answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "provider/openai/client.h"
#include "testing/fake_browser.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kBrowserTools = {
    "browser_tabs",       "browser_open",     "browser_preview",  "browser_navigate",    "browser_snapshot",
    "browser_screenshot", "browser_click",    "browser_type",     "browser_press",       "browser_scroll",
    "browser_select",     "browser_upload",   "browser_download", "browser_close",       "browser_query",
    "browser_wait",       "browser_viewport", "browser_pointer",  "browser_diagnostics", "browser_record"};

std::string toolCall(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}
std::string answer(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(},"finish_reason":"stop"}]})";
}

class BrowserToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { provider::openai::RegisterAdapter(); }
  Options options(bool browser_enabled) {
    auto cfg = std::make_shared<config::Config>(config::Default());
    config::ProviderEntry acme;
    acme.name = "acme";
    acme.kind = "openai";
    acme.base_url = server_.url() + "/v1";
    acme.models = {"m"};
    cfg->providers = {acme};
    cfg->default_model = "acme";
    cfg->environment.enabled = false;
    cfg->browser.enabled = browser_enabled;
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::move(cfg);
    o.err = &err_;
    o.skill_watch = false;
    return o;
  }
  // The browser tools among the registry's names, in registry order.
  static std::vector<std::string> browserNames(const tool::Registry& r) {
    std::vector<std::string> out;
    for (const std::string& n : r.Names()) {
      if (n.rfind("browser_", 0) == 0) out.push_back(n);
    }
    return out;
  }
  // The names of the tools a request offered.
  std::vector<std::string> offered(size_t request) const {
    std::vector<std::string> out;
    Result<json::Value> body = json::Value::Parse(server_.requests().at(request).body);
    EXPECT_TRUE(body.ok());
    if (!body.ok()) return out;
    if (std::optional<json::Value> tools = body->Find("tools")) {
      for (const json::Value& t : tools->Elements()) {
        if (std::optional<json::Value> f = t.Find("function")) out.emplace_back(f->Find("name")->AsString());
      }
    }
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  tw::testing::ScriptedServer server_;
  std::ostringstream err_;
};

// The caller's executor gets the twenty tools, right after the built-in
// ones and in their own order; the model calls browser_tabs by name and
// reads the executor's answer. The model's own tool list stays the core
// surface: the browser tools are reached by name or through use_capability.
TEST_F(BrowserToolsTest, TheCallersExecutorGetsTheBrowserTools) {
  auto fake = std::make_shared<tw::testing::FakeBrowser>();
  Options o = options(true);
  o.browser_executor = fake;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(browserNames(*built->tools), kBrowserTools);
  const std::vector<std::string> names = built->tools->Names();
  const auto first = std::find(names.begin(), names.end(), "browser_tabs");
  ASSERT_NE(first, names.end());
  EXPECT_TRUE(std::equal(kBrowserTools.begin(), kBrowserTools.end(), first)) << "the twenty are not contiguous";
  EXPECT_GT(first - names.begin(), std::find(names.begin(), names.end(), "bash") - names.begin());

  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({toolCall("call_1", "browser_tabs", "{}"), "[DONE]"})));
  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({answer("No tabs."), "[DONE]"})));
  ASSERT_FALSE(built->controller->Run(Background(), "which tabs are open?"));
  built->controller->Close();
  ASSERT_EQ(server_.request_count(), 2u);
  for (const std::string& name : offered(0)) EXPECT_NE(name.rfind("browser_", 0), 0u) << name;
  Result<json::Value> second = json::Value::Parse(server_.requests().at(1).body);
  ASSERT_TRUE(second.ok());
  bool answered = false;
  for (const json::Value& m : second->Find("messages")->Elements()) {
    if (m.Find("role")->AsString() != "tool") continue;
    EXPECT_EQ(m.Find("tool_call_id")->AsString(), "call_1");
    EXPECT_EQ(m.Find("content")->AsString(), "no tabs are open for this task; call browser_open to create one");
    answered = true;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"Tabs"}));
}

// Without an executor there is no browser tool unless the browser table is
// enabled: then the tools run over a browser of the runtime's own, which
// nothing starts before the first browser call.
TEST_F(BrowserToolsTest, AnEnabledTableGivesTheRuntimeItsOwnBrowser) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "no table");
    Result<BuildResult> built = BuildRuntime(Background(), options(enabled));
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_EQ(browserNames(*built->tools), enabled ? kBrowserTools : std::vector<std::string>{});
    if (enabled) {
      tool::ToolPtr tabs = built->tools->Get("browser_tabs");
      ASSERT_TRUE(tabs);
      const auto* contextual = dynamic_cast<const tool::ContextualTool*>(tabs.get());
      ASSERT_TRUE(contextual);
      EXPECT_TRUE(contextual->ProviderVisible(Background()));
    }
    built->controller->Close();
  }
}

}  // namespace
}  // namespace tw::boot
