#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "config/credential_commit.h"
#include "config/paths.h"
#include "installsource/internal.h"
#include "netclient/guard.h"
#include "tool/bindings.h"

namespace tw::installsource {

TW_JSON_DEFINE(Request);
TW_JSON_DEFINE(RuntimePlanInfo);
TW_JSON_DEFINE(Action);
TW_JSON_DEFINE(KindTally);
TW_JSON_DEFINE(Response);

const Error errAuthenticationRequired = Error::Sentinel("install_source: authentication required");
const Error errCommandNotFound = Error::Sentinel("install_source: command or runtime not found");
const Error errTargetExists = Error::Sentinel("install_source: target already exists");
const Error errLinkEscapes = Error::Sentinel("install_source: link target escapes skill roots");
const Error errHostDenied = Error::Sentinel("install_source: host denied the install");
const Error errNoInstallableManifest = Error::Sentinel("install_source: no installable manifest");
const Error errManifestInvalid = Error::Sentinel("install_source: manifest did not validate");
const Error errSourceUnreadable = Error::Sentinel("install_source: source is not readable");
const Error errKindMismatch = Error::Sentinel("install_source: kind does not match source");
const Error errPluginIncompatible = Error::Sentinel("install_source: plugin has no compatible capabilities");
const Error errApprovalRequired = Error::Sentinel("install_source: the user's approval is required");

Error newErr(const Error& sentinel, std::string_view detail) {
  return Errorf("%w: %s", sentinel, detail);
}

std::string nextForError(const Error& err) {
  struct Hint {
    const Error* sentinel;
    const char* text;
  };
  static const Hint kHints[] = {
      {&errAuthenticationRequired,
       "Authentication is required. Add the needed token as an environment variable or header placeholder, then "
       "retry."},
      {&errCommandNotFound, "Install the missing local runtime or use an absolute command path, then retry."},
      {&errTargetExists, "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {&errLinkEscapes,
       "The link target escapes the project/home root. Pick a source path inside the workspace or home directory."},
      {&errHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to confirm."},
      {&errNoInstallableManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, executable, or "
       "package name."},
      {&errManifestInvalid, "The manifest was found but did not validate. Check required fields (command/url)."},
      {&errSourceUnreadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const Hint& h : kHints) {
    if (Is(err, *h.sentinel)) return h.text;
  }
  return "Inspect the error, fix the source or environment, then retry.";
}

namespace {

std::string currentDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string makeAbs(const std::string& p) {
  if (p.empty() || IsAbs(p)) return p.empty() ? p : CleanPath(p);
  std::string cwd = currentDir();
  if (cwd.empty()) return p;
  return JoinPath(cwd, p);
}

std::string actionPlanKey(const Action& a) {
  return a.kind + ":" + a.name + ":" + a.action + ":" + a.source + ":" + a.target + ":" + a.config_path;
}

// What the plan identifier covers.
struct PlanIdentity {
  std::string op, source, kind, scope, mode, name, transport, command;
  std::vector<std::string> args;
  StringMap env, headers;
  bool replace = false;
  bool strict = true;
  std::vector<Action> actions;
};
TW_JSON_FIELDS(PlanIdentity, TW_JSON_FIELD(op, "op"), TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(mode, "mode"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(transport, "transport"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(env, "env", json::OmitEmpty),
               TW_JSON_FIELD(headers, "headers", json::OmitEmpty), TW_JSON_FIELD(replace, "replace"),
               TW_JSON_FIELD(strict, "strict"), TW_JSON_FIELD(actions, "actions"));

Result<std::string> encode(const Response& r) {
  return json::Marshal(r);
}

}  // namespace

std::string summarizeKind(const std::vector<Action>& actions) {
  std::set<std::string> kinds;
  for (const Action& a : actions) kinds.insert(a.kind);
  if (kinds.empty()) return "";
  if (kinds.size() > 1) return "mixed";
  return *kinds.begin();
}

KindTally kindCounts(const std::vector<Action>& actions) {
  KindTally t;
  for (const Action& a : actions) {
    if (a.kind == "skill") ++t.skill;
    if (a.kind == "mcp") ++t.mcp;
    if (a.kind == "plugin") ++t.plugin;
  }
  return t;
}

std::string commonActionScope(const std::vector<Action>& actions) {
  if (actions.empty()) return "";
  for (const Action& a : actions) {
    if (a.scope != actions.front().scope) return "mixed";
  }
  return actions.front().scope;
}

void cleanupActionResources(std::vector<Action>& actions) {
  for (Action& a : actions) {
    if (a.cleanup) {
      auto fn = std::move(a.cleanup);
      a.cleanup = nullptr;
      fn();
    }
  }
}

std::vector<Action> publicActions(const std::vector<Action>& actions) {
  std::vector<Action> out;
  out.reserve(actions.size());
  for (const Action& a : actions) {
    Action c = a;
    c.env.clear();
    c.headers.clear();
    c.entry = {};
    c.skill.reset();
    c.disconnect = nullptr;
    c.cleanup = nullptr;
    c.prepared_root.clear();
    out.push_back(std::move(c));
  }
  return out;
}

InstallSourceTool::InstallSourceTool(Options o)
    : root_(std::move(o.root)),
      home_(std::move(o.home)),
      connect_mcp_(std::move(o.connect_mcp)),
      on_disconnect_(std::move(o.on_disconnect)),
      on_skills_changed_(std::move(o.on_skills_changed)),
      approval_(std::move(o.approval)),
      hosts_(o.github ? std::move(*o.github) : GitHubHostsFromEnvironment()) {
  if (root_.empty()) root_ = currentDir();
  root_ = makeAbs(root_);
  const bool home_given = !home_.empty();
  if (!home_given) home_ = config::userHomeDir();
  if (home_given) {
    tarnwick_home_ = JoinPath(home_, ".tarnwick");
  } else {
    tarnwick_home_ = config::TarnwickHomeDir();
    if (tarnwick_home_.empty() && !home_.empty()) tarnwick_home_ = JoinPath(home_, ".tarnwick");
  }
  netclient::GuardOptions g;
  g.address_class = netclient::InternalAddressClass;
  g.resolver = std::move(o.resolver);
  g.refuse_loopback_names = false;
  g.name_class = false;
  auto guarded = netclient::GuardClient(o.client ? *o.client : netclient::Client(), netclient::AddressGuard(g));
  // A client that cannot be guarded is never used unguarded: requests
  // through the empty client below fail closed in fetchText.
  if (guarded.ok()) client_ = *guarded;
}

std::string InstallSourceTool::Description() const {
  return "Plan, install, or uninstall a Tarnwick skill, MCP server, or plugin package from a URL, local file/folder, "
         ".mcp.json, executable, or package name. Two-phase: with apply=false (default) returns a deterministic "
         "plan with per-action risk level; with apply=true copies/registers skills, connects/persists MCP servers, "
         "or installs plugin packages after validation. op='uninstall' removes a previously installed skill, MCP "
         "server, or plugin package by name.";
}

std::string InstallSourceTool::Schema() const {
  return R"({"type":"object","properties":{)"
         R"("op":{"type":"string","enum":["install","uninstall"],"description":"Whether to install (default) or uninstall."},)"
         R"("source":{"type":"string","description":"URL, local file/folder path, .mcp.json path, or package name to install from. Ignored when op=uninstall (use name instead)."},)"
         R"("kind":{"type":"string","enum":["auto","skill","mcp","plugin"],"description":"Capability kind. Defaults to auto."},)"
         R"("apply":{"type":"boolean","description":"false (default) only returns an install plan; true performs the planned writes/connects. Ignored for op=uninstall."},)"
         R"("scope":{"type":"string","enum":["project","global"],"description":"Where to persist config or copy skills. MCP installs default to global so every project can use them; project-root .mcp.json imports default to project; skills default to project when a workspace exists, otherwise global."},)"
         R"("mode":{"type":"string","enum":["auto","copy","link","register"],"description":"Skill install mode. auto registers multi-skill roots and copies single skills into the canonical <skill-name>/SKILL.md layout; copy copies skill files/folders; link creates symlinks; register adds a skill root to [skills].paths."},)"
         R"("name":{"type":"string","description":"Optional override for the installed MCP server or single skill name. Required for op=uninstall when removing by name."},)"
         R"("transport":{"type":"string","enum":["auto","stdio","http","sse"],"description":"MCP transport override. URL sources default to http unless --sse-like; package sources default to stdio."},)"
         R"("command":{"type":"string","description":"Optional stdio MCP command override for package/local executable installs."},)"
         R"("args":{"type":"array","items":{"type":"string"},"description":"Optional stdio MCP args override."},)"
         R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Environment variables for stdio MCP servers."},)"
         R"("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"HTTP headers for remote MCP servers. Prefer ${VAR} placeholders for secrets."},)"
         R"("replace":{"type":"boolean","description":"Allow replacing an existing MCP config entry with the same name. Skills still refuse to overwrite existing files."},)"
         R"("strict":{"type":"boolean","description":"Skill install strictness. true (default) requires name+description frontmatter; false copies the file as-is (use only for files you trust)."},)"
         R"("planId":{"type":"string","description":"Optional. Echoed from a previous planned response to confirm the host is approving the same plan."})"
         R"(},"required":[]})";
}

std::string InstallSourceTool::configPath(std::string_view scope) const {
  if (scope == "global") {
    std::string p = config::UserConfigPath();
    if (!p.empty()) return p;
  }
  return JoinPath(root_, "tarnwick.toml");
}

bool InstallSourceTool::isProjectMCPJSONSource(std::string_view source) const {
  if (isURL(source)) return false;
  if (ToLower(Base(source)) != ".mcp.json") return false;
  if (TrimSpace(root_).empty()) return false;
  const std::string r = makeAbs(std::string(root_));
  const std::string s = makeAbs(std::string(source));
  if (!IsAbs(r) || !IsAbs(s)) return false;
  auto rel = RelPath(CleanPath(r), CleanPath(s));
  if (!rel.ok()) return false;
  return *rel != ".." && !HasPrefix(*rel, "../");
}

std::string InstallSourceTool::installScope(std::string_view kind, std::string_view source, const Request& req) const {
  if (req.scope_explicit && !req.scope.empty()) return req.scope;
  if (kind == "mcp") return isProjectMCPJSONSource(source) ? "project" : "global";
  return TrimSpace(root_).empty() ? "global" : "project";
}

std::string InstallSourceTool::resolvePath(std::string_view text) const {
  std::string p(TrimSpace(text));
  if (HasPrefix(p, "~/") || HasPrefix(p, "~\\")) {
    p = JoinPath(home_, p.substr(2));
  } else if (p == "~") {
    p = home_;
  }
  if (!HasPrefix(p, "/")) p = JoinPath(root_, p);
  return CleanPath(makeAbs(p));
}

Result<std::string> InstallSourceTool::computePlanID(const std::vector<Action>& actions, const Request& req) const {
  std::vector<Action> copies = publicActions(actions);
  for (size_t i = 0; i < copies.size(); ++i) {
    copies[i].env = actions[i].env;
    copies[i].headers = actions[i].headers;
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Action& a, const Action& b) { return actionPlanKey(a) < actionPlanKey(b); });
  PlanIdentity id;
  id.op = req.op;
  id.source = req.source;
  id.kind = req.kind;
  id.scope = commonActionScope(actions);
  id.mode = req.mode;
  id.name = req.name;
  id.transport = req.transport;
  id.command = req.command;
  id.args = req.args;
  id.env = req.env;
  id.headers = req.headers;
  id.replace = req.replace;
  id.strict = req.strict();
  id.actions = std::move(copies);
  TW_ASSIGN_OR_RETURN(std::string bytes, json::Marshal(id));
  return config::ModelSettingsRequestDigest(bytes);
}

Result<std::string> InstallSourceTool::Execute(const Context& ctx, std::string_view arguments) const {
  Request req;
  json::DecodeOptions dopts;
  dopts.fold_case = true;
  if (Error err = json::UnmarshalInto(arguments, req, dopts)) return Errorf("install_source: invalid args: %w", err);
  req.source = std::string(TrimSpace(req.source));
  if (req.op.empty()) req.op = "install";
  if (req.op != "install" && req.op != "uninstall") {
    return Errorf("install_source: op %q is not supported (want install|uninstall)", req.op);
  }
  if (req.op == "install" && req.source.empty()) return Error::New("install_source requires a non-empty source");
  if (req.op == "uninstall" && TrimSpace(req.name).empty()) {
    return Error::New("install_source: op=uninstall requires a non-empty name");
  }
  req.kind = normalizeKind(req.kind);
  std::tie(req.scope, req.scope_explicit) = normalizeScope(req.scope);
  req.mode = normalizeMode(req.mode);
  req.transport = normalizeTransport(req.transport);
  if (req.op == "uninstall") return executeUninstall(req);

  std::vector<std::string> plan_warnings;
  auto planned = plan(ctx, req, &plan_warnings);
  Response resp;
  resp.op = req.op;
  resp.source = req.source;
  resp.mode = req.mode;
  if (!planned.ok()) {
    if (!Is(planned.error(), errPluginIncompatible)) return planned.error();
    resp.status = "blocked";
    resp.kind = "plugin";
    resp.scope = req.scope;
    resp.warnings = plan_warnings;
    resp.error = planned.error().Message();
    resp.next = "Choose a plugin that exports a supported skill, command, agent, hook, or MCP server.";
    return encode(resp);
  }
  std::vector<Action> actions = std::move(planned->actions);
  std::vector<std::string> warnings = std::move(planned->warnings);
  struct Cleanup {
    std::vector<Action>* actions;
    ~Cleanup() { cleanupActionResources(*actions); }
  } cleanup{&actions};

  auto plan_id = computePlanID(actions, req);
  if (!plan_id.ok()) return Errorf("create install approval identity: %w", plan_id.error());
  resp.plan_id = *plan_id;
  resp.warnings = warnings;
  if (actions.empty()) {
    resp.status = "blocked";
    resp.scope = req.scope;
    resp.next =
        "No installable Tarnwick skill, MCP server, or plugin package was detected. Ask the user for a direct "
        "SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.";
    return encode(resp);
  }
  resp.kind = summarizeKind(actions);
  resp.kinds = kindCounts(actions);
  if (!req.apply) {
    for (Action& a : actions) a.status = "planned";
    resp.ok = true;
    resp.status = "planned";
    resp.scope = commonActionScope(actions);
    resp.actions = publicActions(actions);
    resp.next =
        "Review the plan (especially each action's riskLevel). Call install_source again with apply=true and the "
        "same planId to install.";
    if (std::any_of(actions.begin(), actions.end(), [](const Action& a) { return !a.programs.empty(); })) {
      resp.next +=
          " It adds programs that run outside the sandbox: applying it asks the user, and a session without a user "
          "refuses it.";
    }
    return encode(resp);
  }
  if (!req.plan_id.empty() && req.plan_id != *plan_id) {
    return newErr(errHostDenied,
                  Sprintf("planId mismatch (got %s, expected %s); re-plan and re-approve", req.plan_id, *plan_id));
  }
  if (approval_) {
    if (Error denied = approval_(publicActions(actions))) {
      resp.status = "denied";
      resp.scope = req.scope;
      resp.actions = publicActions(actions);
      resp.warnings.push_back("host approval was denied: " + denied.Message());
      resp.next = "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";
      return encode(resp);
    }
  }
  // Nothing of the plan is carried out unless the user allowed every
  // program it adds, so a refusal leaves no file, entry or process behind.
  if (std::optional<Refusal> refused = approvePrograms(ctx, actions)) {
    if (refused->err) return refused->err;
    resp.status = "denied";
    resp.scope = commonActionScope(actions);
    resp.actions = publicActions(actions);
    resp.error = "the user declined installing " + refused->declined + "; nothing was installed";
    resp.next = "Do not retry this install; ask the user how they would like to proceed.";
    return encode(resp);
  }

  // Apply every action in plan order; a failure does not stop the rest.
  size_t done = 0;
  std::vector<std::string> applied_warnings;
  for (Action& a : actions) {
    Request copy = req;
    if (Error err = apply(ctx, a, copy)) {
      a.status = "failed";
      a.error = err.Message();
      if (a.next.empty()) a.next = nextForError(err);
    } else {
      a.status = "done";
      ++done;
      applied_warnings.insert(applied_warnings.end(), a.warnings.begin(), a.warnings.end());
    }
  }
  resp.applied = true;
  resp.ok = done == actions.size();
  if (done == actions.size()) {
    resp.status = "done";
    resp.next = "Installed and verified.";
  } else if (done == 0) {
    resp.status = "failed";
    resp.next = "No action succeeded. Fix the first failed action[] entry and retry install_source with apply=true.";
  } else {
    resp.status = "partial";
    resp.next =
        "Some actions succeeded; the failed ones are listed in actions[].status=failed. Re-plan those and retry.";
  }
  resp.warnings.insert(resp.warnings.end(), applied_warnings.begin(), applied_warnings.end());
  resp.scope = commonActionScope(actions);
  resp.actions = publicActions(actions);
  return encode(resp);
}

namespace {

std::string actionLabel(const Action& a) {
  return (a.kind == "plugin" ? "plugin package " : "MCP server ") + json::Quote(a.name);
}

// A command line as the user reads it: a word with a blank, a quote or a
// shell character is quoted.
std::string commandWord(const std::string& w) {
  if (!w.empty() && w.find_first_of(" \t\r\n\"'\\$`;&|<>*?") == std::string::npos) return w;
  return json::Quote(w);
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = commandWord(program);
  for (const std::string& a : args) out += " " + commandWord(a);
  return out;
}

std::string programText(const tool::InstallProgram& p) {
  return p.what + " (" + commandLine(p.program, p.args) + ")";
}

bool insideDir(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.empty()) return false;
  auto rel = RelPath(CleanPath(dir), CleanPath(path));
  return rel.ok() && *rel != ".." && !HasPrefix(*rel, "../");
}

}  // namespace

void InstallSourceTool::noteMutablePrograms(Action& a, std::string_view linked_from) const {
  if (!linked_from.empty()) {
    a.program_notes.push_back("the package stays linked to " + std::string(linked_from) +
                              ": later changes there run without asking again");
    return;
  }
  for (const tool::InstallProgram& p : a.programs) {
    if (IsAbs(p.program) && insideDir(root_, p.program)) {
      a.program_notes.push_back(p.program + " is inside the workspace: later changes to it run without asking again");
    }
  }
}

std::optional<InstallSourceTool::Refusal> InstallSourceTool::approvePrograms(const Context& ctx,
                                                                             const std::vector<Action>& actions) const {
  std::vector<const Action*> asking;
  for (const Action& a : actions) {
    if (!a.programs.empty()) asking.push_back(&a);
  }
  if (asking.empty()) return std::nullopt;
  std::shared_ptr<const tool::ConfigWriteApprover> bound = tool::ConfigWriteApproverFrom(ctx);
  const auto* approver = dynamic_cast<const tool::InstallApprover*>(bound.get());
  if (approver == nullptr) {
    const Action& a = *asking.front();
    std::vector<std::string> runs;
    for (const tool::InstallProgram& p : a.programs) runs.push_back(programText(p));
    std::string how;
    if (a.kind == "mcp") {
      how = "ask the user to add it themselves with `tarnwick mcp add " + a.name + " -- " +
            commandLine(a.entry.command, a.entry.args) +
            "`, or to install it from an interactive tarnwick chat, where it is put to them";
    } else {
      how = "ask the user to install it from an interactive tarnwick chat, where it is put to them";
    }
    return Refusal{newErr(errApprovalRequired,
                          Sprintf("installing %s would run %s on this machine outside the sandbox, which only the "
                                  "user can allow, and this session has nobody to ask; nothing was installed. Do "
                                  "not retry; %s",
                                  actionLabel(a), Join(runs, ", "), how)),
                   ""};
  }
  for (const Action* a : asking) {
    tool::InstallApprovalRequest r;
    r.kind = a->kind;
    r.name = a->name;
    r.source = a->source;
    r.scope = a->scope;
    r.target = a->kind == "plugin" ? a->target : a->config_path;
    r.programs = a->programs;
    r.notes = a->program_notes;
    Result<tool::ConfigWriteApprover::Decision> d = approver->ApproveInstall(ctx, r);
    if (!d.ok()) return Refusal{d.error(), ""};
    if (!d->approved) return Refusal{Error(), actionLabel(*a)};
  }
  return std::nullopt;
}

GitHubHosts GitHubHostsFromEnvironment() {
  GitHubHosts h;
  auto from = [](const char* name, std::string& field) {
    const char* v = std::getenv(name);
    if (v && *v) field = v;
  };
  from("TARNWICK_GITHUB_RAW_URL", h.raw);
  from("TARNWICK_GITHUB_API_URL", h.api);
  from("TARNWICK_GITHUB_CLONE_URL", h.clone);
  return h;
}

tool::ToolPtr NewTool(Options options) {
  return std::make_shared<InstallSourceTool>(std::move(options));
}

}  // namespace tw::installsource
