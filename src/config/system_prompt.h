#pragma once

// The base system prompt: the file named by agent.system_prompt_file, else
// the inline agent.system_prompt, else the built-in prompt. A file named by
// the project is read confined to the workspace; one named by the user is
// looked for in the workspace, then in the data home.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::config {

// The payload of a prompt file that could not be used (As<SystemPromptFileError>).
struct SystemPromptFileError {
  std::string configured;
  std::vector<std::string> candidates;
  std::vector<Error> errors;
  bool all_missing = false;
};

// "system_prompt_file %q not found at any configured location: a, b" or
// "... could not be read from any configured location: a, b: <failures>";
// the failures are its causes.
Error newSystemPromptFileError(std::string_view configured, std::vector<std::string> candidates,
                               std::vector<Error> errors);

// The file read beneath the root (no "..", no link leads out), decoded to UTF-8.
Result<std::string> readProjectSystemPromptFile(std::string_view root, std::string_view file);

}  // namespace tw::config
