#pragma once

// The system prompt a runtime's sessions start with: the configured base
// prompt (a prompt file, the inline prompt or the built-in one) followed by
// the standing blocks every session carries.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config

namespace tw::boot {

// The three fixed blocks and the session-context note, in the order they
// are appended, each after a blank line.
extern const std::string_view kUserChoicesBlock;
extern const std::string_view kWorkPracticesBlock;
extern const std::string_view kReplyLanguageBlock;
extern const std::string_view kSessionContextNote;

// The composed prompt for the workspace root. A prompt file whose every
// candidate is missing falls back to the inline or built-in prompt with a
// warning notice on `sink`; any other failure of the prompt file ends the
// build with its error. `shape_base`, when given, turns the base prompt
// into the one the standing blocks follow (the output style and the preset).
Result<std::string> ComposeSystemPrompt(const config::Config& cfg, std::string_view root, const event::SinkPtr& sink,
                                        const std::function<std::string(std::string)>& shape_base = nullptr);

// The last two steps of the prompt, after the memory: with implicit skill
// invocation on, the skills block ("# Skills — playbooks you can invoke")
// after a blank line; then the persona the model's provider asks for.
std::string finishSystemPrompt(std::string prompt, bool implicit_skills, const config::ProviderEntry* entry);

// The planner's prompt: the fixed planner prompt, and under "# Planning
// context" the memory block and, with implicit skill invocation on, the
// read-only skills block, when they hold anything.
std::string plannerSystemPrompt(std::string_view memory_block, bool implicit_skills);

}  // namespace tw::boot
