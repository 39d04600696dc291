#pragma once

// Custom slash commands: Markdown files of command directories whose body,
// with the user's arguments put in, becomes the prompt when the user types
// "/<name>". Loading reads the directories afresh on every call and keeps no
// state, so any number of loads may run at once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "command/root.h"

namespace tw::tool {
class Tool;
}  // namespace tw::tool

namespace tw::command {

struct Command {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Body;
  std::string Source;  // the file it was read from
  // The installed plug-in package that contributes it; "" for the user's own.
  std::string Plugin;
  std::string ShortName;

  // The body with the argument words put in: "$$" is "$", "$ARGUMENTS" all
  // words joined by single spaces, "$N" word N (empty when there is none).
  // Nothing else is touched and replaced text is not scanned again.
  std::string Render(const std::vector<std::string>& args) const;
};

// The body of a command with the argument words put in (see Command::Render).
std::string RenderBody(std::string_view body, const std::vector<std::string>& args);

struct LoadResult {
  std::vector<Command> commands;  // sorted by name
  // "command load: ..." naming every command file that could not be read;
  // the other commands load all the same.
  Error error;
};

// The commands of the roots, given in increasing precedence (a later root
// wins a name). A plug-in root's commands are named "<package>:<name>" and
// give way to a plain command of the same name.
LoadResult LoadRoots(const std::vector<Root>& roots);
// LoadRoots over plain folders.
LoadResult Load(const std::vector<std::string>& dirs);

struct RootInfo {
  std::string Dir;
  std::string Status;  // "ok", "missing", "not-directory", "unreadable"
};

enum class CandidateStatus { kWinner, kShadowed, kError };
std::string_view CandidateStatusName(CandidateStatus s);

struct Candidate {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Root;
  CandidateStatus Status = CandidateStatus::kWinner;
  std::string WinnerPath;
  std::string Error;
};

struct InspectResult {
  std::vector<RootInfo> roots;
  std::vector<Candidate> candidates;
  std::vector<Command> commands;  // the winners, sorted by name
};

// Every definition of every name in the folders (in increasing precedence),
// with the winner of each name and the ones it shadows.
InspectResult Inspect(const std::vector<std::string>& dirs);

// One command as the slash-command tool offers it.
struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  // Must be safe to call from several threads at once.
  std::function<std::string(const std::vector<std::string>&)> Render;
};

// The entry of a loaded command.
SlashEntry EntryFor(const Command& c);

// The model's "slash_command" tool over the entries (a later entry of the
// same name wins). The tool is immutable.
std::shared_ptr<const tool::Tool> NewSlashCommandTool(const std::vector<SlashEntry>& entries);

}  // namespace tw::command
