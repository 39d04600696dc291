#pragma once

// How a shell command may be approved at all: its approval level, the
// top-level segments that the policy decides one by one, and the read-only
// hint for a call of the shell tool.
//
// Levels (higher is stricter):
//   0  a plain command: static words, no expansion, assignment, redirection
//      (other than harmless ones), unquoted glob, nested or indirect execution;
//   1  an expansion, assignment, redirection or unquoted glob, or an "env"
//      wrapper that sets variables: only an exact rule or the read-only hint
//      allows it;
//   2  a command that cannot be analysed, whose name is not static, that holds
//      a command or process substitution or runs other code indirectly: only
//      an exact rule allows it.
//
// Pure functions; safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/shellparse.h"

namespace tw::permission {

uint8_t classifyBashApproval(std::string_view line);
uint8_t classifyBashSegmentApproval(std::string_view segment);

// The top-level segments of a compound line with more than one segment;
// empty otherwise.
std::vector<std::string> DecomposeBashCommand(std::string_view line);

// The read-only hint for the raw JSON arguments of a shell-tool call.
bool BashCommandIsReadOnly(std::string_view raw_args);
// The command's static effect is a proven reader.
bool isReadOnlyBashSubject(std::string_view command);

// The command with its harmless redirections taken out, or as it is.
std::string cleanedForMatch(std::string_view command);
// AnalyzeApprovalFeatures of a text, the last few kept per thread.
const std::optional<shellparse::ApprovalFeatures>& approvalFeatures(std::string_view text);

// Word tests.
bool isIndirectExecution(const std::vector<std::string>& words);
std::string executableBase(std::string_view word);
bool hasShellCommandFlag(const std::vector<std::string>& args);
bool hasAnyFoldedArg(const std::vector<std::string>& args, const std::vector<std::string_view>& flags);
bool awkUsesOnlyScriptFiles(const std::vector<std::string>& args);
bool hasEnvWrapperAssignment(const std::vector<std::string>& words);
bool isEnvironmentAssignment(std::string_view word);

}  // namespace tw::permission
