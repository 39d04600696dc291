/*
 * Builds the tree of commands, flags and fixed values that shell completion walks. Small helpers
 * make one flag entry per value kind and one node per command, and a builder for each larger
 * command puts its subtree together. cliCompletionRootSpec creates the help flag once, passes it
 * to those builders and moves the finished subtrees into the root. Apart from the catalog list
 * handed in by the caller, the contents are fixed in the code. Nodes and flags are held by value,
 * so a list used in several places is copied into each of them.
 */
#include "cli/complete/tree.h"

#include <utility>

namespace tw::cli::complete {

namespace {

using Flags = std::vector<cliCompletionFlag>;
using Names = std::vector<std::string>;

// Names given in one call share one kind and one value list, whether they are spellings of one
// option (--help, -h) or separate options (--yes, --dry-run). The entry does not record which it
// is, so an option whose value completes differently needs an entry of its own.
cliCompletionFlag none(Names names) {
  return {std::move(names), completionValueNone, {}};
}
// The candidates follow from the kind alone, so the list of fixed values stays empty.
cliCompletionFlag boolean(Names names) {
  return {std::move(names), completionValueBool, {}};
}
// Without values the flag is still marked as taking one, with nothing to offer for it, as for
// --limit. Declaring such a flag with none() would instead say that no value follows it.
cliCompletionFlag text(Names names, std::vector<std::string> values = {}) {
  return {std::move(names), completionValueText, std::move(values)};
}
// For a flag such as --resume that also works without a value; sessionID below is the kind for a
// value that is not marked as optional.
cliCompletionFlag session(Names names) {
  return {std::move(names), completionValueSession, {}};
}
cliCompletionFlag path(Names names) {
  return {std::move(names), completionValuePath, {}};
}
cliCompletionFlag model(Names names) {
  return {std::move(names), completionValueModel, {}};
}
cliCompletionFlag sessionID(Names names) {
  return {std::move(names), completionValueSessionID, {}};
}

// The parameters stand in another order than the fields of cliCompletionSpec, which lets children
// and aliases be left out. A leaf with an alias therefore passes an empty child list first:
// node("list", {h}, {}, {"ls"}).
cliCompletionSpec node(std::string name, Flags flags, std::vector<cliCompletionSpec> subcommands = {},
                       Names aliases = {}) {
  return {std::move(name), std::move(aliases), std::move(flags), std::move(subcommands)};
}

// Several sibling nodes that share one flag list.
void addNodes(std::vector<cliCompletionSpec>& out, const Names& names, const Flags& flags) {
  // Each name becomes a node of its own with a copy of the flags and is offered separately, unlike
  // an alias. A sibling that needs aliases or children has to be pushed on its own.
  for (const std::string& n : names) out.push_back(node(n, flags));
}

// Built on the first call and kept for the life of the process; text() takes its values by value,
// so every flag made from this list owns a copy.
const std::vector<std::string>& effortLevels() {
  static const std::vector<std::string> v = {"auto", "low", "medium", "high", "max"};
  return v;
}
const std::vector<std::string>& permissionModes() {
  static const std::vector<std::string> v = {"read-only", "workspace-write", "danger-full-access", "plan"};
  return v;
}

// The help flag is repeated in each child because a node's flags do not reach its children;
// without it --help would not be offered after "config telemetry". That node has no --local, in
// line with configTelemetryCommand, which declares no flags of its own.
cliCompletionSpec configSpec(const cliCompletionFlag& h) {
  return node("config", {h},
              {node("reasoning-language", {none({"--local"}), h}), node("compact-ratio", {none({"--local"}), h}),
               node("currency", {none({"--local"}), h}), node("telemetry", {h})});
}

// Single pushes and addNodes calls alternate to keep one order across the whole list, so grouping
// the nodes by their flags would change the order of the candidates.
cliCompletionSpec mcpSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  subs.push_back(node("list", {h}, {}, {"ls"}));
  subs.push_back(node("get", {h}));
  // All five options take a value, and none has fixed candidates, so one text entry covers them.
  subs.push_back(node("add", {text({"--http", "--streamable-http", "--sse", "--env", "--header"}), h}));
  addNodes(subs, {"enable", "disable"}, {h});
  subs.push_back(node("retry", {h}, {}, {"connect"}));
  addNodes(subs, {"update", "import"}, {h});
  subs.push_back(node("browse", {text({"--limit"}), none({"--json"}), h}, {}, {"search"}));
  subs.push_back(node("install", {text({"--as"}), h}));
  subs.push_back(node("remove", {h}, {}, {"rm"}));
  return node("mcp", {h}, std::move(subs));
}

// --yes is declared under both install and remove, since an entry counts only for the node that
// holds it.
cliCompletionSpec pluginSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  subs.push_back(node("install", {none({"--yes", "--dry-run", "--link", "--replace"}), text({"--name"}), h}));
  addNodes(subs, {"list", "show"}, {h});
  subs.push_back(node("remove", {none({"--yes"}), h}, {}, {"uninstall"}));
  addNodes(subs, {"enable", "disable", "doctor"}, {h});
  return node("plugin", {h}, std::move(subs));
}

// The two shared entries are copied into create and edit, so an option added to the first one
// appears in both. The kind of a flag belongs to its entry, not to its name: --dir is a text value
// within that group and for try and run, but a path for list and delete.
cliCompletionSpec subagentSpec(const cliCompletionFlag& h) {
  const cliCompletionFlag texts = text({"--description", "--prompt", "--prompt-file", "--tools", "--color", "--dir"});
  const cliCompletionFlag effort = text({"--effort"}, effortLevels());
  std::vector<cliCompletionSpec> subs;
  subs.push_back(node("list", {path({"--dir"}), h}, {}, {"ls"}));
  subs.push_back(
      node("create", {texts, model({"--model"}), effort, h, text({"--scope"}, {"project", "global"})}, {}, {"new"}));
  subs.push_back(node("edit", {texts, model({"--model"}), effort, h}, {}, {"update"}));
  subs.push_back(node("delete", {none({"--yes"}), path({"--dir"}), h}, {}, {"remove", "rm"}));
  addNodes(subs, {"try", "run"}, {model({"--model"}), text({"--max-steps", "--dir"}), h});
  return node("subagent", {h}, std::move(subs));
}

// A command of its own beside "session": its --dir is a path, while the flag list used by
// sessionSpec has --dir as text.
cliCompletionSpec sessionsSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  addNodes(subs, {"reindex", "diagnose"}, {none({"--json"}), path({"--dir"}), h});
  return node("sessions", {h}, std::move(subs));
}

cliCompletionSpec reportSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  addNodes(subs, {"list", "show", "send", "delete"}, {h});
  return node("report", {h}, std::move(subs));
}

cliCompletionSpec sessionSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  addNodes(subs, {"list", "show", "status", "recovery"}, machineSessionCompletionFlags(h));
  return node("session", {h}, std::move(subs));
}

// The flag lists are built once and used at two depths, so "task stop" and "task monitor stop"
// accept the same flags. The two nested child lists must be complete before they are moved into
// their parents, as they are empty of use afterwards.
cliCompletionSpec taskSpec(const cliCompletionFlag& h) {
  const Flags list = completionTaskListFlags(h);
  const Flags events = completionTaskEventsFlags(h);
  const Flags control = completionTaskControlFlags(h);
  const Flags requeue = completionTaskRequeueFlags(h);

  std::vector<cliCompletionSpec> monitor;
  addNodes(monitor, {"list", "status"}, list);
  monitor.push_back(node("events", events));
  addNodes(monitor, {"stop", "cancel"}, control);
  monitor.push_back(node("requeue", requeue));
  monitor.push_back(node("open-session", list));

  // Only attach takes --session; its siblings use the plain list flags.
  std::vector<cliCompletionSpec> tmux;
  tmux.push_back(node("attach", completionTaskTmuxAttachFlags(h)));
  addNodes(tmux, {"status", "open", "detach"}, list);

  std::vector<cliCompletionSpec> subs;
  // These two differ from "task monitor list": they also take --project-root and --session.
  addNodes(subs, {"list", "show"}, completionTaskMachineListFlags(h));
  subs.push_back(node("monitor", {h}, std::move(monitor)));
  subs.push_back(node("status", list));
  subs.push_back(node("events", events));
  addNodes(subs, {"stop", "cancel"}, control);
  subs.push_back(node("requeue", requeue));
  subs.push_back(node("open-session", list));
  subs.push_back(node("tmux", {h}, std::move(tmux)));
  return node("task", {h}, std::move(subs));
}

}  // namespace

// The flag lists from here on are shared by sibling nodes, so a change to one reaches every node
// built from it. This one serves the four children of "session".
std::vector<cliCompletionFlag> machineSessionCompletionFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), text({"--dir", "--project-root"}), h};
}
std::vector<cliCompletionFlag> hookCompletionFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), text({"--dir", "--project-root", "--home-dir"}), h};
}
// Here --dir and --project-root are paths and so left to the shell, whereas the two lists above
// have them as text.
std::vector<cliCompletionFlag> completionTaskMachineListFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), path({"--dir", "--project-root"}), text({"--session"}), h};
}
std::vector<cliCompletionFlag> completionTaskListFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), path({"--dir"}), h};
}
std::vector<cliCompletionFlag> completionTaskEventsFlags(const cliCompletionFlag& h) {
  return {none({"--json", "--jsonl", "--follow"}), path({"--dir"}), text({"--after"}), h};
}
// Serves stop and cancel, both directly under task and under its monitor node.
std::vector<cliCompletionFlag> completionTaskControlFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), path({"--dir"}), text({"--expected-version", "--reason", "--idempotency-key"}), h};
}
// The control flags without --reason.
std::vector<cliCompletionFlag> completionTaskRequeueFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), path({"--dir"}), text({"--expected-version", "--idempotency-key"}), h};
}
std::vector<cliCompletionFlag> completionTaskTmuxAttachFlags(const cliCompletionFlag& h) {
  return {none({"--json"}), path({"--dir"}), text({"--session"}), h};
}

// Each catalog's flags are copied before the help flag is added, because the caller's list is
// const. Flags A and B become A, B, help. With no catalogs the reindex node still exists, with the
// help flag and no children.
cliCompletionSpec catalogCompletionSpec(const cliCompletionFlag& h, const std::vector<catalogCompletion>& catalogs) {
  std::vector<cliCompletionSpec> children;
  for (const catalogCompletion& c : catalogs) {
    Flags flags = c.completionFlags;
    flags.push_back(h);
    children.push_back(node(c.name, std::move(flags)));
  }
  return node("catalogs", {h}, {node("reindex", {h}, std::move(children))});
}

// "sessions" and "session" are two different children with different flags, not a name and its
// alias. --json is listed again in each child that takes it, because the entry on doctor itself
// covers only that level.
cliCompletionSpec doctorCompletionSpec(const cliCompletionFlag& h) {
  return node("doctor", {none({"--json"}), h},
              {node("sessions", {none({"--json"}), path({"--dir"}), h}),
               node("repair", {text({"--root"}), none({"--apply", "--project", "--json"}), h}),
               node("quality", {none({"--json"}), h}), node("session", {none({"--zip"}), text({"--out"}), h}),
               node("capabilities", {text({"--root", "--timeout"}), none({"--json", "--live"}), h})});
}

// Both shared lists put the help flag ahead of the flags particular to them, so --help is offered
// before --json or --prompt. rm has neither group and keeps just the scope, the directory and
// help.
cliCompletionSpec presetCompletionSpec(const cliCompletionFlag& h) {
  const cliCompletionFlag scope = text({"--scope"}, {"user", "project"});
  const Flags listing = {scope, path({"--dir"}), h, none({"--json"})};
  const Flags editing = {scope,
                         path({"--dir"}),
                         h,
                         text({"--prompt", "--tools", "--name", "--description"}),
                         path({"--prompt-file"}),
                         boolean({"--keep-coding-instructions", "--complete", "--include-runtime-context"})};
  std::vector<cliCompletionSpec> subs;
  addNodes(subs, {"list", "show"}, listing);
  addNodes(subs, {"new", "edit", "copy"}, editing);
  subs.push_back(node("rm", {scope, path({"--dir"}), h}));
  return node("preset", {h}, std::move(subs));
}

cliCompletionSpec hookCompletionSpec(const cliCompletionFlag& h) {
  std::vector<cliCompletionSpec> subs;
  addNodes(subs, {"list", "status"}, hookCompletionFlags(h));
  return node("hook", {h}, std::move(subs), {"hooks"});
}

// Entries used by run, chat and the root are made once here, so their names and fixed values
// cannot drift apart between the three.
cliCompletionSpec cliCompletionRootSpec(const std::vector<catalogCompletion>& catalogs) {
  const cliCompletionFlag h = none({"--help", "-h"});
  const cliCompletionFlag effort = text({"--effort"}, effortLevels());
  const cliCompletionFlag permission = text({"--permission-mode"}, permissionModes());
  const cliCompletionFlag preset = text({"--preset"}, {"default"});
  const cliCompletionFlag allowed = text({"--allowed-tools", "--allowedTools"});

  std::vector<cliCompletionSpec> cmds;
  // --resume is a session identifier here, while chat and the root use the session kind, whose
  // value may be left out. There "--resume --copy" can be a resume without a value followed by a
  // second flag.
  cmds.push_back(node(
      "run", {preset, model({"--model"}), text({"--max-steps"}), none({"--show-thinking"}), path({"--metrics"}),
              path({"--dir"}), none({"--continue", "-c"}), sessionID({"--resume", "-r"}), none({"--copy"}), effort,
              permission, none({"--print", "-p"}), none({"--events-jsonl"}),
              text({"--output-format"}, {"text", "json", "stream-json"}), path({"--add-dir"}), allowed,
              text({"--ablate"}, {"none", "all", "evidence", "planner", "subagent", "retrieval", "compaction"}), h}));
  cmds.push_back(
      node("chat",
           {preset, model({"--model"}), text({"--max-steps"}), none({"--continue", "-c"}), session({"--resume", "-r"}),
            none({"--copy"}), path({"--dir"}), effort, permission, path({"--add-dir"}), allowed, h},
           {}, {"code"}));
  cmds.push_back(node("setup", {none({"--local", "-l"}), h}));
  cmds.push_back(configSpec(h));
  cmds.push_back(node("init", {h}));
  cmds.push_back(node("acp", {model({"--model"}), text({"--planner"}, {"auto", "off"}),
                              text({"--sandbox-network"}, {"auto", "on", "off"}),
                              text({"--sandbox-bash"}, {"auto", "enforce"}), none({"--workspace-only"}), h}));
  cmds.push_back(mcpSpec(h));
  cmds.push_back(pluginSpec(h));
  cmds.push_back(presetCompletionSpec(h));
  cmds.push_back(subagentSpec(h));
  cmds.push_back(doctorCompletionSpec(h));
  cmds.push_back(sessionsSpec(h));
  cmds.push_back(catalogCompletionSpec(h, catalogs));
  cmds.push_back(reportSpec(h));
  cmds.push_back(sessionSpec(h));
  cmds.push_back(hookCompletionSpec(h));
  cmds.push_back(node("trust", {path({"--dir"}), none({"--yes", "-y", "--revoke"}), h}));
  cmds.push_back(taskSpec(h));
  cmds.push_back(node("review", {text({"--base", "--commit", "--instructions"}), model({"--model"}), h}));
  // `upgrade` takes only --check and --force; no channel flag is offered.
  cmds.push_back(node("upgrade", {none({"--check", "--force"}), h}, {}, {"update"}));
  // The three shell names are leaves with no flags, not even help, so nothing in the tree is
  // offered after them.
  cmds.push_back(node("completion", {h}, {node("bash", {}), node("zsh", {}), node("fish", {})}));
  cmds.push_back(node("version", {none({"--verbose", "--json"}), h}));
  cmds.push_back(node("docs-manifest", {h}));
  cmds.push_back(node("help", {h}));

  // These flags apply before any subcommand is chosen. Many repeat those of chat and run because
  // nothing is inherited in either direction; --acp and --version exist as flags only here, beside
  // the commands acp and version.
  return node("tarnwick",
              {preset, model({"--model"}), text({"--max-steps"}), none({"--print", "-p"}), none({"--continue", "-c"}),
               session({"--resume", "-r"}), none({"--copy"}), permission, effort, path({"--dir"}), path({"--add-dir"}),
               allowed, none({"--acp"}), none({"--version", "-v"}), h},
              std::move(cmds));
}

}  // namespace tw::cli::complete
