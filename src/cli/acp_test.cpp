// The session factory of `tarnwick acp`: configuration options, runtime
// state and boot options from a real configuration in a temporary home.

#include "cli/acp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "acp/commands.h"
#include "control/controller.h"
#include "event/sink.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"
#include "plugin/host.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::cli {
namespace {

// gtest builds a fresh fixture for each test, so the configuration is on disk before a test body
// makes its factory. Two providers are set up: "acme" with models m and n, and "keyless", whose
// key variable is not given a value here.
struct ACPFactoryTest : ::testing::Test {
  ACPFactoryTest() {
    home.WriteFile(
        "home/.tarnwick/config.toml",
        "default_model = \"acme/m\"\n"
        "[agent]\nplanner_model = \"acme/n\"\n"
        "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
        "models = [\"m\", \"n\"]\napi_key_env = \"ACME_API_KEY\"\n"
        "supported_efforts = [\"low\", \"medium\", \"high\"]\n"
        "[[providers]]\nname = \"keyless\"\nkind = \"openai\"\nbase_url = \"https://api.example.invalid/v1\"\n"
        "models = [\"k\"]\napi_key_env = \"KEYLESS_API_KEY\"\n",
        0600);
    // The configuration names only the variable ACME_API_KEY; its value comes from this file.
    // Without it "acme" would be in the same position as "keyless", which the factory does not
    // offer.
    home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
    ws = home.path() + "/ws";
    home.WriteFile("ws/a.txt", "alpha");
  }
  testing::TempHome home;
  std::string ws;
};

TEST(ACPEffortOptions, NamesEachLevel) {
  // "xhigh" has a case of its own, as raising only its first letter would give "Xhigh". The empty
  // level checks that there may be no first letter to raise: it keeps its place in the list with
  // an empty name.
  const std::vector<acp::SessionConfigSelectOption> got = acpEffortOptions({"auto", "low", "xhigh", ""});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "Auto");
  EXPECT_EQ(got[1].name, "Low");
  EXPECT_EQ(got[2].name, "XHigh");
  EXPECT_EQ(got[3].name, "");
  // " " is blank and passed over, "\t a \n" is trimmed to "a", and "b" is not reached.
  EXPECT_EQ(firstNonEmpty({" ", "\t a \n", "b"}), "a");
}

TEST_F(ACPFactoryTest, ConfigStateOffersModelsAndEffortLevels) {
  acpFactory f;
  // An empty model and no effort stand for a session that has chosen nothing, so the state must
  // fall back to default_model, "acme/m".
  Result<acp::SessionConfigState> st = f.GetSessionConfigState(Background(), {ws, "", std::nullopt});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->model, "acme/m");
  ASSERT_EQ(st->config_options.size(), 2u);
  const acp::SessionConfigOption& model = st->config_options[0];
  EXPECT_EQ(model.id, "model");
  ASSERT_EQ(model.options.size(), 2u) << "the keyless provider is not offered";
  EXPECT_EQ(model.options[1].value, "acme/n");
  EXPECT_EQ(model.options[1].description, "acme");
  const acp::SessionConfigOption& effort = st->config_options[1];
  EXPECT_EQ(effort.id, "effort");
  EXPECT_EQ(effort.category, "thought_level");
  std::vector<std::string> values, names;
  for (const auto& o : effort.options) {
    values.push_back(o.value);
    names.push_back(o.name);
  }
  // "auto" is not among the three supported_efforts of the configuration; it is put in front of
  // them, and the rest keep their configured order.
  EXPECT_EQ(values, (std::vector<std::string>{"auto", "low", "medium", "high"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Auto", "Low", "Medium", "High"}));

  // The space before "high" must be trimmed before the override is matched with the levels, or the
  // current value would not be plain "high".
  Result<acp::SessionConfigState> high = f.GetSessionConfigState(Background(), {ws, "acme/n", std::string(" high")});
  ASSERT_TRUE(high.ok()) << high.error().Message();
  EXPECT_EQ(high->config_options[1].current_value, "high");
  // A model that is asked for by name but cannot be used is an error, both for an unknown provider
  // and for one without a key. The default model does not silently take its place.
  Result<acp::SessionConfigState> unknown = f.GetSessionConfigState(Background(), {ws, "nope/x", std::nullopt});
  EXPECT_FALSE(unknown.ok());
  Result<acp::SessionConfigState> keyless = f.GetSessionConfigState(Background(), {ws, "keyless/k", std::nullopt});
  EXPECT_FALSE(keyless.ok());
}

TEST_F(ACPFactoryTest, RuntimeStateFollowsTheFlags) {
  acpFactory f;
  f.workspace_only = true;
  f.network_override = true;
  Result<acp::SessionRuntimeState> st = f.GetSessionRuntimeState(Background(), {ws, "acme/m"});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->sandbox.write_roots, std::vector<std::string>{ws});
  EXPECT_EQ(st->sandbox.workspace_root, ws);
  EXPECT_TRUE(st->sandbox.network_enabled);
  // planner_model is "acme/n" and the session runs "acme/m", so there is a separate planner. The
  // next call asks for "acme/n" itself, which leaves nothing to plan with apart from the session's
  // own model.
  EXPECT_EQ(st->planner_mode, "on");
  Result<acp::SessionRuntimeState> same = f.GetSessionRuntimeState(Background(), {ws, "acme/n"});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->planner_mode, "off") << "the planner model is the session's model";
  // The flag wins over the configuration: the same directory and model that gave "on" above now
  // give "off".
  f.planner_off = true;
  EXPECT_EQ(f.GetSessionRuntimeState(Background(), {ws, "acme/m"})->planner_mode, "off");

  acpFactory strict;
  strict.bash_override = "enforce";
  strict.require_sandbox = true;
  strict.sandbox_available = [] { return false; };
  Result<acp::SessionRuntimeState> refused = strict.GetSessionRuntimeState(Background(), {ws, "acme/m"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with(
      "effective bash sandbox unavailable: shell sandbox requested but unavailable on this host"))
      << refused.error().Message();
  strict.sandbox_available = [] { return true; };
  Result<acp::SessionRuntimeState> confined = strict.GetSessionRuntimeState(Background(), {ws, "acme/m"});
  ASSERT_TRUE(confined.ok());
  EXPECT_EQ(confined->sandbox.mode, "enforce");
  EXPECT_EQ(confined->sandbox.engine, "bubblewrap (bwrap)");
}

TEST_F(ACPFactoryTest, BootOptions) {
  acpFactory f;
  f.model = "acme/n";
  acp::SessionParams p;
  p.cwd = "rel/dir";
  Result<boot::Options> bad = f.sessionBootOptions(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "session cwd must be an absolute path: rel/dir");
  // The padded directory must be trimmed before the check for an absolute path, since with its
  // leading space it does not begin with a slash. The result carries the trimmed form.
  p.cwd = " " + ws + " ";
  p.mcp_interactions = true;
  p.effort_override = std::string("high");
  Result<boot::Options> o = f.sessionBootOptions(p);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->workspace_root, ws);
  // The session names no model, so the factory's flag decides, ahead of the configured default
  // "acme/m".
  EXPECT_EQ(o->model, "acme/n");
  EXPECT_EQ(o->effort, "high");
  EXPECT_EQ(o->mcp_host_profile, "interactive-v1");
  EXPECT_EQ(o->stats_source, "cli");
  EXPECT_TRUE(o->require_credentials);
  f.shutdownSessionServices();
}

// The extension's end of an action: it answers with the arguments it got.
class echoActions : public extension::uihub::ActionClient {
 public:
  Result<extension::protocol::UIActionResult> UIAction(const Context&,
                                                       const extension::protocol::UIActionParams& p) override {
    std::string text = "ran " + p.action_id;
    // Arguments are written in the order the container yields them. The first row of the table
    // below relies on arg1 coming before region, although the prompt names region first.
    for (const auto& [k, v] : p.args) text += " " + k + "=" + v;
    return extension::protocol::UIActionResult{true, text};
  }
  Result<extension::protocol::UISubmitResult> UISubmit(const Context&,
                                                       const extension::protocol::UISubmitParams&) override {
    return extension::protocol::UISubmitResult{true};
  }
};

class countingSink : public event::Sink {
 public:
  void Emit(event::Event) override { n.fetch_add(1); }
  std::atomic<int> n{0};
};

// The slash commands of a real controller as the editor sees them: the
// prompts of its connected MCP servers and the actions of its extensions,
// each run by a prompt that names it.
TEST(ACPControllerRoles, MCPPromptsAndExtensionActionsAreSlashCommands) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto owner = extension::NewRuntimeOwner();
  auto hub = extension::uihub::New({.session_id = "s1", .generation = 1, .owner = owner});
  auto actions = std::make_shared<echoActions>();
  // The resolver ignores the extension's name and hands out the one client, which it keeps alive
  // through its own shared pointer.
  hub->SetResolver([actions](std::string_view) { return actions; });
  // A returned error converts to true, so false means the actions were registered. "check" has no
  // description on purpose: the listing must then make one up from the command's name.
  ASSERT_FALSE(hub->RegisterActions("acme", {{"fix", "Fix it"}, {"check", ""}}));
  control::ControllerOptions o;
  o.runtime_owner = owner;
  o.extension_ui = hub;
  auto c = control::Controller::New(o);

  // The view is made once, before the controller has an MCP host. The prompts are later listed
  // through this same view, so it must ask the controller each time instead of keeping a copy.
  acp::Controller roles = acpControllerRoles(c);
  ASSERT_TRUE(roles.commands);
  EXPECT_TRUE(acp::availableCommandsFor(*roles.commands).size() == 2u) << "the two actions, no MCP host yet";

  auto host = std::make_shared<plugin::Host>(plugin::HostProfile("interactive-v1"));
  plugin::Spec spec;
  spec.Name = "everything";
  spec.Command = "node";
  spec.Args = {script};
  spec.Authorized = true;
  ASSERT_TRUE(host->Add(Background(), spec).ok());
  auto sink = std::make_shared<countingSink>();
  host->StartPhaseB(Background(), sink);
  // The prompts may arrive after StartPhaseB has returned. Without the wait the loop below could
  // run over an empty list and find neither of its two names.
  ASSERT_TRUE(tw::testing::Eventually([&] { return !host->Prompts().empty(); }));
  c->SetMCPResourceHost(host);

  std::string with_args, without_args;
  // The names come from what the server offers, not from fixed text: the first prompt whose first
  // argument is required, and the first without arguments.
  for (const plugin::Prompt& p : host->Prompts()) {
    if (!p.Args.empty() && p.Args.front().Required && with_args.empty()) with_args = p.Name;
    if (p.Args.empty() && without_args.empty()) without_args = p.Name;
  }
  ASSERT_FALSE(with_args.empty());
  ASSERT_FALSE(without_args.empty());
  std::map<std::string, acp::AvailableCommand> listed;
  for (const acp::AvailableCommand& cmd : acp::availableCommandsFor(*roles.commands)) listed[cmd.name] = cmd;
  ASSERT_TRUE(listed.count("acme:fix"));
  EXPECT_EQ(listed["acme:fix"].description, "Fix it");
  ASSERT_TRUE(listed["acme:fix"].input);
  EXPECT_EQ(listed["acme:fix"].input->hint, "arguments");
  EXPECT_EQ(listed["acme:check"].description, "Run the acme:check extension action");
  ASSERT_TRUE(listed.count(with_args));
  ASSERT_TRUE(listed[with_args].input);
  EXPECT_EQ(listed[with_args].input->hint, "arguments");
  // Indexing the map with a missing name would add an empty command, which has no input either.
  // Only this count tells an unlisted prompt from one that takes no arguments.
  ASSERT_TRUE(listed.count(without_args));
  EXPECT_FALSE(listed[without_args].input);

  struct row {
    std::string prompt;
    std::string want;  // a part of the text the turn runs
  };
  // In the first row "region=eu" keeps its key, while the bare word "fast" arrives as arg1. In the
  // second the word fills the prompt's required argument and shows up in the server's text. The
  // third names an action nobody registered, so the prompt stays as typed.
  for (const row& r : std::vector<row>{
           {"/acme:fix region=eu fast", "ran fix arg1=fast region=eu"},
           {"/" + with_args + " zebra", "zebra"},
           {"/acme:lint x", "/acme:lint x"},
       }) {
    acp::ResolvedPrompt got = acp::resolveSlashPrompt(Background(), roles.commands.get(), r.prompt);
    EXPECT_NE(got.text.find(r.want), std::string::npos) << r.prompt << " -> " << got.text;
    EXPECT_EQ(got.skill, "");
  }
  // The controller was handed the host, so it is closed while the host is still running.
  c->Close();
  host->Close();
}

}  // namespace
}  // namespace tw::cli
