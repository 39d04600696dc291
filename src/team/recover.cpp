// Restart recovery: no seat turn survives the process, so every round that
// was active is cut and paused, every open exchange is interrupted, and
// every sender still owed an answer is told that none is coming.

#include "team/on_exit.h"
#include "team/seat.h"

namespace tw::team {

Error Service::Recover(const Context& ctx) {
  OnExit on_exit([this] { changed(); });
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(std::vector<teamroster::Exchange> book, teamroster::Exchanges(store_));
  std::vector<Error> errs;
  errs.push_back(recoverRounds(ctx, roster));
  std::vector<teamroster::Exchange> owed;
  for (const auto& x : book) {
    if (teamroster::Settled(x.State)) {
      if (!x.Returned) owed.push_back(x);
      continue;
    }
    auto updated = teamroster::SetExchangeState(ctx, store_, x.ID, teamroster::kExchangeInterrupted, now());
    if (!updated.ok()) {
      errs.push_back(updated.error());
      continue;
    }
    owed.push_back(*std::move(updated));
  }
  for (const auto& x : owed) {
    Settlement s;
    s.Outcome = std::string(kOutcomeInterrupted);
    // An answer settled before the restart was never kept: its sender only
    // learns that none is available.
    s.Code = x.State == teamroster::kExchangeInterrupted ? "team.interrupted" : "team.reply_unavailable";
    errs.push_back(deliverReply(ctx, book, roster, x, s));
  }
  return Join(std::move(errs));
}

}  // namespace tw::team
