/*
 * Defines the data passed between gathering and output: Collect fills a Report by value, and
 * RenderText or the JSON records turn it into text or keyed fields. Each section is a plain struct
 * with defaults, so a part that could not be gathered still has a defined value. The structs do no
 * masking themselves; whoever fills them must store values that are already shortened.
 */
#pragma once

// A snapshot of one installation as seen from the current directory, safe
// to paste into a bug report: no key values (only "present"/"missing"),
// URLs reduced to host and port, proxies without passwords, the home
// directory written as "~", warnings through credential masking.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace tw::doctor {

// Both paths are stored after redactHome. A blank SourcePath is rendered as "not found - using
// defaults".
struct ConfigReport {
  std::string SourcePath, UserPath, DefaultModel;
};
// APIKeyEnv is the name of the environment variable, not its content. KeyPresent is true as well
// when the provider needs no key.
struct ProviderReport {
  std::string Name, Kind, BaseURLHost, Model;
  std::vector<std::string> Models;
  std::string APIKeyEnv;
  bool KeyPresent = false, IsDefault = false;
  int64_t ContextWindow = 0;
};
// Target is either a host with optional port or the command's base name. AutoStart defaults to
// true, the same value Collect uses when the entry leaves it open.
struct PluginReport {
  std::string Name, Transport;
  bool AutoStart = true;
  std::string Target;
};
// Servers is the number of entries in the configuration, not of running servers.
struct LSPReport {
  bool Enabled = false;
  int64_t Servers = 0;
};
// Error does not void the numbers: Count and Bytes then cover what could be read. Bytes sums
// regular files only.
struct SessionsReport {
  std::string Dir;
  int64_t Count = 0, Bytes = 0;
  std::string Error;
};
// Bash is the effective mode, which can differ from the configured one; BashConfigIgnored marks
// that "enforce" was requested but became "off". Available is separate, so "enforce" with
// Available false is a possible state.
struct SandboxReport {
  std::string Bash;
  bool Network = false;
  std::vector<std::string> WriteRoots;
  bool Available = false;
  std::string Shell;
  bool BashConfigIgnored = false;
};
struct NetworkReport {
  std::string ProxyMode, Proxy;
  // Tells only whether an exclusion list is set; the listed hosts are not carried.
  bool NoProxy = false;
};
// Rules are reported as counts, so their text stays out of the report.
struct PermissionReport {
  std::string Mode;
  int64_t AllowRules = 0, AskRules = 0, DenyRules = 0;
};
struct Report {
  std::string Version, OS, Arch, CWD;
  ConfigReport Config;
  std::vector<ProviderReport> Providers;
  std::vector<PluginReport> Plugins;
  LSPReport LSP;
  SessionsReport Sessions;
  SandboxReport Sandbox;
  NetworkReport Network;
  PermissionReport Permission;
  std::vector<std::string> Warnings;
};

// The quoted names are the external JSON keys; renaming a member is harmless to readers of the
// output as long as its key stays the same.
TW_JSON_RECORD(ConfigReport, TW_JSON_FIELD(SourcePath, "source_path", json::OmitEmpty),
               TW_JSON_FIELD(UserPath, "user_path", json::OmitEmpty), TW_JSON_FIELD(DefaultModel, "default_model"));
TW_JSON_RECORD(ProviderReport, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(BaseURLHost, "base_url_host", json::OmitEmpty),
               TW_JSON_FIELD(Model, "model", json::OmitEmpty), TW_JSON_FIELD(Models, "models", json::OmitEmpty),
               TW_JSON_FIELD(APIKeyEnv, "api_key_env", json::OmitEmpty), TW_JSON_FIELD(KeyPresent, "key_present"),
               TW_JSON_FIELD(IsDefault, "is_default"), TW_JSON_FIELD(ContextWindow, "context_window", json::OmitEmpty));
TW_JSON_RECORD(PluginReport, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Transport, "transport"),
               TW_JSON_FIELD(AutoStart, "auto_start"), TW_JSON_FIELD(Target, "target", json::OmitEmpty));
TW_JSON_RECORD(LSPReport, TW_JSON_FIELD(Enabled, "enabled"), TW_JSON_FIELD(Servers, "servers"));
TW_JSON_RECORD(SessionsReport, TW_JSON_FIELD(Dir, "dir", json::OmitEmpty), TW_JSON_FIELD(Count, "count"),
               TW_JSON_FIELD(Bytes, "bytes"), TW_JSON_FIELD(Error, "error", json::OmitEmpty));
TW_JSON_RECORD(SandboxReport, TW_JSON_FIELD(Bash, "bash"), TW_JSON_FIELD(Network, "network"),
               TW_JSON_FIELD(WriteRoots, "write_roots", json::OmitEmpty), TW_JSON_FIELD(Available, "available"),
               TW_JSON_FIELD(Shell, "shell", json::OmitEmpty),
               TW_JSON_FIELD(BashConfigIgnored, "bash_config_ignored", json::OmitEmpty));
TW_JSON_RECORD(NetworkReport, TW_JSON_FIELD(ProxyMode, "proxy_mode"), TW_JSON_FIELD(Proxy, "proxy"),
               TW_JSON_FIELD(NoProxy, "no_proxy"));
TW_JSON_RECORD(PermissionReport, TW_JSON_FIELD(Mode, "mode"), TW_JSON_FIELD(AllowRules, "allow_rules"),
               TW_JSON_FIELD(AskRules, "ask_rules"), TW_JSON_FIELD(DenyRules, "deny_rules"));
TW_JSON_RECORD(Report, TW_JSON_FIELD(Version, "version"), TW_JSON_FIELD(OS, "os"), TW_JSON_FIELD(Arch, "arch"),
               TW_JSON_FIELD(CWD, "cwd", json::OmitEmpty), TW_JSON_FIELD(Config, "config"),
               TW_JSON_FIELD(Providers, "providers"), TW_JSON_FIELD(Plugins, "plugins", json::OmitEmpty),
               TW_JSON_FIELD(LSP, "lsp"), TW_JSON_FIELD(Sessions, "sessions"), TW_JSON_FIELD(Sandbox, "sandbox"),
               TW_JSON_FIELD(Network, "network"), TW_JSON_FIELD(Permission, "permission"),
               TW_JSON_FIELD(Warnings, "warnings", json::OmitEmpty));

// Builds the report; never fails. cfg null: the layered configuration of
// the current directory is loaded (its failure becomes the first warning
// and the defaults stand in).
Report Collect(const std::string& version, const config::Config* cfg);
// The text form for people.
std::string RenderText(const Report& r);

// Internal steps, exposed for tests.
std::string redactHome(std::string_view path);
std::vector<std::string> redactHomeAll(const std::vector<std::string>& paths);
std::string hostOnly(std::string_view raw_url);
std::string pluginTarget(const config::PluginEntry& entry);
std::vector<std::string> configWarnings(const config::Config& cfg, std::string_view source_path);
// Dir in the result is the real path; pass it through redactHome before showing it.
SessionsReport collectSessions(std::string_view root);
std::string workspaceSessionStoreDir(std::string_view cwd);
std::string homeIsolationWarning();
// False also covers text that is not valid TOML.
bool tomlHasSandboxTable(std::string_view text);

}  // namespace tw::doctor
