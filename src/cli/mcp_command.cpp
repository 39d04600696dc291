// `tarnwick mcp`: dispatch, the usage text and the verbs that manage the
// user's MCP servers from a shell.

#include "cli/mcp_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/strings.h"
#include "boot/plugin_specs.h"
#include "cli/chat/mcp_add.h"
#include "cli/mcp_auth.h"
#include "cli/mcp_registry.h"
#include "config/activation.h"
#include "config/config.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "instruction/instruction.h"
#include "mcpdiag/clear_auth.h"
#include "plugin/launch_approval.h"
#include "plugin/oauth_authorize.h"
#include "plugin/spec.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

// Printed by mcpCommand for help, for no words at all and after an unknown verb. Nothing ties this
// text to the dispatch, so a new or renamed verb has to be changed in both places. The aliases ls,
// rm, search and authorize are accepted there without being listed here.
constexpr std::string_view kUsage =
    "Manage MCP servers (global installs use config.toml; project entries stay in project config).\n"
    "\n"
    "Usage:\n"
    "  tarnwick mcp list\n"
    "  tarnwick mcp get <name>\n"
    "  tarnwick mcp install <registry-name> [--as <name>]\n"
    "  tarnwick mcp add -- <command> [args...]            stdio argv (no shell)\n"
    "  tarnwick mcp add <name> [--env K=V] -- <command> [args...]\n"
    "  tarnwick mcp add <name> <command> [args...]        legacy stdio form\n"
    "  tarnwick mcp add https://mcp.example.com/mcp       remote HTTP\n"
    "  tarnwick mcp add <name> --http <url> [--header K=V]\n"
    "  tarnwick mcp add <name> --sse  <url>\n"
    "  tarnwick mcp enable <name>\n"
    "  tarnwick mcp disable <name>\n"
    "  tarnwick mcp retry <name>\n"
    "  tarnwick mcp auth <name>                          remote OAuth (opens browser)\n"
    "  tarnwick mcp update <name>\n"
    "  tarnwick mcp browse [query] [--limit N] [--json]\n"
    "  tarnwick mcp import\n"
    "  tarnwick mcp remove <name>\n"
    "\n"
    "Flags for add:\n"
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)\n"
    "  --env K=V                    set an environment variable (repeatable, stdio)\n"
    "  --header K=V                 set an HTTP header (repeatable, remote)\n"
    "\n"
    "Examples:\n"
    "  tarnwick mcp add fs npx -y @modelcontextprotocol/server-filesystem .\n"
    "  tarnwick mcp add stripe --http https://mcp.stripe.com --header \"Authorization=Bearer $STRIPE_KEY\"\n"
    "\n"
    "CLI config changes take effect on the next session. Inside a running chat, use\n"
    "/mcp add to save and connect a server immediately. Installing a server is also\n"
    "its launch authorization; there is no separate trust step. Remote OAuth, when\n"
    "requested by the server, is completed with tarnwick mcp auth <name> and stored\n"
    "in Tarnwick-private MCP state.\n"
    "\n"
    "Servers declared by a project's tarnwick.toml or .mcp.json start nothing until\n"
    "you approve them: review one with tarnwick mcp get <name>, then approve it with\n"
    "tarnwick mcp enable <name>, tarnwick trust, or /mcp in the chat. The approval\n"
    "covers what runs (command, arguments, working directory, environment names and\n"
    "the program's content); after a change the server waits for approval again.\n"
    "Project entries override same-name global entries; within a project,\n"
    "tarnwick.toml overrides .mcp.json. Writer or destructive annotations never\n"
    "trigger per-call approval. Explicit deny rules still win; Plan Mode and strict\n"
    "read-only subagents may filter which tools are available.\n";

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}
void line(std::FILE* f, std::string_view text) {
  put(f, text);
  put(f, "\n");
}

// Outside text (a project's names, commands, arguments, paths and the errors
// that quote them) as one line in which nothing can drive the terminal: what
// the user reviews here is what runs.
std::string shown(std::string_view text) {
  return termtext::VisibleLine(text);
}

// An entry without a type is a stdio server; printMCPEntry relies on this word to choose between
// command and URL.
std::string typeWord(const config::PluginEntry& e) {
  return e.type.empty() ? std::string("stdio") : e.type;
}

std::string decisionWord(config::MCPDecision d) {
  switch (d) {
    case config::MCPDecision::kEnabled:
      return "enabled";
    case config::MCPDecision::kAwaitingUserDecision:
      return "awaiting_user_decision";
    case config::MCPDecision::kChangedSinceEnabled:
      return "changed_since_enabled";
    case config::MCPDecision::kDisabled:
      // Leaves the switch for the return below, which also serves a value outside the enumerators;
      // without a default label a compiler can still warn about a new decision that has no word
      // here.
      break;
  }
  return "disabled";
}

std::string currentDirectory() {
  // A path that does not fit in 4096 bytes with its closing zero makes getcwd fail, and the
  // function then returns an empty string that callers have to handle; on success the unused tail
  // is cut off.
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Compares the name exactly and returns the first match, or null. The pointer leads into
// cfg.plugins, so it is good only while the caller keeps that configuration alive and unchanged.
const config::PluginEntry* findEntry(const config::Config& cfg, std::string_view name) {
  for (const config::PluginEntry& e : cfg.plugins) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The layered configuration of the workspace root with credentials.
Result<std::unique_ptr<config::Config>> loadRoot(const std::string& root) {
  return config::LoadForRoot(root);
}

int mcpList(std::FILE* out, std::FILE* err) {
  const std::string root = mcpCLIWorkspaceRoot();
  Result<std::unique_ptr<config::Config>> cfg = loadRoot(root);
  if (!cfg.ok()) {
    line(err, shown(cfg.error().Message()));
    return 1;
  }
  if ((*cfg)->plugins.empty()) {
    line(out, "no MCP servers configured");
    return 0;
  }
  std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  bool review = false;
  std::string text;
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    const config::MCPDecision d = config::Decision(store.get(), root, e).first;
    review = review || config::AwaitsUser(d);
    std::string name = shown(e.name);
    // Padding is measured after shown() has made the name printable, since that is the text on
    // screen: "fs" gets 14 spaces, and a name of 16 bytes or more gets none.
    if (name.size() < 16) name.append(16 - name.size(), ' ');
    text += name + " (" + shown(typeWord(e)) + ") [" + decisionWord(d) + "]  " + shown(config::MCPLaunchLine(e)) + "\n";
  }
  if (review) {
    text +=
        "project-declared servers stay off until you review them (`tarnwick mcp get <name>`) and run `tarnwick mcp "
        "enable <name>`\n";
  }
  put(out, text);
  return 0;
}

int mcpGetCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    line(err, "usage: tarnwick mcp get <name>");
    return 2;
  }
  const std::string& name = words[0];
  Result<std::unique_ptr<config::Config>> cfg = loadRoot(mcpCLIWorkspaceRoot());
  if (!cfg.ok()) {
    line(err, shown(cfg.error().Message()));
    return 1;
  }
  const config::PluginEntry* e = findEntry(**cfg, name);
  if (!e) {
    put(err, Sprintf("no MCP server named %q in config\n", name));
    return 1;
  }
  printMCPEntry(out, *e);
  return 0;
}

// Parses, checks the name, probes and only then saves, so a failure at an earlier step does not
// reach persistCLIInstalledMCP. Words that do not parse count as wrong usage and give 2; later
// failures give 1.
int mcpAddCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  Result<config::PluginEntry> parsed = chat::parseMCPAdd(words);
  if (!parsed.ok()) {
    line(err, shown(parsed.error().Message()));
    return 2;
  }
  config::PluginEntry entry = std::move(*parsed);
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    line(err, shown(cfg.error().Message()));
    return 1;
  }
  // Checked before the probe so that a taken name does not get as far as connecting to the server.
  if (findEntry(**cfg, entry.name)) {
    put(err, Sprintf("MCP server %q is already configured; remove it first or choose another name\n", entry.name));
    return 1;
  }
  auto [result, probe_err] = probeMCPReadiness(entry);
  // A server that still needs an action from the user is saved even if the probe reports an error:
  // mcpAuthCLI finds its server by name in the configuration and could not sign in to one that was
  // dropped.
  const bool needs_auth = result.State == "action_required";
  if (probe_err && !needs_auth) {
    put(err, Sprintf("MCP server %q was not added: %s\n", entry.name, shown(result.Message)));
    return 1;
  }
  if (Error e = persistCLIInstalledMCP(mcpCLIWorkspaceRoot(), entry)) {
    line(err, shown(e.Message()));
    return 1;
  }
  if (needs_auth && result.Action == "authenticate") {
    put(out, Sprintf("added MCP server %q — authentication required; sign in with `tarnwick mcp auth %s`\n", entry.name,
                     shown(entry.name)));
  } else if (needs_auth) {
    put(out, Sprintf("added MCP server %q — authentication required; finish authentication and retry\n", entry.name));
  } else {
    put(out, Sprintf("added MCP server %q — ready with %d tools\n", entry.name, result.ToolCount));
  }
  return 0;
}

int mcpRemoveCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    line(err, "usage: tarnwick mcp remove <name>");
    return 2;
  }
  const std::string& name = words[0];
  const std::string root = mcpCLIWorkspaceRoot();
  // The configuration entry goes first, because reconcileRemovedMCPOAuth reloads the configuration
  // to see what still bears the name. The removed entry is handed back so that its stored decision
  // can be cleared.
  config::PluginRemoval removal = config::RemovePluginFromEffectiveSourceForRoot(root, name);
  if (removal.err) {
    line(err, shown(removal.err.Message()));
    return 1;
  }
  if (!removal.removed) {
    put(err, Sprintf("no MCP server named %q in config\n", name));
    return 1;
  }
  // Clearing the decision is best effort: with no store, or when the clearing fails, the removal
  // still counts.
  if (std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore()) {
    (void)store->ClearServer(root, removal.entry);
  }
  // The entry is already gone when this fails, so the message reports the removal as done although
  // the status is 1.
  if (Error e = reconcileRemovedMCPOAuth(root, name)) {
    put(err, Sprintf("removed MCP server %q, but failed to reconcile OAuth state: %s\n", name, shown(e.Message())));
    return 1;
  }
  put(out, Sprintf("removed MCP server %q\n", name));
  return 0;
}

// Shared by enable, disable and retry. The name has to be in the workspace's loaded configuration
// even for disable, since the store is given the whole entry and not the bare name.
int mcpEnableCLI(const std::vector<std::string>& words, bool enable, std::FILE* out, std::FILE* err) {
  const std::string verb = enable ? "enable" : "disable";
  if (words.empty()) {
    put(err, Sprintf("usage: tarnwick mcp %s <name>\n", verb));
    return 2;
  }
  const std::string name(TrimSpace(words[0]));
  const std::string root = mcpCLIWorkspaceRoot();
  Result<std::unique_ptr<config::Config>> cfg = loadRoot(root);
  if (!cfg.ok()) {
    line(err, shown(cfg.error().Message()));
    return 1;
  }
  const config::PluginEntry* e = findEntry(**cfg, name);
  if (!e) {
    put(err, Sprintf("no MCP server named %q in config\n", name));
    return 1;
  }
  const bool project = config::ActivationIdentity(root, *e).scope == config::kScopeWorkspace;
  // Enabling a project entry goes through approval; the other three cases, among them disabling a
  // project entry, set the stored switch in the else branch.
  if (enable && project) {
    // What the user approves here is what a run starts: its launch as well
    // as its declaration.
    if (Error ae = boot::ApproveProjectMCPServer(Background(), root, *e)) {
      put(err, Sprintf("MCP server %q was not enabled: %s\n", name, shown(ae.Message())));
      return 1;
    }
  } else if (Error se = config::DefaultMCPActivationStore()->SetServerEnabled(root, enable, *e)) {
    line(err, shown(se.Message()));
    return 1;
  }
  if (!enable) {
    put(out, Sprintf("disabled MCP server %q — tools removed from the catalog; authorization retained\n", name));
    return 0;
  }
  std::string text = Sprintf("enabled MCP server %q — tools restore from cache; process starts on first call\n", name);
  if (project) {
    text += Sprintf("approved for %s: %s (a later change to this declaration needs approval again)\n", shown(root),
                    shown(config::MCPLaunchLine(*e)));
  }
  put(out, text);
  return 0;
}

// Probes the entry as it is configured and does not save it again. Unlike mcpAddCLI it treats each
// probe error as a failure, including one that only asks for a sign-in.
int mcpUpdateCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    line(err, "usage: tarnwick mcp update <name>");
    return 2;
  }
  const std::string name(TrimSpace(words[0]));
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    line(err, shown(cfg.error().Message()));
    return 1;
  }
  const config::PluginEntry* e = findEntry(**cfg, name);
  if (!e) {
    put(err, Sprintf("no MCP server named %q in config\n", name));
    return 1;
  }
  auto [result, probe_err] = probeMCPReadiness(*e);
  if (probe_err) {
    put(err, Sprintf("MCP update for %q was not applied: %s\n", name, shown(result.Message)));
    return 1;
  }
  put(out, Sprintf("updated MCP server %q — candidate handshake passed with %d tools; cached schema switched "
                   "atomically\n",
                   name, result.ToolCount));
  return 0;
}

int mcpImportCLI(std::FILE* out, std::FILE* err) {
  Result<config::MCPImportCounts> counts = config::ImportCCSwitchMCP();
  if (!counts.ok()) {
    line(err, shown(counts.error().Message()));
    return 1;
  }
  put(out, Sprintf("imported %d MCP servers from cc-switch (%d added, %d updated) — servers load on the next session\n",
                   counts->given, counts->added, counts->updated));
  return 0;
}

}  // namespace

// The add and update commands call the probe through this variable, so assigning another function
// replaces it for both, for instance to run them without contacting a server.
MCPReadinessProbe probeMCPReadiness = defaultProbeMCPReadiness;

const std::string& mcpUsageText() {
  static const std::string kText(kUsage);
  return kText;
}

// Stored decisions and OAuth state are looked up with this root, so taking the nearest git root
// lets a command run in /w/app/src reach what was recorded for /w/app. Outside a repository it is
// the current directory, and "." when even that cannot be read; the result is never blank.
std::string mcpCLIWorkspaceRoot() {
  const std::string cwd = currentDirectory();
  std::string root = cwd.empty() ? std::string() : instruction::internal::nearestGitRoot(cwd);
  if (root.empty()) root = cwd;
  if (TrimSpace(root).empty()) return ".";
  return root;
}

// Either a telling key or a telling value is enough, and the whole value is replaced, so no part
// of it is left in the output.
std::string RedactMCPConfigValue(std::string_view key, std::string_view value) {
  if (config::looksSensitiveMCPKey(key) || config::looksSensitiveMCPValue(value)) return "<redacted>";
  return std::string(value);
}

void printMCPEntry(std::FILE* out, const config::PluginEntry& e) {
  const std::string type = typeWord(e);
  std::string text = "name: " + shown(e.name) + "\ntype: " + shown(type) + "\n";
  auto pairs = [&](std::string_view title, const config::StringMap& m) {
    if (m.empty()) return;
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    text += std::string(title) + "\n";
    // The lookup and the redaction test use the raw key; shown() is applied only to what is
    // printed, since a key it altered would not be found by at().
    for (const std::string& k : keys) text += "  " + shown(k) + "=" + shown(RedactMCPConfigValue(k, m.at(k))) + "\n";
  };
  if (type == "stdio") {
    text += "command: " + shown(e.command) + "\n";
    std::vector<std::string> args;
    for (const std::string& a : e.args) args.push_back(shown(a));
    // One argument per line, continued under the first: the six spaces match the width of "args:
    // ". An argument that contains spaces thus stays apart from its neighbours.
    if (!args.empty()) text += "args: " + Join(args, "\n      ") + "\n";
    pairs("env:", e.env);
  } else {
    text += "url: " + shown(config::RedactMCPURL(e.url)) + "\n";
    pairs("headers:", e.headers);
  }
  // Printed only when switched off explicitly; an unset value and true look the same here, and
  // persistCLIInstalledMCP treats both as enabled.
  if (e.auto_start.has_value() && !*e.auto_start) text += "auto_start: false\n";
  put(out, text);
}

// Files the entry as user configuration whatever source it came with.
Error persistCLIInstalledMCP(std::string_view root, config::PluginEntry entry) {
  entry.source = std::string(config::kSourceUserConfig);
  // Worked out before the call because the entry is moved into it.
  const bool enabled = !entry.auto_start.has_value() || *entry.auto_start;
  return config::InstallUserPluginForRoot(root, enabled, std::move(entry)).err;
}

// Connects to the server once through a host of its own, which is closed before returning. The
// early failures fill both the result and the error, since callers test the error but print
// result.Message.
std::pair<plugin::MCPInstallResult, Error> defaultProbeMCPReadiness(const config::PluginEntry& in) {
  config::PluginEntry entry = in;
  entry.source = std::string(config::kSourceUserConfig);
  const std::string root = currentDirectory();
  // The loaded configuration serves only as a check here: when it cannot be read, the probe ends
  // with that error before a server is contacted.
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) return {plugin::InstallResultForError(entry.name, cfg.error()), cfg.error()};
  boot::PluginSpecOptions opts;
  opts.DefaultCallTimeout = std::chrono::seconds(30);
  opts.ConfigSource = std::string(config::kSourceUserConfig);
  opts.StateHome = config::TarnwickHomeDir();
  opts.Network = true;
  std::vector<plugin::Spec> specs = boot::PluginSpecsForRootWithOptions({entry}, root, opts);
  // One entry has to yield one launch specification; the check also keeps specs[0] below within
  // range.
  if (specs.size() != 1) {
    Error e = Error::New("could not prepare the MCP server's launch settings");
    return {plugin::InstallResultForError(entry.name, e), e};
  }
  auto host = std::make_shared<plugin::Host>(plugin::HostProfile(std::string(plugin::kProfileCore)), false);
  // These 45 seconds are the limit for installing and connecting, while the 30 set above are the
  // default for a call.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(45));
  std::pair<plugin::MCPInstallResult, Error> out = host->InstallAndConnectWithLifecycle(ctx, ctx, specs[0]);
  cancel();
  host->Close();
  return out;
}

// Expects the removal to have been saved already. It reloads the configuration and passes on the
// OAuth resource of an entry that still has the name, which another configuration layer may
// supply; with no such entry the resource stays empty.
Error reconcileRemovedMCPOAuth(std::string_view root_in, std::string_view name_in) {
  const std::string root(root_in), name(name_in);
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) return cfg.error();
  std::string resource;
  if (const config::PluginEntry* e = findEntry(**cfg, name)) {
    const config::PluginEntry x = e->ExpandedPlugin();
    const std::map<std::string, std::string> headers(x.headers.begin(), x.headers.end());
    const std::map<std::string, std::string> env(x.env.begin(), x.env.end());
    resource = mcpdiag::HTTPMCPOAuthResource(x.type, x.url, mcpdiag::HasAuthConfig(headers, env, x.url));
  }
  plugin::Spec spec;
  spec.Name = name;
  const std::string home = config::TarnwickHomeDir();
  if (!TrimSpace(home).empty()) spec.StateDir = plugin::MCPStateDir(home, root, name);
  Result<bool> r = plugin::ReconcileHTTPMCPOAuthAfterRemoval(resource, spec);
  return r.ok() ? Error() : r.error();
}

int mcpCommand(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  // A bare command prints the same text as help but counts as wrong usage: 2 where help gives 0.
  if (words.empty()) {
    put(out, mcpUsageText());
    std::fflush(out);
    return 2;
  }
  const std::string& verb = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  int status = 0;
  if (verb == "list" || verb == "ls") {
    status = mcpList(out, err);
  } else if (verb == "get") {
    status = mcpGetCLI(rest, out, err);
  } else if (verb == "add") {
    status = mcpAddCLI(rest, out, err);
  } else if (verb == "remove" || verb == "rm") {
    status = mcpRemoveCLI(rest, out, err);
  } else if (verb == "enable" || verb == "disable") {
    status = mcpEnableCLI(rest, verb == "enable", out, err);
  } else if (verb == "retry") {
    // Retry is enable under another name; the empty case is caught here because mcpEnableCLI would
    // print the usage line of enable.
    if (rest.empty()) {
      line(err, "usage: tarnwick mcp retry <name>");
      status = 2;
    } else {
      status = mcpEnableCLI(rest, true, out, err);
    }
  } else if (verb == "update") {
    status = mcpUpdateCLI(rest, out, err);
  } else if (verb == "import") {
    status = mcpImportCLI(out, err);
  } else if (verb == "browse" || verb == "search") {
    status = mcpBrowseCLI(rest, out, err);
  } else if (verb == "install") {
    status = mcpInstallCLI(rest, out, err);
  } else if (verb == "auth" || verb == "authorize") {
    status = mcpAuthCLI(rest, out, err);
  } else if (verb == "help" || verb == "-h" || verb == "--help") {
    put(out, mcpUsageText());
  } else {
    put(err, Sprintf("unknown mcp subcommand %q\n\n", verb));
    put(out, mcpUsageText());
    status = 2;
  }
  // Flushed here so that buffered text is out before the caller acts on the status; a failed flush
  // does not change that status.
  std::fflush(out);
  std::fflush(err);
  return status;
}

}  // namespace tw::cli
