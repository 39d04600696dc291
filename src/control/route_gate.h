#pragma once

// The planner route gate: how the planner-executor runs a turn, decided
// without a model from the turn's metadata and fixed lexical tests of the
// person's words in English and Chinese (quoted parts do not count).

#include <string>
#include <string_view>

#include "agent/planner_route.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::control {

// What the controller's turn pipeline knows about a turn when it prepares it.
struct plannerTurnMetadata {
  std::string UserText;
  bool Synthetic = false;
  bool ExplicitPlanMode = false;
  bool ExplicitGoalStart = false;
  bool HasConversationContext = false;
};

Context WithPlannerTurnMetadata(const Context& ctx, plannerTurnMetadata metadata);
// The turn's metadata, or null when the context carries none.
const plannerTurnMetadata* PlannerTurnMetadataFrom(const Context& ctx);

// The route and reason of a turn. Pure; safe from any thread.
agent::PlannerDecision DecidePlannerRoute(const Context& ctx, std::string_view input);

// The lexical tests, exposed for their own tests and benchmarks.
// Quoted spans become spaces, character for character.
std::string PlannerDirectiveText(std::string_view normalised);
// A term contained in a text: a substring for non-ASCII or multi-part
// terms, otherwise one whole word.
bool PlannerTermContained(std::string_view text, std::string_view term);

}  // namespace tw::control
