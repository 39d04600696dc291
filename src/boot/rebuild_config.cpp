/*
 * Reduces a configuration to a keyed fingerprint and uses it to decide what a rebuild may keep of
 * the runtime it replaces. The settings are laid out as ordered JSON, dumped to text and put
 * through HMAC-SHA-256 with a key that lives as long as the process. The result is compared with
 * the fingerprint stored in the previous BuildResult, after the model, effort and preset have been
 * found equal. A fingerprint that cannot be computed is the empty string and counts as a
 * difference. The predicates at the end answer a narrower question: which assembled parts a reload
 * keeps.
 */
#include "boot/rebuild_config.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "boot/authentication.h"
#include "boot/plugin_specs.h"
#include "boot/reasoning_preflight.h"
#include "boot/rebuild_live_settings.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/model_runtime.h"
#include "config/network.h"
#include "config/pricing.h"
#include "extension/plan.h"

namespace tw::boot {

namespace {

using ordered = nlohmann::ordered_json;

// The process's fingerprint key: drawn once, never shown or stored.
const std::string& fingerprintKey() {
  // The initializer of a function static runs once even when several threads arrive together, so
  // they share one key. Fingerprints can therefore be compared within a process, not across a
  // restart.
  static const std::string key = [] {
    std::string k(32, '\0');
    size_t got = 0;
    // getrandom may hand over fewer bytes than asked for. If 20 of the 32 arrive, the next call
    // asks for 12 at offset 20.
    while (got < k.size()) {
      ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
      // A signal that interrupts the call is no failure; nothing was added, so the same request is
      // made again.
      if (n < 0 && errno == EINTR) continue;
      // Another error, or a return of zero, ends the process: carrying on would leave part of the
      // key undrawn, and a repeated zero would keep the loop from ending.
      if (n <= 0) {
        log::Error("boot: the configuration fingerprint key cannot be drawn", {});
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
    return k;
  }();
  return key;
}

// An unset value becomes null and not 0, so leaving a timeout out and setting it to 0 give
// different fingerprints.
ordered optionalInt(const std::optional<int64_t>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}
// Unset, false and true stay three different values in the text.
ordered optionalBool(const std::optional<bool>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

// std::map iterates by key and ordered_json keeps the order of insertion, so equal maps give equal
// text however they were filled.
ordered stringMap(const std::map<std::string, std::string>& m) {
  ordered out = ordered::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The text follows the iteration order of Map. A stable fingerprint needs a map sorted by key
// here; a hash map could print equal contents in two orders.
template <class Map>
ordered copyMap(const Map& m) {
  ordered out = ordered::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Zero stands for the default of 3 and must be tested first, as the clamp would turn it into 1.
// Other values are held to 1 through 5: -2 gives 1, 4 stays 4, 9 gives 5. Settings that lead to
// the same depth do not count as a change.
int64_t skillDepth(int64_t depth) {
  if (depth == 0) return 3;
  return std::clamp<int64_t>(depth, 1, 5);
}

// A language that normalizes to nothing is written as "auto", so it does not differ from one that
// normalizes to "auto".
std::string languageOrAuto(std::string_view v) {
  std::string n = config::NormalizeLanguage(v);
  return n.empty() ? std::string("auto") : n;
}

// What is written here decides which edits are noticed: changing a projected value changes the
// fingerprint, and changing one left out does not. A new setting that a runtime reads while it is
// built needs a key here. Key names and their order are part of the text too.
ordered projection(const config::Config& cfg, std::string_view root, std::string_view system_prompt,
                   std::string_view model_access) {
  ordered p = ordered::object();
  p["DefaultModel"] = cfg.default_model;
  // Model access arrives as a fingerprint computed by the caller; the Providers array below adds
  // the balance address, the key's variable name and the authentication state.
  p["ModelAccess"] = model_access;
  p["ResponseLanguage"] = languageOrAuto(cfg.language);
  p["DisplayCurrency"] = config::normalizeDisplayCurrency(cfg.billing.display_currency);
  p["SystemPrompt"] = system_prompt;
  const config::AgentConfig& a = cfg.agent;
  p["Agent"] = ordered{{"temperature", a.temperature},
                       {"guardian_temperature", a.guardian_temperature},
                       {"task_cost_budget", a.task_cost_budget},
                       {"task_time_budget_minutes", a.task_time_budget_minutes},
                       {"goal_token_budget", a.goal_token_budget},
                       {"output_style", a.output_style},
                       {"reasoning_language", languageOrAuto(a.reasoning_language)}};
  // An array keeps the order of cfg.providers, so reordering the providers counts as a change.
  ordered providers = ordered::array();
  for (const config::ProviderEntry& e : cfg.providers) {
    // The state is looked up for the entry's current model, such as "p/m". As it is part of the
    // text, a status that moves gives a new fingerprint even when the settings stay the same.
    const control::AuthenticationState auth = authenticationStateForModelEntry(&e, e.name + "/" + e.model);
    providers.push_back(ordered{{"BalanceURL", e.balance_url},
                                {"APIKeyEnv", e.api_key_env},
                                {"Authentication", ordered{{"status", auth.status},
                                                           {"providerName", auth.provider_name},
                                                           {"modelRef", auth.model_ref},
                                                           {"keyEnv", auth.key_env},
                                                           {"httpStatus", auth.http_status},
                                                           {"code", auth.code},
                                                           {"message", auth.message}}}});
  }
  p["Providers"] = std::move(providers);
  const config::ToolsConfig& t = cfg.tools;
  p["Tools"] = ordered{
      {"enabled", t.enabled},
      {"bash_timeout_seconds", optionalInt(t.bash_timeout_seconds)},
      {"mcp_startup_timeout_seconds", optionalInt(t.mcp_startup_timeout_seconds)},
      {"mcp_call_timeout_seconds", optionalInt(t.mcp_call_timeout_seconds)},
      {"max_server_message_bytes", optionalInt(t.max_server_message_bytes)},
      {"background_jobs", ordered{{"stalled_warning_seconds", optionalInt(t.background_jobs.stalled_warning_seconds)}}},
      {"search", ordered{{"engine", t.search.engine}, {"rg_path", t.search.rg_path}}},
      {"shell", ordered{{"prefer", t.shell.prefer}, {"path", t.shell.path}}}};
  p["Checkpoints"] =
      ordered{{"retain_turns", cfg.checkpoints.retain_turns}, {"blob_quota_bytes", cfg.checkpoints.blob_quota_bytes}};
  const config::PermissionsConfig& perm = cfg.permissions;
  p["Permissions"] = ordered{{"mode", perm.mode}, {"allow", perm.allow}, {"ask", perm.ask}, {"deny", perm.deny}};
  const std::vector<std::string> write_roots = cfg.WriteRootsForRoot(root);
  // The first write root is recorded as the workspace root, with an empty string when there is
  // none, since front() needs a non-empty vector.
  p["Sandbox"] = ordered{{"WorkspaceRoot", write_roots.empty() ? std::string() : write_roots.front()},
                         {"AllowWrite", cfg.AllowWriteRoots()},
                         {"ForbidRead", cfg.ForbidReadRootsForRoot(root)},
                         {"Bash", config::BashModeForGOOS(cfg, "darwin")},
                         {"Network", cfg.sandbox.network}};
  const netclient::ProxySpec proxy = config::NetworkProxySpec(cfg);
  // The proxy password enters the text as it is, so that changing it is noticed. The projected
  // text must therefore stay out of logs and messages.
  p["Proxy"] =
      ordered{{"mode", proxy.mode},         {"url", proxy.url},           {"no_proxy", proxy.no_proxy},
              {"type", proxy.type},         {"server", proxy.server},     {"port", proxy.port},
              {"username", proxy.username}, {"password", proxy.password}, {"direct_hosts", proxy.direct_hosts}};
  p["Environment"] = ordered{{"enabled", optionalBool(cfg.environment.enabled)},
                             {"offline", cfg.environment.offline},
                             {"tools", copyMap(cfg.environment.tools)}};
  ordered plugins = ordered::array();
  for (const config::PluginEntry& e : cfg.plugins) {
    plugins.push_back(ordered{{"name", e.name},
                              {"type", e.type},
                              {"command", e.command},
                              {"args", e.args},
                              {"env", copyMap(e.env)},
                              {"url", e.url},
                              {"headers", copyMap(e.headers)},
                              {"startup_timeout_seconds", e.startup_timeout_seconds},
                              {"call_timeout_seconds", e.call_timeout_seconds},
                              {"tool_timeout_seconds", copyMap(e.tool_timeout_seconds)},
                              {"concurrency", e.concurrency},
                              {"auto_start", optionalBool(e.auto_start)}});
  }
  p["Plugins"] = std::move(plugins);
  p["Skills"] = ordered{{"Paths", cfg.SkillCustomPaths()},
                        {"ExcludedPaths", cfg.SkillExcludedPaths()},
                        {"DisabledSkills", cfg.DisabledSkillNames()},
                        {"DisableImplicitInvocation", cfg.skills.disable_implicit_invocation},
                        {"MaxDepth", skillDepth(cfg.skills.max_depth)}};
  ordered servers = ordered::object();
  for (const auto& [name, s] : cfg.lsp.servers) {
    servers[name] = ordered{{"command", s.command},       {"args", s.args},
                            {"env", copyMap(s.env)},      {"language_id", s.language_id},
                            {"extensions", s.extensions}, {"install_hint", s.install_hint}};
  }
  p["LSP"] = ordered{{"enabled", cfg.lsp.enabled},
                     {"request_timeout_seconds", optionalInt(cfg.lsp.request_timeout_seconds)},
                     {"servers", std::move(servers)}};
  const config::BrowserConfig& b = cfg.browser;
  p["Browser"] = ordered{{"enabled", b.enabled},
                         {"endpoint", b.endpoint},
                         {"allow_remote_endpoint", b.allow_remote_endpoint},
                         {"chrome_path", b.chrome_path},
                         {"chrome_args", b.chrome_args},
                         {"user_data_dir", b.user_data_dir},
                         {"headless", b.headless}};
  p["Secrets"] = ordered{{"filter_subprocess_env", cfg.secrets.filter_subprocess_env},
                         {"protect_sensitive_files", cfg.secrets.protect_sensitive_files}};
  p["CredentialEnvNames"] = config::CredentialEnvNames(cfg);
  p["PluginOwners"] = stringMap(pluginPackageOwners(&cfg));
  // The owner maps are optional: a null and an empty one both leave the key out and so give the
  // same text.
  if (auto skills = cfg.PluginPackageSkillOwners(); skills && !skills->empty()) p["SkillOwners"] = copyMap(*skills);
  if (auto agents = cfg.PluginPackageAgentOwners(); agents && !agents->empty()) p["AgentOwners"] = copyMap(*agents);
  return p;
}

}  // namespace

std::string projectRuntimeConfig(const config::Config& cfg, std::string_view root, std::string_view system_prompt,
                                 std::string_view model_access) {
  // An indent of -1 prints everything on one line. The replace handler swaps invalid UTF-8 for the
  // replacement character, where the default handler would throw, for example on a path with stray
  // bytes.
  return projection(cfg, root, system_prompt, model_access)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns the empty string without a configuration, when the system prompt does not resolve, or
// when model access has no fingerprint. Callers must read that as unknown and not as a value to
// match.
std::string runtimeConfigFingerprint(const config::Config* cfg, const std::vector<std::string>& roots) {
  if (!cfg) return "";
  // The first root alone is used; an empty list means the current directory.
  const std::string root = roots.empty() ? std::string(".") : roots.front();
  Result<std::string> prompt = cfg->ResolveSystemPromptForRoot(root);
  if (!prompt.ok()) return "";
  const std::string access = config::ModelRuntimeFingerprint(*cfg, "");
  if (access.empty()) return "";
  return HexEncode(HmacSha256(fingerprintKey(), projectRuntimeConfig(*cfg, root, *prompt, access)));
}

// A configuration that fails to load or validate is returned as an error. Otherwise the result
// carries the verdict and, once it has been resolved, the configuration itself.
Result<reusableConfiguration> reusableRuntimeConfiguration(const BuildResult* previous, const Options& o) {
  reusableConfiguration out;
  // Without a previous fingerprint or live settings there is nothing to reuse, so the
  // configuration is not resolved and out.config stays unset.
  if (!previous || previous->config_fingerprint.empty() || !previous->live_settings) return out;
  TW_ASSIGN_OR_RETURN(buildSelection selected, resolveBuildSelection(o.workspace_root, o));
  // Stored before the comparisons, so that a caller who has to rebuild still receives the resolved
  // configuration.
  out.config = selected.config;
  auto [selection, err] =
      runtimeSelectionForConfig(previous, *selected.config, selected.options.workspace_root, selected.options);
  // A selection that cannot be named is not reported from here; it ends the comparison like a
  // different model, effort or preset.
  if (err || !(selection == previous->selection)) return out;
  // The root comes from the resolved options, the same one the selection above was worked out for.
  const std::string fp = runtimeConfigFingerprint(selected.config.get(), {selected.options.workspace_root});
  out.reusable = !fp.empty() && fp == previous->config_fingerprint;
  return out;
}

// Without a plan nothing shows that the prefix stays the same, so null answers false.
bool shouldReuseSnapshot(const extension::RuntimePlan* plan) {
  return plan != nullptr && !plan->MayChangePrefix();
}

// The comparison relies on the order of SubgraphKind: kinds up to and including kMCP keep the
// assembly and later ones do not. Where a new kind is inserted decides its answer here.
bool reusesAssembly(const Options::RuntimeReload& reload) {
  return reload.reuse_assembly && reload.previous_plan && reload.previous_plan->kind <= extension::SubgraphKind::kMCP;
}

bool reusesSkills(const Options::RuntimeReload& reload, bool implicit_skill_invocation) {
  // reusesAssembly must come first: it proves reuse_assembly is set before it is dereferenced. A
  // changed invocation flag then drops the skills while the rest of the assembly can still be
  // kept.
  return reusesAssembly(reload) && reload.reuse_assembly->implicit_skill_invocation == implicit_skill_invocation;
}

}  // namespace tw::boot
