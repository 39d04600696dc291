// Agent-to-agent messages: admission, limits, delivery, the pending checks
// of a seat's inbox, and settling what a finished turn served.

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/strings.h"
#include "team/texts.h"

namespace tw::team {

const Error kErrMessageEmpty = Error::Sentinel("message is empty");
const Error kErrMessageTooLong = Error::Sentinel("message is too long");
const Error kErrSelfMessage = Error::Sentinel("an agent cannot message itself");
const Error kErrTooManyUnanswered = Error::Sentinel("too many messages from this agent are still unanswered");
const Error kErrHandedOnTooOften = Error::Sentinel("this work has been handed on as many times as allowed");
const Error kErrUpstream = Error::Sentinel("that agent is waiting on this work; answer it instead of messaging it");
const Error kErrSendingTooFast = Error::Sentinel("this agent is sending messages too fast");
const Error kErrUnavailable = Error::Sentinel("that agent's session could not be reached");
const Error kErrNotMainAgent = Error::Sentinel("only a main agent can do that");
const Error kErrOnlyItself = Error::Sentinel("an agent that is not a main agent can only change itself");
const Error kErrApprovalRequired = Error::Sentinel("changing standing configuration requires user approval");

namespace {

using teamroster::Agent;
using teamroster::Exchange;
using teamroster::Roster;

constexpr size_t kTurnTable = 256;
constexpr Duration kRateWindow = std::chrono::seconds(60);

// Runs the change callback when it goes, after the locks declared after it.
class ChangedOnExit {
 public:
  explicit ChangedOnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ChangedOnExit() { fn_(); }
  ChangedOnExit(const ChangedOnExit&) = delete;
  ChangedOnExit& operator=(const ChangedOnExit&) = delete;

 private:
  std::function<void()> fn_;
};

struct Pair {
  Agent sender;
  Agent recipient;
};

Result<Pair> resolvePair(std::string_view to, const Roster& roster, const Caller& caller) {
  const Agent* sender = roster.FindAgent(caller.Agent);
  if (!sender) return teamroster::kErrNoSuchAgent;
  const Agent* recipient = roster.FindAgent(to);
  if (!recipient) recipient = const_cast<Roster&>(roster).AgentNamed(to);
  if (!recipient) return teamroster::kErrNoSuchAgent;
  if (recipient->id == sender->id) return kErrSelfMessage;
  if (!caller.Group.empty()) {
    const teamroster::Group* g = roster.FindGroup(caller.Group);
    if (!g) return teamroster::kErrNoSuchGroup;
    if (!g->IsMember(recipient->id)) return teamroster::kErrNotMember;
  }
  return Pair{*sender, *recipient};
}

// The replier as the roster knows it, or a record named by its id.
Agent agentOrID(const Roster& roster, const std::string& id) {
  if (const Agent* a = roster.FindAgent(id)) return *a;
  Agent a;
  a.id = id;
  a.name = id;
  return a;
}

const Exchange* findIn(const std::vector<Exchange>& book, std::string_view id) {
  for (const auto& e : book) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

}  // namespace

bool Service::SendLimits::admit(const std::string& agent, const std::string& turn, Time now) {
  std::vector<Time>& times = recent[agent];
  std::erase_if(times, [&](const Time& t) { return now.Sub(t) >= kRateWindow; });
  if (times.size() >= kMaxSendsPerMinute) return false;
  if (!turn.empty()) {
    auto it = turns.find(turn);
    if (it != turns.end() && it->second >= kMaxSendsPerTurn) return false;
  }
  times.push_back(now);
  if (!turn.empty()) {
    if (turns.size() >= kTurnTable) turns.clear();
    ++turns[turn];
  }
  return true;
}

Error Service::admit(const std::vector<Exchange>& book, const std::string& sender, const std::string& recipient,
                     const Caller& caller) {
  std::unordered_map<std::string_view, const Exchange*> index;
  size_t unanswered = 0;
  for (const auto& e : book) {
    index.emplace(e.ID, &e);
    if (e.From == sender && (!teamroster::Settled(e.State) || !e.Returned)) ++unanswered;
  }
  size_t depth = 0;
  for (const auto& id : caller.Serving) {
    size_t walked = 0;
    std::string_view cur = id;
    while (walked <= book.size()) {
      auto it = index.find(cur);
      if (it == index.end()) break;
      ++walked;
      if (it->second->From == recipient) return kErrUpstream;
      cur = it->second->Parent;
    }
    depth = std::max(depth, walked);
  }
  if (depth >= kMaxChain) return kErrHandedOnTooOften;
  if (unanswered >= kMaxUnanswered) return kErrTooManyUnanswered;
  std::lock_guard lock(mu_);
  if (!sends_.admit(sender, caller.Turn, now())) return kErrSendingTooFast;
  return Error();
}

Result<MessageReceipt> Service::MessageAgent(const Context& ctx, const Caller& caller, const MessageRequest& req) {
  ChangedOnExit on_exit([this] { changed(); });
  std::shared_lock configuration(configuration_);
  if (TrimSpace(req.Message).empty()) return kErrMessageEmpty;
  if (RuneCount(req.Message) > kMaxMessageChars) return kErrMessageTooLong;
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(Pair pair, resolvePair(req.To, roster, caller));

  Exchange rec;
  rec.From = pair.sender.id;
  rec.To = pair.recipient.id;
  rec.RequestID = req.RequestID;
  rec.ReplyTo = req.ReplyTo.empty() ? "me" : req.ReplyTo;
  rec.Parent = caller.Serving.empty() ? std::string() : caller.Serving.back();
  rec.Group = caller.Group;
  rec.Ceiling = caller.Ceiling;
  rec.OpenedAt.value = now();
  TW_ASSIGN_OR_RETURN(
      teamroster::OpenedExchange opened,
      teamroster::OpenExchangeChecked(
          ctx, store_, req.Message,
          [&](const std::vector<Exchange>& book, size_t) { return admit(book, rec.From, rec.To, caller); }, rec));

  MessageReceipt receipt{opened.exchange.ID, pair.recipient.id, pair.recipient.name, std::string(kSendDuplicate)};
  // A message opened earlier but never handed over goes out now.
  if (!opened.duplicate || opened.exchange.State == teamroster::kExchangeQueued) {
    receipt.State = std::string(kSendDelivered);
    TW_TRY(deliverMessage(ctx, req.Message, req.Steer, pair.sender, opened.exchange));
  }
  return receipt;
}

Error Service::deliverMessage(const Context& ctx, std::string_view text, bool steer, const Agent& sender,
                              const Exchange& x) {
  Error cause = [&]() -> Error {
    if (!panes_) return Error::New("team has no seats");
    TW_ASSIGN_OR_RETURN(std::shared_ptr<Pane> pane, panes_->Ensure(ctx, SeatRef{x.To, ""}));
    TW_TRY(teamroster::SetExchangeState(ctx, store_, x.ID, teamroster::kExchangeDelivered, now()).error());
    Rendered r = renderMessage(text, sender, x);
    Delivery d;
    d.Key = "team-" + x.ID;
    d.Kind = std::string(kDeliveryMessage);
    d.From = sender.id;
    d.Exchange = x.ID;
    d.Display = std::move(r.display);
    d.Text = std::move(r.text);
    d.Serving = {x.ID};
    d.Steer = steer;
    d.Ceiling = x.Ceiling;
    return pane->Deliver(d);
  }();
  if (!cause) return Error();
  Error recorded = teamroster::SetExchangeState(ctx, store_, x.ID, teamroster::kExchangeFailed, now()).error();
  // The sender learns of the failure from its own call, so no answer is owed
  // any more: left unreturned, the exchange would hold its parent in
  // "waiting_children" for good and the first requester would never hear.
  if (!recorded) recorded = teamroster::MarkReturned(ctx, store_, x.ID);
  return Join({Errorf("%w: %w", kErrUnavailable, cause), recorded});
}

Result<bool> Service::MessagePending(const SeatRef& ref, std::string_view exchange_id) const {
  TW_ASSIGN_OR_RETURN(std::vector<Exchange> book, teamroster::Exchanges(store_));
  const Exchange* x = findIn(book, exchange_id);
  return x && x->To == ref.agent_id && !teamroster::Settled(x->State);
}

Result<bool> Service::GroupTurnPending(const SeatRef& ref, std::string_view step) const {
  teamroster::RoundState round;
  {
    auto lock = rounds_.lock(ref.group_id);
    TW_ASSIGN_OR_RETURN(round, teamroster::Round(store_, ref.group_id));
  }
  return round.Speaking && round.Speaking->Member == ref.agent_id && round.Speaking->Key == step;
}

bool Service::Stop(std::string_view agent_id) const {
  if (!panes_) return false;
  std::shared_ptr<Pane> pane = panes_->Live(SeatRef{std::string(agent_id), ""});
  if (!pane) return false;
  pane->Cancel();
  return true;
}

Error Service::Settled(const Context& ctx, const SeatRef& ref, const Settlement& s) {
  ChangedOnExit on_exit([this] { changed(); });
  std::vector<Error> errs;
  for (const auto& id : s.Consumed) {
    Error err = teamroster::MarkReturned(ctx, store_, id);
    if (err && !Is(err, teamroster::kErrNoSuchExchange)) errs.push_back(err);
  }
  if (!s.Serving.empty()) errs.push_back(settleServing(ctx, ref, s));
  if (!s.Steps.empty()) errs.push_back(settleSteps(ctx, ref.agent_id, ref.group_id, s));
  return Join(std::move(errs));
}

Error Service::settleServing(const Context& ctx, const SeatRef& ref, const Settlement& s) {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(std::vector<Exchange> book, teamroster::Exchanges(store_));
  std::vector<Error> errs;
  for (const auto& id : s.Serving) {
    const Exchange* x = findIn(book, id);
    if (!x || x->To != ref.agent_id || teamroster::Settled(x->State)) continue;
    errs.push_back(settle(ctx, book, roster, *x, s));
  }
  return Join(std::move(errs));
}

Error Service::settle(const Context& ctx, const std::vector<Exchange>& book, const Roster& roster, const Exchange& x,
                      const Settlement& s) {
  if (s.Outcome == kOutcomeCompleted) {
    const bool owed = std::any_of(book.begin(), book.end(), [&](const Exchange& c) {
      return c.Parent == x.ID && (!teamroster::Settled(c.State) || !c.Returned);
    });
    // The answer waits for the turn that takes in the last child's answer.
    if (owed)
      return teamroster::SetExchangeState(ctx, store_, x.ID, teamroster::kExchangeWaitingChildren, now()).error();
  }
  TW_ASSIGN_OR_RETURN(Exchange updated,
                      teamroster::SetExchangeState(ctx, store_, x.ID, stateOfOutcome(s.Outcome), now()));
  return deliverReply(ctx, book, roster, updated, s);
}

Error Service::deliverReply(const Context& ctx, const std::vector<Exchange>& book, const Roster& roster,
                            const Exchange& x, const Settlement& s) {
  if (x.ReplyTo == "user" || x.From == "user") return teamroster::MarkReturned(ctx, store_, x.ID);
  const Agent replier = agentOrID(roster, x.To);
  Delivery d;
  d.Key = "team-reply-" + x.ID;
  d.Kind = std::string(kDeliveryReply);
  d.From = replier.id;
  d.Exchange = x.ID;
  if (!x.Parent.empty()) {
    d.Serving = {x.Parent};
    if (const Exchange* parent = findIn(book, x.Parent)) d.Ceiling = parent->Ceiling;
  }
  Error cause = [&]() -> Error {
    if (!panes_) return Error::New("team has no seats");
    TW_ASSIGN_OR_RETURN(std::shared_ptr<Pane> pane, panes_->Ensure(ctx, SeatRef{x.From, x.Group}));
    Rendered r = renderReply(replier, x, s);
    d.Display = std::move(r.display);
    d.Text = std::move(r.text);
    return pane->Deliver(d);
  }();
  if (!cause) return Error();
  // The chain above is interrupted whatever becomes of the caller's context.
  const Context keep = WithoutCancel(ctx);
  std::vector<Error> errs{Errorf("%w: %w", kErrUnavailable, cause)};
  auto interrupted = teamroster::InterruptExchangeParents(keep, store_, x.ID, now());
  if (!interrupted.ok()) {
    errs.push_back(interrupted.error());
    return Join(std::move(errs));
  }
  Settlement lost;
  lost.Outcome = std::string(kOutcomeInterrupted);
  lost.Code = "team.reply_unavailable";
  for (const auto& up : *interrupted) errs.push_back(deliverReply(keep, book, roster, up, lost));
  return Join(std::move(errs));
}

}  // namespace tw::team
