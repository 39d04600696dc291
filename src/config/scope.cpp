// What a project may not change: the settings held after the user layer
// are put back after the project layer, and a provider that only the
// project declares is held back until its endpoint is approved. The
// approval of project endpoints and programs, the reading of `.mcp.json`
// and the installed plug-in packages belong to the project-trust code;
// until it lands no endpoint is approved and those layers add nothing.

#include <tuple>

#include "base/strings.h"
#include "config/internal.h"

namespace tw::config {
namespace {

// Field-by-field equality of what a file can say about a provider.
bool SameFileFields(const ProviderEntry& a, const ProviderEntry& b) {
  auto fields = [](const ProviderEntry& p) {
    return std::tie(p.display_name, p.name, p.kind, p.base_url, p.request_url, p.models, p.models_url, p.default_model,
                    p.api_key_env, p.preset_id, p.preset_version, p.headers, p.extra_body, p.auth_header,
                    p.responses_mode, p.balance_url, p.context_window, p.max_output_tokens, p.prices,
                    p.billing_currency, p.billing_mode, p.thinking, p.effort, p.vision_detail, p.web_search,
                    p.reasoning_protocol, p.supported_efforts, p.default_effort, p.no_proxy);
  };
  if (fields(a) != fields(b) || a.model_overrides.size() != b.model_overrides.size()) return false;
  for (auto ia = a.model_overrides.begin(), ib = b.model_overrides.begin(); ia != a.model_overrides.end(); ++ia, ++ib) {
    const ProviderModelOverride& x = ia->second;
    const ProviderModelOverride& y = ib->second;
    if (ia->first != ib->first ||
        std::tie(x.display_name, x.reasoning_protocol, x.supported_efforts, x.default_effort, x.vision, x.web_search,
                 x.context_window, x.max_output_tokens) !=
            std::tie(y.display_name, y.reasoning_protocol, y.supported_efforts, y.default_effort, y.vision,
                     y.web_search, y.context_window, y.max_output_tokens)) {
      return false;
    }
  }
  return true;
}

// Puts back a model reference that now points only at a held-back provider.
void RestoreReference(const Config& cfg, const Config& held_back, const std::string& held, std::string& current) {
  if (current == held || TrimSpace(current).empty()) return;
  if (cfg.ResolveModel(current) || !held_back.ResolveModel(current)) return;
  current = held;
}

}  // namespace

HeldScope holdUserScope(const Config& cfg) {
  HeldScope h;
  h.sandbox = cfg.sandbox;
  h.permissions = cfg.permissions;
  h.default_tool_approval_mode = cfg.desktop.default_tool_approval_mode;
  h.shell = cfg.tools.shell;
  h.rg_path = cfg.tools.search.rg_path;
  h.lsp_servers = cfg.lsp.servers;
  h.browser = cfg.browser;
  h.network = cfg.network;
  h.desktop_language = cfg.desktop.language;
  h.display_currency = cfg.billing.display_currency;
  h.providers = cfg.providers;
  h.default_model = cfg.default_model;
  h.agent = cfg.agent;
  return h;
}

void narrow(const HeldScope& held, Config& cfg, std::string_view root) {
  (void)root;
  cfg.sandbox = held.sandbox;
  cfg.permissions = held.permissions;
  cfg.desktop.default_tool_approval_mode = held.default_tool_approval_mode;
  cfg.tools.shell = held.shell;
  cfg.tools.search.rg_path = held.rg_path;
  cfg.lsp.servers = held.lsp_servers;
  cfg.browser = held.browser;
  cfg.network = held.network;
  cfg.desktop.language = held.desktop_language;
  cfg.billing.display_currency = held.display_currency;

  // The endpoint gate: a provider that the project declared is kept only
  // when it equals one of the user's entries; no other is approved yet.
  std::vector<ProviderEntry> kept;
  Config held_back;
  bool kept_user = false;
  for (ProviderEntry& p : cfg.providers) {
    const std::string name(TrimSpace(p.name));
    auto src = cfg.provider_sources.find(name);
    bool trusted = src == cfg.provider_sources.end() || src->second == "user";
    for (const ProviderEntry& u : held.providers) trusted = trusted || SameFileFields(p, u);
    if (trusted) {
      kept_user = kept_user || (src != cfg.provider_sources.end() && src->second == "user");
      kept.push_back(std::move(p));
      continue;
    }
    cfg.project_scope.pending.push_back("providers." + name);
    cfg.provider_sources.erase(name);
    held_back.providers.push_back(std::move(p));
  }
  if (held_back.providers.empty()) {
    cfg.providers = std::move(kept);
    return;
  }
  cfg.providers = kept_user ? std::move(kept) : held.providers;
  RestoreReference(cfg, held_back, held.default_model, cfg.default_model);
  RestoreReference(cfg, held_back, held.agent.planner_model, cfg.agent.planner_model);
  RestoreReference(cfg, held_back, held.agent.web_search_model, cfg.agent.web_search_model);
  RestoreReference(cfg, held_back, held.agent.vision_model, cfg.agent.vision_model);
  RestoreReference(cfg, held_back, held.agent.guardian_model, cfg.agent.guardian_model);
  RestoreReference(cfg, held_back, held.agent.subagent_model, cfg.agent.subagent_model);
  for (auto it = cfg.agent.subagent_models.begin(); it != cfg.agent.subagent_models.end();) {
    auto h = held.agent.subagent_models.find(it->first);
    const bool differs = h == held.agent.subagent_models.end() || h->second != it->second;
    if (differs && !cfg.ResolveModel(it->second) && held_back.ResolveModel(it->second)) {
      if (h == held.agent.subagent_models.end()) {
        it = cfg.agent.subagent_models.erase(it);
        continue;
      }
      it->second = h->second;
    }
    ++it;
  }
}

Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path) {
  (void)path;
  return std::vector<PluginEntry>{};
}

void mergeMCPJSON(Config& cfg, std::vector<PluginEntry> entries) {
  for (PluginEntry& e : entries) {
    bool replaced = false;
    for (PluginEntry& p : cfg.plugins) {
      if (p.name != e.name) continue;
      if (p.source != kSourceProjectConfig && p.source != kSourceProjectMCPJSON) p = e;
      replaced = true;
      break;
    }
    if (!replaced) cfg.plugins.push_back(std::move(e));
  }
}

std::vector<std::string> mergeInstalledPluginPackages(Config& cfg, std::string_view root) {
  (void)cfg;
  (void)root;
  return {};
}

}  // namespace tw::config
