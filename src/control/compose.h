#pragma once

// The composition of a turn's model input and the fixed texts the turn
// pipeline writes in the user's place (compose.cpp), the parsing of the
// protocol-recovery command and the hooks of the subagent runs
// (special_runs.cpp). Pure functions unless a comment says otherwise; any
// thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::agent {
struct PinnedContextSnapshot;
}  // namespace tw::agent
namespace tw::capability {
class Audit;
struct Catalog;
class SemanticRouter;
}  // namespace tw::capability
namespace tw::skill {
struct Skill;
}  // namespace tw::skill

namespace tw::control {

struct resolvedReferences;

// The bracketed workflow notice put, followed by an empty line, in front of
// every user turn prepared in plan mode; a child agent in plan mode gets
// the same bytes in front of its first message.
extern const std::string_view kPlanModeNotice;
// The text the host submits as the synthetic turn that starts executing an
// approved plan.
extern const std::string_view kPlanApprovedNotice;
// The input of a protocol-recovery turn (guidance follows after
// "\n\nUser guidance: ").
extern const std::string_view kProtocolRecoveryPrompt;

// The user's own words of a composed user message: up to four passes, each
// removing the leading transient host blocks and a leading plan-mode
// notice with the empty line after it; the result trimmed.
std::string StripComposePrefixes(std::string_view text);
// The text without a leading "Referenced context:" heading and the
// "file", "dir", "resource", "image" and "path-instructions" entries after
// it; text without the heading comes back unchanged.
std::string StripReferencedContextPrefix(std::string_view text);
// Whether a user message is one the host wrote in the user's place: the
// plan-approved notice (after transient blocks are removed and the rest
// trimmed) or host recovery guidance.
bool IsSyntheticUserMessage(std::string_view text);
// The "<memory-update>" block of pending memory notes, ending in an empty
// line; empty for no notes.
std::string memoryUpdateBlock(const std::vector<std::string>& notes);
// The input with the plan-mode notice and an empty line in front.
std::string withPlanModeNotice(std::string_view input);

// "/recover-context [id] [guidance...]": (record id, the guidance words
// joined by single spaces, true); ("", "", false) when the first word is
// anything else.
std::tuple<std::string, std::string, bool> ParseProtocolRecoveryCommand(std::string_view line);
// The recovery turn's input: the fixed prompt, and the guidance after
// "\n\nUser guidance: " when it is not blank.
std::string protocolRecoveryInput(std::string_view guidance);

// The references a synchronous reference turn froze before it ran (the
// turn uses them instead of resolving its input); null when none.
const resolvedReferences* frozenTurnReferences(const Context& ctx);

// Loads the snapshot of a session's pinned-context file (cancellable; the
// path may name a file that does not exist yet).
using PinnedContextLoader =
    std::function<Result<agent::PinnedContextSnapshot>(const Context& ctx, const std::string& path)>;

// One run of a subagent skill on behalf of the controller's session.
struct SubagentSkillRun {
  std::string profile;         // the skill's slash name as asked
  std::string skill;           // the skill's Name
  std::string task;            // the trimmed task
  std::string parent_session;  // the controller's session id ("" without one)
  bool read_only = false;
};
// Runs a subagent skill synchronously; its output text.
using SubagentSkillRunner = std::function<Result<std::string>(const Context& ctx, const SubagentSkillRun& run)>;

// What capability routing of a turn needs: the current capability catalog
// of the turn's agent (its tools, the enabled skills and the MCP servers
// with their state), the semantic router that widens weak matches (may be
// absent), the audit that counts the routes (may be absent), and whether
// capabilities that are not ready are reached through use_capability.
struct CapabilityRouting {
  std::function<capability::Catalog()> catalog;
  std::shared_ptr<capability::SemanticRouter> router;
  std::shared_ptr<capability::Audit> audit;
  bool capability_proxy = true;
};

}  // namespace tw::control
