#pragma once

// What the chat's slash commands and @-references need of the controller:
// the escaping of paths inside @-reference tokens, who owns a slash name
// (custom command, skill or the built-in), the live data of argument
// completion and the argument tables, and the role through which the
// composer reads and drives its session (ComposerSession).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "control/branches.h"
#include "skill/skill.h"

namespace tw::command {
struct Command;
}  // namespace tw::command
namespace tw::memory {
struct Set;
}  // namespace tw::memory
namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::control {

// ---- @-reference paths

// The path with a backslash before every blank and tab, so that it stands
// in an @-reference token as one word.
std::string EscapeRefPath(std::string_view path);
// The reverse: every backslash directly followed by a blank or a tab is
// dropped; a path without backslashes is returned unchanged.
std::string UnescapeRefPath(std::string_view path);

// ---- slash name owners

// With blanks trimmed and one leading "/" removed: 2 when a custom command
// has that name, 1 when a skill answers to that slash name, 0 otherwise
// (also for an empty name).
int ResolveSlashCommandOwner(std::string_view name, const std::vector<command::Command>& commands,
                             const std::vector<skill::Skill>& skills);
// The first unowned of "tarnwick:<name>", "tarnwick:builtin:<name>", then
// "tarnwick:builtin:<name>:<n>" with n from 2.
std::string QualifiedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                      const std::vector<skill::Skill>& skills);
// The name under which a built-in is reachable: itself (without "/") while
// nobody owns it, else QualifiedBuiltinSlashName.
std::string ResolvedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                     const std::vector<skill::Skill>& skills);
// Whether a command word runs the built-in documentation command: "docs"
// (with or without "/") while nobody owns it, and its qualified name
// ("tarnwick:docs" while that is free) always.
bool IsBuiltinDocsSlash(std::string_view word, const std::vector<command::Command>& commands,
                        const std::vector<skill::Skill>& skills);

// ---- argument completion

// The live data of argument completion.
struct ArgData {
  std::vector<skill::Skill> Skills;
  std::vector<skill::Skill> DisabledSkills;
  std::vector<std::string> ServerNames;
  std::vector<std::string> ConfiguredMCP;
  std::vector<std::string> DisconnectedMCP;
  std::vector<std::string> ModelRefs;
  std::string CurrentModel;
  std::vector<std::string> EffortLevels;
  std::vector<std::string> ProviderNames;
  std::string CurrentProvider;
  std::vector<std::string> PluginNames;
  std::vector<std::string> MemoryRefs;
  std::vector<std::string> MemoryArchives;
};

struct SlashItem {
  std::string Label;
  std::string Insert;
  std::string Hint;
  bool Descend = false;
};

struct SlashArgItemsResult {
  std::vector<SlashItem> items;
  int start = 0;  // byte offset where the argument begins
  bool found = false;
};

// The completion items of the last, partly typed word of a slash
// command's arguments (slash_args.cpp): `start` is the byte offset where
// that word begins, `found` whether the command word (exact, case-sensitive,
// followed by a space or tab) is one with an argument table. The loader
// runs at most once, and only for the commands that complete from session
// data (model, provider, effort, plugin(s), skill(s), mcp, memory); it may
// be empty. Pure otherwise.
SlashArgItemsResult SlashArgItemsLazy(std::string_view text, const std::function<ArgData()>& load);
// SlashArgItemsLazy with the data given.
SlashArgItemsResult SlashArgItems(std::string_view text, const ArgData& data);

// The distinct trimmed identifiers and names of all memories, and the
// trimmed paths of archived memories; empty lists without a set.
std::pair<std::vector<std::string>, std::vector<std::string>> MemoryCompletionData(const memory::Set* set);

// ---- slash dispatch (slash_dispatch.cpp, management.cpp)

// Whether a command word is one of the ten management commands the
// controller answers in place (/mcp, /hooks, /model, /skill, /skills,
// /memory, /plugin, /plugins, /provider, /reload-cmd).
bool isManagementCommand(std::string_view word);

// "/goal" with its action ("status", "clear", "pause", "resume", "set") and
// the text to set.
struct GoalCommand {
  std::string action;
  std::string text;
  bool ok = false;
};
GoalCommand ParseGoalCommand(std::string_view line);

// A memory quick-add line: one line beginning with "# " or "#" and a tab;
// the note is the trimmed rest after "#".
std::pair<std::string, bool> MemoryQuickAddNote(std::string_view text);

// ---- the composer's session role

struct ExtensionActionView {
  std::string PluginID;
  std::string ActionID;
  std::string Label;
  std::string Slash;  // "/<plugin>:<action>"
};

// What the chat's composer reads of its session and how it sends a prompt.
// Every operation may be called from the chat's update thread at any time.
class ComposerSession {
 public:
  virtual ~ComposerSession() = default;
  // The conversation of the bound session, oldest first.
  virtual std::vector<provider::Message> History() const = 0;
  // The workspace root ("" when none).
  virtual std::string WorkspaceRoot() const = 0;
  // A turn is running.
  virtual bool Running() const = 0;
  // Submits a turn: the message sent to the model and the raw input as typed.
  virtual Error SendWithRaw(std::string_view message, std::string_view raw) = 0;
  virtual std::vector<ExtensionActionView> ExtensionActions() const = 0;
  virtual Result<std::vector<BranchInfo>> Branches() const = 0;
  virtual std::vector<skill::Skill> DisabledSkills() const = 0;
  virtual std::vector<std::string> ConfiguredMCPNames() const = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() const = 0;
  // The memory set of the session; null when there is none.
  virtual const memory::Set* Memory() const = 0;
  // --- extension actions in the chat (extension_actions.cpp)
  // Runs an extension action by its "/<plugin>:<action>" name with its
  // named arguments; the action's answer. Refused by default ("extension UI
  // is not available on this host").
  virtual Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view slash,
                                                    const std::map<std::string, std::string>& args);
  // --- shared history (chat_turns.cpp)
  // History as the session's own immutable records, without copying them
  // (by default each message of History in a record of its own).
  virtual std::vector<std::shared_ptr<const provider::Message>> HistoryRecords() const;
};

// --- extension actions in the chat (extension_actions.cpp)
// The arguments of an extension action from the words after its command:
// "name=value" words by name (a later word wins; the value may be empty),
// every other word (no "=", or "=" first) whole under "arg1", "arg2", ...
// counting the positional words only. nullopt without words.
std::optional<std::map<std::string, std::string>> ParseExtensionActionArgs(const std::vector<std::string>& words);
// The action a command word names: "/<plugin>:<action>" with a non-blank
// plug-in part and an action of lower-case letters, digits and hyphens,
// matched on both identifiers; nullopt when it does not parse or none
// matches.
std::optional<ExtensionActionView> MatchExtensionAction(const std::vector<ExtensionActionView>& actions,
                                                        std::string_view word);

}  // namespace tw::control
