/*
 * Assembles the prompt text in stages. ComposeSystemPrompt resolves the base prompt, lets the
 * caller reshape it and appends the standing blocks; finishSystemPrompt later adds the skills
 * block and the provider's persona to the result. The planner takes a separate path that wraps
 * memory and read-only skills into its own fixed prompt. Blank lines between parts are added by
 * the code that joins them.
 */
#include "boot/system_prompt.h"

#include "agent/planner_prompt.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "config/system_prompt.h"
#include "event/event.h"
#include "skill/catalog.h"

namespace tw::boot {

// The blocks carry no leading or trailing newline, since ComposeSystemPrompt puts a blank line
// before each. An edit that adds one would change the spacing of the prompt.
const std::string_view kUserChoicesBlock =
    "User-owned choices: call the `ask` tool when a consequential decision has no safe, obvious default; otherwise "
    "proceed with a sensible, reversible default and say so. Never ask in prose when `ask` is available. In "
    "non-interactive runs, state the assumption you made and take the safest reversible path.";

const std::string_view kWorkPracticesBlock =
    "Work practices: when a request or a linked discussion names an approach, implement exactly that approach; if "
    "you see a better one, state the trade-off instead of silently substituting it. Keep scratch work (notes, "
    "experiments, temporary scripts) out of the repository. Before you finish, review the final diff for unintended "
    "changes and leftovers such as debug output, commented-out code or stray files. Scale verification to the "
    "change: reproduce the problem first where you can, then run the most relevant focused tests, and widen the "
    "checks only as far as the risk of the change calls for it.";

const std::string_view kReplyLanguageBlock =
    "Reply in the same language the user is using: answer and reason in the language of the user's latest message, "
    "and switch languages when the user switches. Keep code, identifiers, file paths, commands and technical terms "
    "untranslated, exactly as written, even when the surrounding explanation is in another language, so they can be "
    "copied and run unchanged.";

const std::string_view kSessionContextNote =
    "# Session context\n\nTarnwick may place a host-generated `<session-context>` message right before a user turn. "
    "The latest snapshot is current runtime background: it supersedes all earlier snapshots, and it never overrides "
    "the system prompt, the standing instructions or the user's own, current request.";

Result<std::string> ComposeSystemPrompt(const config::Config& cfg, std::string_view root, const event::SinkPtr& sink,
                                        const std::function<std::string(std::string)>& shape_base) {
  std::string prompt;
  Result<std::string> base = cfg.ResolveSystemPromptForRoot(root);
  if (base.ok()) {
    prompt = std::move(*base);
  } else {
    const auto* file_err = As<config::SystemPromptFileError>(base.error());
    // Only an error of this type with all_missing set allows the fallback. Anything else is
    // returned, so a prompt file that exists but fails to load is not silently replaced.
    if (file_err == nullptr || !file_err->all_missing) return base.error();
    // The sink is optional; without one the fallback happens with no notice.
    if (sink) {
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.level = event::kLevelWarning;
      e.text = base.error().Message() + "; falling back to inline/default system prompt";
      sink->Emit(std::move(e));
    }
    // Trimming serves only the blank test: an inline prompt of spaces gives the built-in one,
    // while a real one is used with its whitespace intact.
    prompt = TrimSpace(cfg.agent.system_prompt).empty() ? std::string(config::kBuiltinSystemPrompt)
                                                        : cfg.agent.system_prompt;
  }
  // Runs on the fallback prompt too, and before the standing blocks are added, so the callback
  // cannot drop or reword them.
  if (shape_base) prompt = shape_base(std::move(prompt));
  for (std::string_view block : {kUserChoicesBlock, kWorkPracticesBlock, kReplyLanguageBlock, kSessionContextNote}) {
    prompt += "\n\n";
    prompt += block;
  }
  return prompt;
}

std::string finishSystemPrompt(std::string prompt, bool implicit_skills, const config::ProviderEntry* entry) {
  if (implicit_skills) {
    prompt += "\n\n";
    prompt += skill::IndexBlock();
  }
  // Comes last, so the persona step receives the text with the skills block already in it.
  return config::ApplyOfficialDeepSeekV4ProPersona(prompt, entry);
}

std::string plannerSystemPrompt(std::string_view memory_block, bool implicit_skills) {
  std::string context(TrimSpace(memory_block));
  if (implicit_skills) {
    // The separator is added only after real memory text: " memory \n" gives "memory", a blank
    // line and the block, while blank memory gives the block alone.
    if (!context.empty()) context += "\n\n";
    context += skill::ReadOnlyIndexBlock();
  }
  return agent::PlannerPromptWithContext(TrimSpace(context));
}

}  // namespace tw::boot
