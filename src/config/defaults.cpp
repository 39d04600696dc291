/*
 * Builds the starting Config in code, with no file or environment access. Default fills the
 * settings whose built-in value differs from what the structs start with and adds two providers
 * made by one shared helper. Documents can then be decoded over the record: keys they leave out
 * keep these values.
 */
#include "base/strings.h"
#include "config/config.h"

namespace tw::config {

const std::string_view kBuiltinSystemPrompt =
    "You are Tarnwick, a coding agent.\n"
    "Use the available tools when they help you complete the user's request.\n"
    "Keep changes focused and responses concise.";

const std::string_view kOfficialDeepSeekHost = "api.deepseek.com";
const std::string_view kOfficialDeepSeekBaseURL = "https://api.deepseek.com";

namespace {

// Holds what both built-in providers share; only name, model and price vary. The key is given as
// the name of an environment variable, not as a value.
ProviderEntry BuiltinDeepSeek(std::string_view name, std::string_view model, provider::Pricing price) {
  ProviderEntry p;
  p.name = std::string(name);
  p.model = std::string(model);
  p.models = {std::string(model)};
  p.kind = "openai";
  p.base_url = std::string(kOfficialDeepSeekBaseURL);
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = std::string(kOfficialDeepSeekBaseURL) + "/user/balance";
  p.context_window = 1000000;
  p.billing_currency = "USD";
  p.billing_mode = "payg";
  p.thinking = "enabled";
  p.default_effort = "high";
  p.web_search = true;
  p.supported_efforts = {"disabled", "low", "high", "max"};
  // price and the prices entry are separate copies, so a later change to one does not reach the
  // other.
  p.price = std::make_shared<provider::Pricing>(price);
  p.prices[std::string(model)] = price;
  return p;
}

}  // namespace

Config Default() {
  Config c;
  c.config_version = kCurrentConfigVersion;
  // Must match a provider added at the end of this function.
  c.default_model = "deepseek-flash";
  c.ui.theme = "auto";
  c.ui.show_turn_usage = true;
  c.desktop.default_tool_approval_mode = "workspace-write";
  c.desktop.conversation_width = "standard";
  c.notifications.turn_done = true;
  c.notifications.approval_request = true;
  c.notifications.ask_request = true;
  c.agent.system_prompt = std::string(kBuiltinSystemPrompt);
  c.agent.compact_ratio = 0.8;
  c.agent.max_subagent_depth = 2;
  // A goal left to itself ends: a run stops it there, the chat asks first.
  c.agent.goal_token_budget = 5000000;
  c.agent.max_goal_rounds = 50;
  c.agent.max_subagent_concurrency = 6;
  c.agent.max_parallel_writers = 3;
  c.permissions.mode = "ask";
  c.sandbox.network = true;
  c.lsp.enabled = true;
  c.network.proxy_mode = "auto";
  // A document that defines providers replaces both entries when decoded over this record.
  c.providers.push_back(BuiltinDeepSeek("deepseek-flash", "deepseek-flash", {0.006, 0.3, 1.2, "$"}));
  c.providers.push_back(BuiltinDeepSeek("deepseek-pro", "deepseek-v4-pro", {0.044, 1.32, 3.96, "$"}));
  return c;
}

// Text that is empty after trimming is dropped, so load_warnings gets no blank entries from here.
void Config::addLoadWarning(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty()) load_warnings.emplace_back(t);
}

}  // namespace tw::config
