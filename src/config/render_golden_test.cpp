/*
 * The test renders two configs, the defaults and one with nearly everything changed, and compares
 * each result byte for byte with a stored file. Both go through the user, project and full scopes
 * and through the project delta, which makes eight files. Each non-empty text must also parse as
 * TOML, so a stored file cannot pin broken syntax unnoticed. Setting an environment variable
 * rewrites the stored files from the current output before they are compared.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/render.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Every key set to a value other than its default.
Config EveryKey() {
  // Starting from the defaults means a field not assigned below keeps its default, so a new config
  // key needs a line here to be exercised with another value.
  Config c = Default();
  c.default_model = "gw/m1";
  c.language = "en";
  // Assigning a whole struct drops what Default() had put there, and fields not named take their
  // member initialisers. Designated initialisers must follow the order of declaration, so
  // reordering the struct's fields breaks this code.
  c.ui = {.theme = "dark",
          .theme_style = "Aurora",
          .show_reasoning = true,
          .show_turn_usage = false,
          .cursor_shape = "block"};
  c.desktop.language = "zh";
  c.desktop.layout_style = "creation";
  c.desktop.theme = "light";
  c.desktop.terminal_theme = "dark";
  c.desktop.theme_style = "slate";
  c.desktop.external_opener = "VSCode";
  c.desktop.close_behavior = "quit";
  c.desktop.status_bar_style = "text";
  // The repeated item and the odd one at the end are deliberate input: the stored files record how
  // the renderer treats both.
  c.desktop.status_bar_items = {"model", "model", "workspace", "nonsense"};
  c.desktop.default_tool_approval_mode = "read-only";
  c.desktop.check_updates = false;
  c.desktop.telemetry = false;
  c.desktop.metrics = false;
  c.desktop.provider_access = std::vector<std::string>{"gw"};
  c.desktop.session_experience = "deep";
  c.desktop.conversation_width = "full";
  c.billing.display_currency = "usd";
  c.telemetry.cli_metrics = "off";
  c.notifications = {.enabled = true, .turn_done = false, .approval_request = false, .ask_request = false};
  // The line breaks and the triple quotes force the renderer to escape or choose its delimiter
  // with care.
  c.agent.system_prompt = "Be brief.\nUse \"\"\" sparingly.\n";
  c.agent.system_prompt_file = "prompts/system.md";
  c.agent.temperature = 0.3;
  c.agent.planner_model = "gw/planner";
  c.agent.web_search_model = "gw/search";
  c.agent.vision_model = "auto";
  c.agent.guardian_model = "gw/guard";
  c.agent.guardian_temperature = 0.1;
  c.agent.subagent_model = "gw/sub";
  // A key with a space cannot be a bare TOML key, so this one must come out quoted.
  c.agent.subagent_models = {{"review", "gw/pro"}, {"odd key", "x"}};
  c.agent.subagent_effort = "high";
  c.agent.subagent_efforts = {{"task", "max"}};
  c.agent.max_subagent_depth = 2;
  c.agent.task_cost_budget = 1.5;
  c.agent.task_time_budget_minutes = 30;
  c.agent.goal_token_budget = 100000;
  c.agent.max_goal_rounds = 12;
  c.agent.max_subagent_concurrency = 3;
  c.agent.max_parallel_writers = 2;
  c.agent.output_style = "concise";
  c.agent.reasoning_language = "zh";
  c.agent.compact_ratio = 0.7;
  ProviderEntry p;
  p.name = "gw";
  p.kind = "openai";
  p.base_url = "https://gw.example/v1";
  p.request_url = "https://gw.example/v1/chat";
  p.models = {"m1", "m2"};
  p.models_url = "https://gw.example/v1/models";
  p.default_model = "m1";
  p.api_key_env = "GW_KEY";
  p.display_name = "Gateway";
  p.preset_id = "gw";
  p.preset_version = 2;
  p.headers = {{"X-Team", "a"}};
  // This value is raw JSON text, not a string setting, so it exercises a path of its own in the
  // renderer.
  p.extra_body["stream_options"] = json::RawMessage("{\"include_usage\":true}");
  p.auth_header = true;
  p.responses_mode = "stateless";
  p.balance_url = "https://gw.example/balance";
  p.context_window = 128000;
  p.max_output_tokens = 32768;
  p.prices["m1"] = {0.044, 1.32, 3.96, "usd"};
  p.billing_currency = "rmb";
  p.billing_mode = "subscription_equivalent";
  p.thinking = "enabled";
  p.effort = "high";
  p.vision_detail = "low";
  p.web_search = false;
  p.reasoning_protocol = "openai";
  p.supported_efforts = {"low", "high"};
  p.default_effort = "low";
  // The override is keyed by a model in the list above. When "m2" is resolved, its window becomes
  // 64000 in place of the provider's 128000.
  p.model_overrides["m2"] = {.display_name = "M two", .context_window = 64000};
  p.no_proxy = true;
  // The entry is copied in after whatever providers the defaults hold, so later changes to the
  // local variable would not reach the config.
  c.providers.push_back(p);
  c.tools.enabled = {"read_file", "bash"};
  c.tools.bash_timeout_seconds = 60;
  c.tools.mcp_startup_timeout_seconds = 45;
  c.tools.mcp_call_timeout_seconds = 900;
  c.tools.max_server_message_bytes = 134217728;
  // This lies above the ceiling of 86400 and so puts the clamped value, not the one assigned, into
  // the stored file.
  c.tools.background_jobs.stalled_warning_seconds = 100000;
  c.tools.search = {.engine = "rg", .rg_path = "/usr/bin/rg"};
  c.tools.shell = {.prefer = "bash", .path = "/bin/bash"};
  c.checkpoints = {.retain_turns = 20, .blob_quota_bytes = 1 << 20};
  c.permissions = {.mode = "deny", .allow = {"Bash(make:*)"}, .ask = {"Edit(src/**)"}, .deny = {"Bash(rm:*)"}};
  c.sandbox = {.workspace_root = "/work/x",
               .allow_write = {"/tmp"},
               .forbid_read = {"/secret"},
               .bash = "off",
               .network = false,
               .host_loopback = true};
  c.network.proxy_mode = "custom";
  c.network.proxy_url = "socks5h://127.0.0.1:7890";
  c.network.no_proxy = "localhost";
  c.network.proxy = {
      .type = "http", .server = "127.0.0.1", .port = 8080, .username = "me", .password = "${PROXY_PASSWORD}"};
  c.environment = {.enabled = false, .offline = true, .tools = {{"go", "/usr/bin/go"}}};
  PluginEntry plugin{
      .name = "srv", .type = "stdio", .command = "npx", .args = {"-y", "srv"}, .env = {{"TOKEN", "${TOKEN}"}}};
  plugin.startup_timeout_seconds = 60;
  plugin.call_timeout_seconds = 600;
  plugin.tool_timeout_seconds = {{"generate_video", 1800}};
  plugin.concurrency = "serial";
  plugin.auto_start = false;
  c.plugins.push_back(plugin);
  c.skills = {.paths = {"~/skills"},
              .excluded_paths = {"~/.agents/skills"},
              .disabled_skills = {"review"},
              .disable_implicit_invocation = true,
              .max_depth = 2};
  c.statusline.command = "my-statusline.sh";
  c.lsp.enabled = false;
  c.lsp.request_timeout_seconds = 45;
  c.lsp.servers["clangd"] = {.command = "clangd", .args = {"--background-index"}, .extensions = {".cc", ".h"}};
  c.browser = {.enabled = true,
               .endpoint = "http://127.0.0.1:9222",
               .allow_remote_endpoint = true,
               .chrome_path = "/usr/bin/chromium",
               .chrome_args = {"--no-sandbox"},
               .user_data_dir = "/tmp/chrome",
               .headless = true};
  c.secrets = {.filter_subprocess_env = true, .protect_sensitive_files = true};
  return c;
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text difference, not as an error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path is relative, so the test has to run from the directory that holds testdata.
void CheckGolden(const std::string& name, const std::string& text) {
  const std::string path = "testdata/render/" + name;
  // Only the presence of the variable counts, so even an empty value triggers a rewrite. The
  // temporary stream closes at the end of its statement, which puts the text on disk before
  // ReadFile opens the same path.
  if (std::getenv("TW_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, ReadFile(path)) << path;
  // An empty rendering is acceptable as long as the stored file is empty too; there is nothing to
  // parse.
  if (text.empty()) return;
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
}

TEST(RenderGoldenTest, DefaultsAndEveryKey) {
  tw::testing::TempHome home;  // a stable display path in the header
  const Config defaults = Default();
  const Config every = EveryKey();
  // The first pair spells out its type so that the list's element type can be deduced; the second
  // then converts to it. Pointers avoid copying the configs, which outlive the loop.
  for (const auto& [label, cfg] : {std::pair<const char*, const Config*>{"defaults", &defaults}, {"every", &every}}) {
    for (const char* scope : {"user", "project", "full"}) {
      CheckGolden(std::string(label) + "_" + scope + ".toml", RenderTOMLForScope(cfg, scope));
    }
    CheckGolden(std::string(label) + "_delta.toml", RenderTOMLProjectDelta(cfg));
  }
}

}  // namespace
}  // namespace tw::config
