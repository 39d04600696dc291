/*
 * Works out what a tool call may change from its name, arguments and declared hints.
 * classifyEffect picks a rule set by the trimmed, lower-cased name: shell calls are judged by
 * their command text, and names that no earlier rule settles are treated as writers. The resulting
 * EffectProfile is then reduced by ToToolEffects to the coarse flags and a display label. Whatever
 * cannot be determined keeps known false, and that counts as a mutation everywhere downstream.
 */
#include "evidence/effects.h"

#include <algorithm>
#include <initializer_list>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/verification.h"
#include "shellsafe/shellsafe.h"

namespace tw::evidence {
namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string lowerTrim(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}

// args: the call's raw JSON arguments (in.args, or the caller's own text).
std::vector<std::string> declaredPaths(const EffectInput& in, std::string_view args) {
  // Paths the caller has already read take precedence over parsing the arguments again. Hint
  // targets are added before duplicates are removed, so a path named by both appears once.
  std::vector<std::string> raw = in.paths.empty() ? ToolCallPaths(args) : in.paths;
  if (in.hint.present) raw.insert(raw.end(), in.hint.targets.begin(), in.hint.targets.end());
  return DistinctPaths(raw);
}

// The file system is not consulted, so only a trailing slash marks a directory: "a/" becomes kDir
// and "b" kFile.
std::vector<Target> fileTargets(const std::vector<std::string>& paths) {
  std::vector<Target> out;
  for (const std::string& p : paths) {
    std::string t(TrimSpace(p));
    if (t.empty()) continue;
    out.push_back(Target{t, HasSuffix(t, "/") ? TargetKind::kDir : TargetKind::kFile});
  }
  return out;
}

// Leaves known and read_only false, which is what makes OpaqueWriter() and MutatesState() true.
// The name fragments are looked for anywhere in the tool name, not just at its start.
EffectProfile opaque(const EffectInput& in, const std::vector<std::string>& paths, std::string reason) {
  EffectProfile p;
  std::string n = lowerTrim(in.tool_name);
  p.workspace_write = true;
  p.destructive = in.hint.destructive;
  p.privileged = in.hint.privileged || Contains(n, "mcp__") || Contains(n, "install_source") ||
                 Contains(n, "install_skill") || Contains(n, "plugin");
  p.executes_code = in.hint.executes_code;
  p.uses_network = in.hint.uses_network;
  p.targets = fileTargets(paths);
  p.reason = reason.empty() ? "opaque_writer" : std::move(reason);
  return p;
}

EffectProfile readOnly(std::string reason, std::vector<Target> targets = {}) {
  EffectProfile p;
  p.known = p.read_only = true;
  p.reason = std::move(reason);
  p.targets = std::move(targets);
  return p;
}

EffectProfile hostState() {
  EffectProfile p;
  p.known = p.host_state = true;
  p.reason = "host_state";
  return p;
}

// Compares whole words of a command the caller has already lower-cased, so -F counts as well as
// -f.
bool hasForceFlag(std::string_view c) {
  for (const std::string& w : Fields(c))
    if (w == "-f" || w == "--force" || w == "--force-with-lease") return true;
  return false;
}

EffectProfile shellRules(const EffectInput& in, std::string_view args) {
  Result<json::Value> v = json::Value::Parse(args);
  // Arguments that are not a JSON object give no command to judge, so the call is kept as an
  // unknown writer.
  if (!v.ok() || !v->IsObject()) return opaque(in, declaredPaths(in, args), "unknown");
  std::string command;
  if (std::optional<json::Value> c = v->Find("command"); c && c->IsString())
    command = std::string(TrimSpace(c->AsString()));
  shellsafe::CommandEffect e = shellsafe::ClassifyBash(command);
  EffectProfile p;
  // A command the classifier cannot settle still counts as a reader if it is a recognised
  // verification command. Otherwise it is assumed to write the workspace, and known stays false.
  if (e.known != 1) {
    if (IsVerificationCommand(command)) return readOnly("read_only");
    p.workspace_write = true;
    p.executes_code = e.executes_code;
    p.uses_network = e.uses_network;
    p.reason = e.reason;
    return p;
  }
  p.known = true;
  p.read_only = e.mutations == 0;
  p.workspace_write = (e.mutations & shellsafe::kMutationWorkspace) != 0;
  p.repo_metadata = (e.mutations & shellsafe::kMutationRepoMetadata) != 0;
  p.host_state = (e.mutations & shellsafe::kMutationHostState) != 0;
  p.external_state = (e.mutations & shellsafe::kMutationExternalState) != 0;
  p.executes_code = e.executes_code;
  p.uses_network = e.uses_network;
  // Several mutation bits may be set at once, but there is one reason, so the widest reach wins: a
  // command touching both host and workspace reports host_state.
  if (p.read_only) {
    p.reason = "read_only";
  } else if (p.external_state) {
    p.reason = "external_state";
  } else if (p.host_state) {
    p.reason = "host_state";
  } else if (p.workspace_write) {
    p.reason = "workspace_write";
  } else {
    p.reason = "repository_metadata";
  }
  // The command family refines the flags after the reason has been chosen, so these branches can
  // add flags without changing the reason.
  std::string f = lowerTrim(e.family);
  std::string c = ToLowerASCII(command);
  if (HasPrefix(f, "git push")) {
    p.external_state = p.uses_network = true;
    if (hasForceFlag(c)) p.destructive = p.irreversible = true;
  } else if (f == "git clean" && p.workspace_write) {
    p.destructive = true;
  } else if (Contains(f, "publish") || Contains(f, "deploy")) {
    p.external_state = p.uses_network = true;
  }
  // This searches the raw text, quotes included: echo 'rm -rf /' is flagged destructive while its
  // reason stays read_only.
  if (Contains(c, "rm -rf") || Contains(c, "rm -fr")) p.destructive = p.irreversible = true;
  // At most one target without a path is added. A command that writes only the workspace gets
  // none, because the files it touches are not worked out here.
  if (p.external_state) {
    p.targets.push_back(Target{"", TargetKind::kExternal});
  } else if (p.host_state) {
    p.targets.push_back(Target{"", TargetKind::kHost});
  } else if (p.repo_metadata && !p.workspace_write) {
    p.targets.push_back(Target{"", TargetKind::kRepo});
  }
  return p;
}

EffectProfile writerRules(const EffectInput& in, std::string_view args) {
  std::vector<std::string> paths = declaredPaths(in, args);
  std::string n = lowerTrim(in.tool_name);
  EffectProfile p;
  // An MCP tool that declares nothing and names no path cannot be placed. A single path in its
  // arguments is enough to make it a known workspace writer below.
  if (!in.hint.present && !in.hint.known && paths.empty() && (HasPrefix(n, "mcp__") || HasPrefix(n, "mcp-tool:"))) {
    return opaque(in, paths, "opaque_writer");
  }
  p.known = p.workspace_write = true;
  p.targets = fileTargets(paths);
  p.reason = "workspace_write";
  if (in.hint.destructive || oneOf(n, {"delete_file", "remove_file", "delete_symbol"})) {
    p.destructive = true;
    p.reason = "destructive";
  }
  // Hints are or-ed in, so they can raise a flag but not clear one that the tool's name has
  // already set.
  if (in.hint.present) {
    p.destructive = p.destructive || in.hint.destructive;
    p.privileged = p.privileged || in.hint.privileged;
    p.uses_network = p.uses_network || in.hint.uses_network;
    p.executes_code = p.executes_code || in.hint.executes_code;
    if (in.hint.destructive) p.reason = "annotation_destructive";
    if (p.targets.empty() && !in.hint.targets.empty()) p.targets = fileTargets(in.hint.targets);
  }
  return p;
}

}  // namespace

std::string Target::Key() const {
  std::string_view word;
  switch (kind) {
    case TargetKind::kFile:
      word = "file";
      break;
    case TargetKind::kDir:
      word = "dir";
      break;
    case TargetKind::kRepo:
      word = "repo";
      break;
    case TargetKind::kHost:
      word = "host";
      break;
    case TargetKind::kExternal:
      word = "external";
      break;
    // Reached for values outside the enum, such as a zero cast to TargetKind.
    default:
      word = "target";
      break;
  }
  std::string p(TrimSpace(path));
  if (p.empty()) return std::string(word);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A bare drive root such as C:/ skips the cleaning so that its trailing slash survives. Other
  // paths are cleaned: src\pkg\..\app.go gives src/app.go.
  bool drive_root = p.size() == 3 && p[1] == ':' && p[2] == '/';
  if (!drive_root) p = CleanPath(p);
  return std::string(word) + ":" + p;
}

// An unknown effect counts as a change even when no specific flag is set.
bool EffectProfile::MutatesState() const {
  return !known || workspace_write || repo_metadata || host_state || external_state;
}

std::vector<std::string> EffectProfile::TargetKeys() const {
  std::vector<std::string> out;
  for (const Target& t : targets) out.push_back(t.Key());
  return out;
}

bool IsTeamStateTool(std::string_view name) {
  return oneOf(name, {"hand_turn", "pass_turn", "stop_agent", "create_agent", "update_agent", "create_group",
                      "update_group", "delete_group", "message_agent", "post_to_group"});
}

bool IsShellToolName(std::string_view name) {
  return oneOf(lowerTrim(name), {"bash", "shell", "pwsh", "powershell"});
}

namespace {

// ClassifyEffect of in with args in place of in.args, so that a caller with
// the arguments in hand (a write's carry a file's whole content) need not
// copy them into in.
EffectProfile classifyEffect(const EffectInput& in, std::string_view args) {
  // The order matters: team and shell tools are settled before the hints are looked at, so a tool
  // declaring itself read-only cannot turn a shell command into a reader.
  std::string n = lowerTrim(in.tool_name);
  if (IsTeamStateTool(n)) return hostState();
  if (IsShellToolName(n)) return shellRules(in, args);
  if (in.hint.present && in.hint.read_only)
    return readOnly("annotation_read_only", fileTargets(declaredPaths(in, args)));
  // The meta tool check gets the name in its original case, unlike the lists around it, so "task"
  // is read-only while "Task" falls through to the writer rules.
  if (in.read_only || IsNonMutationMetaTool(TrimSpace(in.tool_name)))
    return readOnly("read_only", fileTargets(declaredPaths(in, args)));
  if (oneOf(n, {"ask", "job_output", "todo_write"})) return readOnly("read_only");
  if (oneOf(n, {"forget", "job_kill", "remember", "set_session_title"})) return hostState();
  return writerRules(in, args);
}

}  // namespace

EffectProfile ClassifyEffect(const EffectInput& in) {
  return classifyEffect(in, in.args);
}

// Repository metadata counts as a workspace mutation but not as a content mutation, so a call that
// changes only metadata sets the first and leaves the second false.
ToolEffects ToToolEffects(const EffectProfile& p) {
  ToolEffects e;
  e.state_mutation = p.MutatesState();
  e.workspace_mutation = !p.known || p.workspace_write || p.repo_metadata;
  e.content_mutation = !p.known || p.workspace_write;
  e.repository_mutation = p.repo_metadata;
  e.known = p.known;
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"unknown", "unknown command"},
      {"host_state", "host state write"},
      {"destructive", "destructive write"},
      {"opaque_writer", "opaque writer"},
      {"external_state", "external state write"},
      {"workspace_write", "workspace content write"},
      {"repository_metadata", "repository metadata write"}};
  // Reasons without a label, such as read_only or annotation_destructive, pass through unchanged.
  e.reason = p.reason;
  for (const auto& [from, to] : kLabels)
    if (p.reason == from) e.reason = std::string(to);
  return e;
}

ToolEffects ClassifyToolCall(std::string_view tool_name, std::string_view args, bool read_only) {
  return ClassifyToolCall(tool_name, args, read_only, {});
}

// The arguments go along as a view and in.args stays empty. Empty paths make declaredPaths read
// them from that view.
ToolEffects ClassifyToolCall(std::string_view tool_name, std::string_view args, bool read_only,
                             std::vector<std::string> paths) {
  EffectInput in;
  in.tool_name = std::string(tool_name);
  in.read_only = read_only;
  in.paths = std::move(paths);
  return ToToolEffects(classifyEffect(in, args));
}

BashCallEffects ClassifyBashToolCall(std::string_view args) {
  EffectInput in;
  in.tool_name = "bash";
  BashCallEffects out;
  out.effects = ToToolEffects(classifyEffect(in, args));
  Result<json::Value> v = json::Value::Parse(args);
  if (v.ok() && v->IsObject()) {
    std::optional<json::Value> c = v->Find("command");
    // This flag comes from the classifier's permission test, not from the profile's read_only.
    // Arguments that do not parse leave it false.
    if (c && c->IsString()) out.read_only = shellsafe::ClassifyBash(c->AsString()).IsPermissionReader();
  }
  return out;
}

}  // namespace tw::evidence
