#pragma once

// The texts a team agent's model gets about itself, its team, its groups,
// the messages sent to it and the answers to its own. What agents or users wrote is data:
// it is framed or defused (hostframe) so that it cannot open or close a
// frame of the system's own, and the texts say that it grants nothing.
// Frame attribute values are only ids, numbers, fixed words and Token
// output (hostframe quotes them but does not defuse them). Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "hostframe/hostframe.h"
#include "team/seat.h"
#include "teamroster/exchanges.h"
#include "teamroster/roster.h"

namespace tw::team {

// A display line and the text given to the model.
struct Rendered {
  std::string display;
  std::string text;
};

// Who the agent is.
std::string renderIdentity(const teamroster::Agent& agent);
// The other agents (at most 32) and the reader's groups (at most 16).
std::string renderRoster(std::string_view reader, const teamroster::Roster& roster);
// A message delivered to its recipient.
Rendered renderMessage(std::string_view text, const teamroster::Agent& sender, const teamroster::Exchange& exchange);
// The answer (or its absence) delivered back to the sender.
Rendered renderReply(const teamroster::Agent& replier, const teamroster::Exchange& exchange, const Settlement& s);
// The display name of an agent id: "user", the agent's name token, or the id
// itself when no current agent has it.
std::string agentName(std::string_view id, const teamroster::Roster& roster);
// The group as its member sees it: members, who answers the user, notice.
std::string renderGroup(const teamroster::Roster& roster, const teamroster::Group& group);
// The prompt that opens a member's turn in a group round, over the log lines
// the member has not seen yet (in log order).
std::string renderGroupTurn(std::string_view member, const std::vector<teamroster::GroupLine>& lines,
                            const teamroster::Roster& roster, const teamroster::Group& group,
                            const teamroster::RoundState& round);
// One log line as a frame: "event" without a body, else "line" around its
// defused text; only an agent's lines carry an "agent" attribute.
hostframe::Fragment lineFrame(const teamroster::Roster& roster, const teamroster::GroupLine& line);

// The exchange state (and reply status) an outcome gives.
std::string_view stateOfOutcome(std::string_view outcome);

}  // namespace tw::team
