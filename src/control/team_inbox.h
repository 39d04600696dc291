#pragma once

// The inbox items of team deliveries and what a team turn takes from them.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tw::provider {
struct Message;
}  // namespace tw::provider
namespace tw::team {
struct Delivery;
}  // namespace tw::team

namespace tw::control {

// The extra keys of a team delivery's inbox item; an item holds all seven.
inline constexpr std::string_view kTeamExtraKind = "team.kind";
inline constexpr std::string_view kTeamExtraFrom = "team.from";
inline constexpr std::string_view kTeamExtraExchange = "team.exchange";
inline constexpr std::string_view kTeamExtraServing = "team.serving";
inline constexpr std::string_view kTeamExtraStep = "team.step";
inline constexpr std::string_view kTeamExtraGroup = "team.group";
inline constexpr std::string_view kTeamExtraCeiling = "team.ceiling";

// Marks a turn's input as the team's (true).
extern const ContextKey<bool> teamInputKey;

// The seven extra keys of the delivery, empty values included ("team.serving"
// joined with ",").
std::map<std::string, std::string> teamDeliveryExtra(const team::Delivery& d);
// The last assistant message with text after the last user message: its id
// and its content as stored; two empty strings when there is none.
std::pair<std::string, std::string> teamFinalAnswer(const std::vector<provider::Message>& messages);
// The context with the input message origin "host".
Context teamHostInput(const Context& ctx);
// Whether the context carries teamInputKey set to true.
bool teamInput(const Context& ctx);

}  // namespace tw::control
