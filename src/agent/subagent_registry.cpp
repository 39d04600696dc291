// The tool registries of sub-agents, the foreground-only shell of a
// writable child, and the outcome line of a sub-agent run's result.

#include "agent/subagent_registry.h"

#include <set>

#include "agent/subagent_capability_proxy.h"
#include "agent/subagent_profiles.h"
#include "agent/write_access.h"
#include "base/json.h"
#include "base/strings.h"
#include "permission/approval.h"
#include "tool/errors.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Withheld from every child, whatever its depth and whether it may write.
constexpr std::string_view kBaseDenied[] = {"parallel_tasks",    "fleet",         "read_subagent_result",
                                            "set_session_title", "install_skill", "install_source"};
// Added from depth 1 on, so that a child cannot start children of its own.
constexpr std::string_view kDelegationDenied[] = {"spawn_agents",    "task",    "read_only_task", "run_skill",
                                                  "read_only_skill", "explore", "research",       "review",
                                                  "security_review"};
// The delegation list without spawn_agents, read_only_task and read_only_skill: at depth 0 a
// read-only registry is not denied those three.
constexpr std::string_view kReadOnlyDelegationDeniedAtRoot[] = {"task",     "run_skill", "explore",
                                                                "research", "review",    "security_review"};
constexpr std::string_view kJobsDenied[] = {"job_output", "job_kill"};
constexpr std::string_view kReadOnlyExtrasDenied[] = {"job_output", "slash_command", "todo_write",
                                                      "connect_tool_source"};

// Builds the denied set from the lists above. At depth 1 a writable child gets 6 + 9 + 2 = 17
// names; a read-only one gets 20, because job_output is in two lists and the set keeps it once.
std::set<std::string, std::less<>> deniedNames(int depth, bool read_only) {
  std::set<std::string, std::less<>> out(std::begin(kBaseDenied), std::end(kBaseDenied));
  if (depth >= 1) {
    out.insert(std::begin(kDelegationDenied), std::end(kDelegationDenied));
  } else if (read_only) {
    out.insert(std::begin(kReadOnlyDelegationDeniedAtRoot), std::end(kReadOnlyDelegationDeniedAtRoot));
  }
  out.insert(std::begin(kJobsDenied), std::end(kJobsDenied));
  if (read_only) out.insert(std::begin(kReadOnlyExtrasDenied), std::end(kReadOnlyExtrasDenied));
  return out;
}

// Both names must be non-blank, so a tool that merely implements the metadata interface without
// filling it in counts as not installed.
bool installedMCPTool(const tool::ToolPtr& t) {
  auto* meta = tool::Ability<tool::MCPMetadata>(t);
  return meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
}

// A tool without annotations counts as not destructive, so callers combine this with other tests
// such as ReadOnly.
bool destructiveMCPTool(const tool::ToolPtr& t) {
  auto* ann = tool::Ability<tool::MCPAnnotations>(t);
  return ann && ann->MCPDestructiveHint();
}

// The default goes the other way here: a tool that cannot answer the question counts as
// unauthorised.
bool authorizedMCPTool(const tool::ToolPtr& t) {
  auto* auth = tool::Ability<tool::MCPServerAuthorization>(t);
  return auth && auth->MCPServerAuthorized();
}

bool hostMutatingTool(const tool::ToolPtr& t) {
  auto* host = tool::Ability<tool::ReadOnlyExecutionHostMutationTool>(t);
  return host && host->ReadOnlyExecutionHostMutation();
}

// The names to take from the parent: every parent name for an empty list,
// otherwise the list with shell names meaning the parent's shell.
std::vector<std::string> candidateNames(const tool::Registry* parent, const std::vector<std::string>& allowed) {
  // Dereferences parent, so callers must rule out null first. An empty list returns here, before
  // any shell mapping, so both "bash" and "pwsh" may come back if the parent has both.
  if (allowed.empty()) return parent->Names();
  std::string shell;
  if (parent->Get("pwsh")) {
    shell = "pwsh";
  } else if (parent->Get("bash")) {
    shell = "bash";
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : allowed) {
    // With a parent that has pwsh, the list bash, read_file, pwsh becomes pwsh, read_file: each
    // shell name maps to the one shell and the set drops the repeat while the order of first
    // mention stays.
    std::string n = (!shell.empty() && tool::IsShellToolName(name)) ? shell : name;
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  // Patterns are expanded last, so a pattern can still bring in a shell name that the mapping
  // above did not touch.
  return expandToolPatterns(parent, out);
}

// Such entries of an allowed list are not looked up as registry names; the child registry builders
// hand the unfiltered list to attachSubagentCapabilityProxy as well.
bool capabilityIdentifier(std::string_view name) {
  return HasPrefix(name, "mcp-tool:") || HasPrefix(name, "mcp-server:");
}

}  // namespace

// ---------------------------------------------------------------------------
// The foreground-only shell.

std::string foregroundOnlyBash::Name() const {
  return inner_->Name();
}

std::string foregroundOnlyBash::Description() const {
  std::string d(TrimSpace(inner_->Description()));
  if (d.empty()) d = "Execute a command in the shell and return combined stdout/stderr.";
  constexpr std::string_view kFrom = "Execute a command in the shell";
  // The fallback text contains this phrase too, so it is reworded the same way. A description
  // without the phrase is kept and only gets the closing sentence.
  if (size_t at = d.find(kFrom); at != std::string::npos) {
    d.replace(at, kFrom.size(), "Execute a foreground command in the shell");
  }
  return d + " Background execution is unavailable inside subagents.";
}

// Written out here, not derived from the inner tool's schema, so that run_in_background is not
// offered. A new parameter of the inner shell must be added here before the model sees it.
std::string foregroundOnlyBash::Schema() const {
  if (inner_->Name() == "pwsh") {
    return R"({"type":"object","properties":{"command":{"type":"string","description":"PowerShell command to execute in the foreground"},"description":{"type":"string","description":"Clear 5-10 word active-voice description shown in the UI"},"timeout_ms":{"type":"integer","minimum":1}},"required":["command","description"]})";
  }
  return R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute in the foreground"}},"required":["command"]})";
}

// Parses the arguments only to look for a background request. Malformed input yields an "invalid
// args" error, a background request a blocked result; in both cases the inner tool is not run.
Result<std::string> foregroundOnlyBash::Execute(const Context& ctx, std::string_view arguments) const {
  Result<json::Value> v = json::Value::Parse(arguments);
  if (!v.ok()) return Errorf("invalid args: %w", v.error());
  bool background = false;
  if (v->IsObject()) {
    for (const auto& [key, value] : v->Members()) {
      // Key case is ignored, so "Run_In_Background" is checked as well. The loop does not stop at
      // a match: if several spellings occur, the last one decides, and null counts as false.
      if (!EqualFoldASCII(key, "run_in_background")) continue;
      if (!value.IsBool() && !value.IsNull()) {
        return Errorf("invalid args: %w", Error::New("run_in_background must be a boolean"));
      }
      background = value.IsBool() && value.AsBool();
    }
  } else if (!v->IsNull()) {
    return Errorf("invalid args: %w", Error::New("arguments must be a JSON object"));
  }
  if (background) {
    return tool::Blocked(
        Sprintf("blocked: background %s is unavailable in subagents; run a foreground command or ask "
                "the parent agent to start a background job",
                inner_->Name()));
  }
  // Hands on the original text, not a re-serialised form, so the inner tool does its own parsing
  // and validation.
  return inner_->Execute(ctx, arguments);
}

bool foregroundOnlyBash::ReadOnly() const {
  return inner_->ReadOnly();
}

Result<tool::WriteAccessDeclaration> foregroundOnlyBash::DeclareWriteAccess(std::string_view arguments) const {
  // The wrapper itself implements the declarer interface, so it has to answer even for an inner
  // tool that does not.
  if (auto* declarer = tool::Ability<tool::WriteAccessDeclarer>(inner_)) return declarer->DeclareWriteAccess(arguments);
  return tool::WriteAccessDeclaration{};
}

// ---------------------------------------------------------------------------
// The read-only shell.

std::string readOnlyBash::Name() const {
  return inner_->Name();
}

std::string readOnlyBash::Description() const {
  std::string d(TrimSpace(inner_->Description()));
  if (d.empty()) d = "Execute a command in the shell and return combined stdout/stderr.";
  constexpr std::string_view kFrom = "Execute a command in the shell";
  if (size_t at = d.find(kFrom); at != std::string::npos) {
    d.replace(at, kFrom.size(), "Execute a foreground read-only command in the shell");
  }
  return d +
         " Only permission-classified read-only commands are allowed; shell operators, background execution, process "
         "preservation, and write-capable arguments are blocked.";
}

std::string readOnlyBash::Schema() const {
  if (inner_->Name() == "pwsh") {
    return R"({"type":"object","properties":{"command":{"type":"string","description":"Read-only PowerShell command to execute in the foreground"},"description":{"type":"string","description":"Clear 5-10 word active-voice description shown in the UI"},"timeout_ms":{"type":"integer","minimum":1}},"required":["command","description"]})";
  }
  return R"({"type":"object","properties":{"command":{"type":"string","description":"Read-only shell command to execute in the foreground. Must match the permission-layer read-only command policy."}},"required":["command"]})";
}

Result<std::string> readOnlyBash::Execute(const Context& ctx, std::string_view arguments) const {
  // The classifier gets the whole argument JSON, not an extracted command, and the inner tool then
  // receives that same text. There is no separate background check, so the refusal rests on this
  // one call.
  if (!permission::BashCommandIsReadOnly(arguments)) {
    return tool::Blocked(
        "blocked: read-only subagents can run only permission-classified foreground read-only commands");
  }
  return inner_->Execute(ctx, arguments);
}

// ---------------------------------------------------------------------------
// Child registries.

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* parent, const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& denied_list) {
  auto out = std::make_shared<tool::Registry>();
  // Also keeps a null parent away from candidateNames, which dereferences it.
  if (!parent) return out;
  const std::set<std::string, std::less<>> denied(denied_list.begin(), denied_list.end());
  for (const std::string& name : candidateNames(parent, allowed)) {
    // Tested after patterns are expanded, so a denied name stays out even when a pattern in the
    // allowed list matches it.
    if (denied.contains(name) || capabilityIdentifier(name)) continue;
    // An allowed name the parent does not have is skipped without an error.
    if (tool::ToolPtr t = parent->Get(name)) out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* registry) {
  auto out = std::make_shared<tool::Registry>();
  if (!registry) return out;
  for (const std::string& name : registry->Names()) {
    tool::ToolPtr t = registry->Get(name);
    // Applies to local and MCP tools alike, so an authorised server does not excuse a tool that
    // writes or is marked destructive.
    if (!t || !t->ReadOnly() || destructiveMCPTool(t)) continue;
    const bool installed = installedMCPTool(t);
    if (installed && !authorizedMCPTool(t)) continue;
    // Only a read-only, non-destructive MCP tool of an authorised server
    // may change the host (by starting its server).
    if (hostMutatingTool(t) && !installed) continue;
    out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* registry) {
  auto out = std::make_shared<tool::Registry>();
  if (!registry) return out;
  for (const std::string& name : registry->Names()) {
    tool::ToolPtr t = registry->Get(name);
    if (!t) continue;
    // Taken before the tests below, so it stays even if it does not answer ReadOnly true.
    if (name == "use_capability") {
      out->Add(t);
      continue;
    }
    // Stricter than strictReadOnlyExecutionRegistry: a tool that may change the host is dropped
    // whether or not it belongs to an MCP server.
    if (HasPrefix(name, "mcp__") || !t->ReadOnly() || destructiveMCPTool(t) || hostMutatingTool(t)) continue;
    out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth,
    const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime) {
  const auto denied = deniedNames(depth, false);
  std::shared_ptr<tool::Registry> out =
      FilterRegistry(parent, allowed, std::vector<std::string>(denied.begin(), denied.end()));
  if (!parent) return out;
  // No direct MCP tool: children reach MCP through their capability proxy.
  for (const std::string& name : out->Names()) {
    // RemovePrefix is given a full name and so also takes longer names that begin with it; those
    // start with "mcp__" too and have to go anyway.
    if (HasPrefix(name, "mcp__")) out->RemovePrefix(name);
  }
  // Comes after the removal above, so that nothing the proxy adds is stripped again.
  attachSubagentCapabilityProxy(parent, out, allowed, runtime);
  std::string shell = "bash";
  // Leaves the child a single shell: with an empty allowed list both may have been copied from the
  // parent.
  if (out->Get("pwsh")) {
    out->RemovePrefix("bash");
    shell = "pwsh";
  }
  // The wrapper reports the inner tool's name, so it is added under the name the raw shell already
  // holds; the limit depends on it taking that entry's place.
  if (tool::ToolPtr sh = out->Get(shell)) out->Add(std::make_shared<foregroundOnlyBash>(sh));
  return out;
}

std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth,
    const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime) {
  auto out = std::make_shared<tool::Registry>();
  if (!parent) return out;
  const auto denied = deniedNames(depth, true);
  const bool has_pwsh = parent->Get("pwsh") != nullptr;
  for (const std::string& name : candidateNames(parent, allowed)) {
    if (denied.contains(name) || capabilityIdentifier(name)) continue;
    tool::ToolPtr t = parent->Get(name);
    // Bash is skipped whenever the parent has pwsh, even if the allowed names did not bring pwsh
    // in.
    if (!t || (name == "bash" && has_pwsh)) continue;
    // Shells are handled before the ReadOnly test below: a raw shell that answers false would be
    // dropped there, while its wrapper answers true and checks each command when it runs.
    if (name == "bash" || name == "pwsh") {
      out->Add(std::make_shared<readOnlyBash>(t));
      continue;
    }
    // The metadata test catches installed MCP tools whose names lack the "mcp__" prefix.
    if (HasPrefix(name, "mcp__") || installedMCPTool(t) || !t->ReadOnly()) continue;
    out->Add(t);
  }
  // What the proxy attaches does not go through the loop's tests, its ReadOnly check included.
  attachSubagentCapabilityProxy(parent, out, allowed, runtime);
  return out;
}

Result<SubagentRunner::childTools> SubagentRunner::buildSubagentRegistry(const std::vector<std::string>& allowed,
                                                                         int depth,
                                                                         const ProfileExecSpec& run_spec) const {
  if (run_spec.grant.read_only) {
    std::shared_ptr<tool::Registry> reg =
        ReadOnlySubagentToolRegistryForDepthWithRuntime(parent_.get(), allowed, depth, mcp_runtime_);
    // The count is taken after the capability proxy was attached, so a child whose only tool is
    // that proxy is not refused.
    if (reg->Len() == 0 && !run_spec.grant.allow_no_tools) {
      return Error::New("no read-only tools available for this sub-agent");
    }
    return childTools{std::move(reg), nullptr};
  }
  // There is no such check for a writable child, which may start with an empty registry. The roots
  // returned beside the registry are the ones its tools were bound to, so the two must be used
  // together.
  auto [reg, roots] =
      BindChildWriteRoots(SubagentToolRegistryForDepthWithRuntime(parent_.get(), allowed, depth, mcp_runtime_), roots_);
  return childTools{std::move(reg), std::move(roots)};
}

}  // namespace tw::agent
