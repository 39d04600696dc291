#pragma once

// Project hook approval. Hooks declared in a project's own settings file
// arrive with the workspace (a cloned repository), so they run only once the
// user approved exactly that declaration and the scripts it names. The
// project's hooks form one program ("hooks", ".tarnwick/settings.json") of
// the project-program store (config/project_programs.h), whose digest covers
// the settings' "hooks" object and the content of every workspace file the
// commands name as a program, a script or an argument. Files a command only
// writes (the targets of ">", ">>", "2>", "&>", ">|", the words of a here-
// string, the files of `tee`) are its output, not its code, and do not
// count. Any change to the rest withdraws the approval; other keys of the
// settings file do not count.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/project_scope.h"
#include "hook/settings.h"

namespace tw::hook {

struct Outcome;
struct RunResult;

inline constexpr std::string_view kHooksProgramKind = "hooks";
inline constexpr std::string_view kHooksProgramName = ".tarnwick/settings.json";

// The approvable program of the project's settings file on disk; none when
// the file cannot be read or decoded or declares no usable hook.
std::optional<config::ProjectProgram> ProjectHooksProgram(std::string_view project_root);
// The program when the project declares usable hooks that are not approved
// in the options' data home; none otherwise. skip_project is not consulted.
std::optional<config::ProjectProgram> PendingProjectHooks(const LoadOptions& options);
// Approves the program the given hooks would form as the project's settings
// (not the file on disk). No usable hook: success, nothing stored.
Error ApproveProjectHooksAs(const LoadOptions& options, const std::map<std::string, std::vector<HookConfig>>& hooks);

// The project step of Load: appends the document's hooks, each carrying the
// program record, only when that program is approved.
void appendApprovedProjectHooks(std::vector<ResolvedHook>& list, const LoadOptions& options, const Settings& settings,
                                std::string_view settings_path);
// Whether the store of the options' data home approves the program for the
// project root; an unreadable store or no data home means no.
bool projectProgramApproved(const LoadOptions& options, const config::ProjectProgram& program);
// Before a hook runs: when it carries a program whose named files changed,
// adds the refusal outcome ("error", exit -1, the verification error) to
// the result and returns true: the hook must not run.
bool refuseChangedHook(RunResult& result, const ResolvedHook& hook);

// The builder behind the above: the program of a document, or none when it
// has no usable hook.
std::optional<config::ProjectProgram> projectHooksProgram(std::string_view root, std::string_view settings_path,
                                                          const Settings& settings);
// The static words of a command that name files (hold "/", "\" or "."),
// from the shell parse, leaving out the files it only writes (see above)
// and looking inside substitutions; a command that does not parse gives
// all its fields.
std::vector<std::string> commandWords(std::string_view command);

}  // namespace tw::hook
