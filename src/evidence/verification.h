#pragma once

// Static recognition of shell command lines: verification runs (tests, type
// checks, linters that change nothing), commands that may change anything,
// inline interpreter code, and commands that review changes or name paths.
// Nothing is executed; the line is split and parsed and its words compared
// with fixed tables. Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tw::evidence {

// True when the line runs at least one verification and every other segment
// is a known command without effects.
bool IsVerificationCommand(std::string_view command);
// The test of one command segment's words.
bool BashSegmentIsVerification(const std::vector<std::string>& words);
// True when the line may change anything (blank or unsplittable lines too).
bool BashMayMutate(std::string_view command);
// True when a shell call's "command" hands code inline to an interpreter
// (node -e, python -c, deno eval and the like).
bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args_json);
bool BashCommandUsesOpaqueInlineInterpreter(std::string_view command);
// True when some segment is diff, cmp, git diff, git status or git show.
bool CommandReviewsChanges(std::string_view command);
// True when the command is one plain simple command (cat, cmp, diff, head,
// tail, git diff, git show REV:PATH) whose output shows the content of the
// path (given normalised and lower-cased).
bool CommandShowsContentForPath(std::string_view command, std::string_view path);
// True for exactly "git diff" (any case, git by any path), nothing more.
bool CommandShowsWholeGitDiff(std::string_view command);
// True when the lower-cased command (backslashes as slashes) contains one of
// the lower-cased paths.
bool CommandMentionsPaths(std::string_view command, const std::vector<std::string>& paths);

}  // namespace tw::evidence
