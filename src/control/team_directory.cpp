// The team directory behind the team tools of a seat: every call is judged
// by the team service under the caller identity made here (the seat, the
// team work of the running turn and the ceiling of the session's approval
// mode), standing changes are put to the person first, and the service's
// errors become coded refusals the model can act on.

#include "control/team_directory.h"

#include <utility>
#include <vector>

#include "agent/subagent_lifecycle.h"
#include "control/controller.h"
#include "control/owners.h"
#include "control/team_binding.h"
#include "team/seat.h"
#include "team/shared_memory.h"
#include "teamroster/roster.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::control {
namespace {

struct refusalRow {
  const Error* err;
  std::string_view code;
};

// The rows in the order they are tried; a wrapped error matches by
// identity.
const std::vector<refusalRow>& refusalTable() {
  static const std::vector<refusalRow> rows = {
      {&team::kErrApprovalRequired, "team.approval_required"},
      {&teamroster::kErrAgentCapacity, "team.limit"},
      {&teamroster::kErrGroupCapacity, "team.limit"},
      {&team::kErrSelfMessage, "team.self"},
      {&team::kErrMessageEmpty, "team.invalid"},
      {&team::kErrMessageTooLong, "team.too_long"},
      {&team::kErrUpstream, "team.upstream"},
      {&team::kErrHandedOnTooOften, "team.depth"},
      {&team::kErrTooManyUnanswered, "team.limit"},
      {&team::kErrTooManyCreated, "team.limit"},
      {&team::kErrSendingTooFast, "team.rate_limited"},
      {&team::kErrUnavailable, "team.unavailable"},
      {&team::kErrNotInGroup, "team.not_in_group"},
      {&team::kErrNotMembersTurn, "team.not_your_turn"},
      {&team::kErrHandCount, "team.invalid"},
      {&team::kErrNotMainAgent, "team.not_main"},
      {&team::kErrOnlyItself, "team.self_only"},
      {&team::kErrNotGroupAdmin, "team.not_admin"},
      {&team::kErrGroupArchived, "team.archived"},
      {&teamroster::kErrNoSuchAgent, "team.unknown_agent"},
      {&teamroster::kErrNoSuchGroup, "team.unknown_group"},
      {&teamroster::kErrNotMember, "team.not_member"},
      {&teamroster::kErrGroupSize, "team.group_size"},
      {&teamroster::kErrNameTaken, "team.name_taken"},
      {&teamroster::kErrNoMainAgent, "team.last_main"},
      {&teamroster::kErrRequestReused, "team.request_reused"},
      {&teamroster::kErrTeamOpen, "team.read_only"},
      {&teamroster::kErrConflict, "team.conflict"},
      {&teamroster::kErrTooLong, "team.too_long"},
      {&teamroster::kErrRequired, "team.invalid"},
      {&teamroster::kErrInvalid, "team.invalid"},
  };
  return rows;
}

}  // namespace

Error teamRefuse(std::string_view code, std::string_view message) {
  return tool::Refusal{std::string(code), std::string(message)}.ToError();
}

Error teamRefusal(const Error& err) {
  if (!err) return Error();
  for (const refusalRow& row : refusalTable()) {
    if (Is(err, *row.err)) return teamRefuse(row.code, err.Message());
  }
  return err;
}

std::shared_ptr<tool::TeamDirectory> Controller::newTeamDirectory() {
  return std::make_shared<teamDirectory>(weak_from_this());
}

}  // namespace tw::control
