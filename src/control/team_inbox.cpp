// Team deliveries: work a team seat gets from the team service is queued as
// an item of the session's durable inbox marked with the team keys, and
// runs from there as a team turn (inbox_dispatch.cpp): checked to be still
// pending, under the ceiling that came with it, as host input, and settled
// with the team service once with the turn's final answer.

#include <exception>
#include <utility>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/team_binding.h"
#include "control/team_directory.h"
#include "control/team_inbox.h"
#include "provider/message.h"
#include "sandbox/confinement.h"
#include "sessioninbox/records.h"
#include "team/seat.h"
#include "tool/bindings.h"

namespace tw::control {

const ContextKey<bool> teamInputKey{"teamInput"};

std::map<std::string, std::string> teamDeliveryExtra(const team::Delivery& d) {
  return {
      {std::string(kTeamExtraKind), d.Kind},         {std::string(kTeamExtraFrom), d.From},
      {std::string(kTeamExtraExchange), d.Exchange}, {std::string(kTeamExtraServing), Join(d.Serving, ",")},
      {std::string(kTeamExtraStep), d.Step},         {std::string(kTeamExtraGroup), d.Group},
      {std::string(kTeamExtraCeiling), d.Ceiling},
  };
}

std::pair<std::string, std::string> teamFinalAnswer(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == provider::kRoleUser) break;
    if (it->role != provider::kRoleAssistant) continue;
    if (TrimSpace(it->content.view()).empty()) continue;
    return {it->id, std::string(it->content.view())};
  }
  return {};
}

Context teamHostInput(const Context& ctx) {
  return agent::WithInputMessageOrigin(ctx, "host");
}

bool teamInput(const Context& ctx) {
  const bool* v = ctx.Value(teamInputKey);
  return v && *v;
}

Error Controller::DeliverTeam(const team::Delivery& d) {
  if (!team_.bound()) return teamRefuse("team.disabled", kTeamDisabledMessage);
  InboxRequest req;
  req.Source = "team:" + d.From;
  req.Idempotency = d.Key;
  req.Display = d.Display;
  req.Raw = d.Text;
  req.Submit = d.Text;
  req.Extra = teamDeliveryExtra(d);
  TW_TRY(EnqueueInbox(req));
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
  }
  // The append is durable; the dispatch wakes on a task of its own so the
  // team host never waits for a turn.
  startInboxTask([](Controller& c) { c.NotifyInboxRuntimeReady(); });
  return Error();
}

}  // namespace tw::control
