// The prompts to the person: the owner of the pending prompts, and the
// controller's questions (Ask, Interact, approvals) with their answers.
//
// A prompt is registered twice: as a pending request of the approval
// manager, which holds the waiter, and as a pending prompt of the owner,
// which holds its exact identity (prompt, turn, runtime epoch, kind) and the
// handler its kind answers through. An answer removes the request first
// (one resolution wins, a racing one reports not resolved), marks the prompt
// terminal and then wakes the waiter. A waiter whose context ends, and every
// prompt that close or a turn failure cancels, withdraws both, so no answer
// can reach a later prompt and no waiter is left hanging.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/sinks.h"
#include "event/event.h"
#include "hook/runner.h"
#include "permission/gate.h"
#include "secrets/mask.h"

namespace tw::control {

namespace {

const Error kErrPromptNotPending = Error::New("prompt is not pending");
const Error kErrStaleRuntime = Error::New("prompt belongs to a stale runtime");
const Error kErrStaleTurn = Error::New("prompt belongs to a stale turn");
const Error kErrPermanentApproval =
    Error::New("permanent approval is no longer supported; allow once or for this session");

// Cuts to at most n bytes without splitting a UTF-8 character: while the first byte cut off is a
// continuation byte (10xxxxxx), the cut moves back. For the bytes 61 C3 A9 and n = 2, the byte at
// 2 is A9, so the cut moves to 1, where C3 starts a character, and only 61 is kept.
std::string clipBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// An empty list gives false as well, so an answer with no entries counts as dismissing the
// questions, just like one whose entries select nothing.
bool anySelected(const std::vector<event::AskAnswer>& answers) {
  for (const event::AskAnswer& a : answers) {
    if (!a.selected.empty()) return true;
  }
  return false;
}

// The kind the prompt owner files a request under: the approval to leave
// plan mode is the plan decision ("plan"); every other request its own.
std::string ownerKind(const pendingRequest& r) {
  if (r.prompt_kind == "approval" && r.kind == "exit_plan_mode") return "plan";
  return r.prompt_kind;
}

// The flag is set under the waiter's mutex before the wake-up, so the woken side, which takes the
// same mutex, sees it. A null waiter is accepted because a request need not have one.
void cancelWaiter(const std::shared_ptr<pendingRequest::reply>& w) {
  if (!w) return;
  {
    std::lock_guard lock(w->mu);
    w->cancelled = true;
  }
  w->done.Notify();
}

}  // namespace

// Fills in the reply under the waiter's mutex and notifies only after releasing it, so the woken
// thread reads a complete reply and does not block on a lock still held here. A request without a
// waiter is left alone and set is not called.
void pendingRequest::deliver(const std::function<void(reply&)>& set) const {
  if (!waiter) return;
  {
    std::lock_guard lock(waiter->mu);
    set(*waiter);
  }
  waiter->done.Notify();
}

// --- PendingPromptOwner.

PendingPromptOwner::PendingPromptOwner() : mu_("controller prompt owner", LockRank::kControllerPromptOwner) {}

// Ids are not checked for duplicates; the lookups below stop at the first match, so callers must
// supply distinct ids. The revision moves with each change to the list, which is what makes a
// cached snapshot out of date.
void PendingPromptOwner::Register(PendingPrompt prompt) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(prompt));
  ++revision_;
}

// Files a prompt with no answer handler. Identity finds it, but Resolve reports it as not pending;
// it leaves the list through the terminal, withdraw or cancel paths.
void PendingPromptOwner::Register(PromptIdentity identity, std::function<void()> on_cancel) {
  Register(PendingPrompt{std::move(identity), nullptr, std::move(on_cancel)});
}

// The list of identities is rebuilt only if the revision moved since the last snapshot. A snapshot
// taken at revision 4 is shared by later calls until a registration makes it 5; the next call then
// builds a new vector. The old one is never changed, so a caller may go on reading it without the
// lock.
std::pair<std::shared_ptr<const std::vector<PromptIdentity>>, uint64_t> PendingPromptOwner::IdentitiesRevision() const {
  std::lock_guard lock(mu_);
  if (!snapshot_ || snapshot_revision_ != revision_) {
    auto ids = std::make_shared<std::vector<PromptIdentity>>();
    ids->reserve(pending_.size());
    for (const PendingPrompt& p : pending_) ids->push_back(p.identity);
    snapshot_ = std::move(ids);
    snapshot_revision_ = revision_;
  }
  return {snapshot_, revision_};
}

uint64_t PendingPromptOwner::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::pair<PromptIdentity, bool> PendingPromptOwner::Identity(const std::string& prompt_id) const {
  std::lock_guard lock(mu_);
  for (const PendingPrompt& p : pending_) {
    if (p.identity.PromptID == prompt_id) return {p.identity, true};
  }
  return {PromptIdentity{}, false};
}

// The handler is copied out and called without the lock, because handlers come back to this owner
// through Identity and MarkIDTerminal, which take the same mutex. An unknown id and a prompt
// without a handler give the same error.
Error PendingPromptOwner::Resolve(const std::string& prompt_id, const PromptAnswer& answer) {
  PromptIdentity identity;
  std::function<Error(const PromptIdentity&, const PromptAnswer&)> handler;
  {
    std::lock_guard lock(mu_);
    for (const PendingPrompt& p : pending_) {
      if (p.identity.PromptID == prompt_id) {
        identity = p.identity;
        handler = p.resolve;
        break;
      }
    }
  }
  if (!handler) return kErrPromptNotPending;
  return handler(identity, answer);
}

// Terminal means removed: the state is not kept here, and callers that need it announced emit it
// themselves. The result is false when the id is already gone, and the revision then stays put, so
// withdrawing the same prompt twice does no harm.
bool PendingPromptOwner::MarkIDTerminal(const std::string& prompt_id, std::string_view state) {
  (void)state;
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingPrompt& p) { return p.identity.PromptID == prompt_id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  ++revision_;
  return true;
}

void PendingPromptOwner::Withdraw(const std::string& prompt_id) {
  (void)MarkIDTerminal(prompt_id, "cancelled");
}

// Removes the prompts that select picks and runs their cancel callbacks once the lock is released,
// since a callback enters the approval manager and wakes waiters. A null select picks nothing. The
// remaining prompts keep their order.
void PendingPromptOwner::cancelMatching(const std::function<bool(const PromptIdentity&)>& select) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                      [&](const PendingPrompt& p) { return !select || !select(p.identity); });
    for (auto it = keep; it != pending_.end(); ++it) {
      if (it->on_cancel) callbacks.push_back(std::move(it->on_cancel));
    }
    // This comparison has to come before the erase, which invalidates keep. The revision stays the
    // same when nothing matched, so the cached snapshot remains usable.
    if (keep != pending_.end()) ++revision_;
    pending_.erase(keep, pending_.end());
  }
  for (auto& cb : callbacks) cb();
}

// Drops the prompts without running their cancel callbacks, so no waiter is woken from here;
// cancelMatching is the way to release waiters.
void PendingPromptOwner::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
  ++revision_;
}

// --- The controller's prompt plumbing.

Error Controller::emitPromptEvent(event::Event e, const event::SinkPtr& to) {
  // The replays hold this same mutex for their whole loop, so a new prompt event cannot land in
  // the middle of a replay.
  std::lock_guard lock(approval_.promptEmitMu());
  event::SinkPtr sink = to ? to : Sink();
  if (!sink) return Error();
  // Only a checked sink can report that the event was not taken, and offerPrompt withdraws the
  // prompt on that error. With a plain sink, or none at all, the emission counts as successful and
  // the request goes on to wait for its answer.
  if (auto* checked = dynamic_cast<event::CheckedSink*>(sink.get())) return checked->EmitChecked(std::move(e));
  sink->Emit(std::move(e));
  return Error();
}

void Controller::emitPromptAnswered(const PromptIdentity& identity, std::string_view state) {
  event::Event e;
  e.kind = event::Kind::kPromptAnswered;
  e.item_id = identity.PromptID;
  e.turn_id = identity.TurnID;
  e.prompt_kind = identity.Kind;
  e.interaction_state = std::string(state);
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

// The id is returned only while turns_.done is set. A prompt made at any other time carries an
// empty turn id, which ResolvePromptExact refuses, so it has to be answered through the direct
// methods.
std::string Controller::activeTurnID() {
  std::lock_guard lock(mu_);
  if (!turns_.done) return "";
  return turns_.turnID;
}

std::string Controller::PromptRuntimeEpoch() const {
  std::shared_lock lock(prompt_epoch_mu_);
  return prompt_runtime_epoch_;
}

void Controller::SetPromptRuntimeEpoch(std::string epoch) {
  std::lock_guard lock(prompt_epoch_mu_);
  prompt_runtime_epoch_ = std::move(epoch);
}

// The hook shares its mutex with the runtime epoch. resolvePlanAnswer copies it under that mutex
// and calls the copy unlocked, so a call already under way finishes with the hook it read. Setting
// an empty function brings back the controller's own plan resolution.
void Controller::SetPlanDecisionResolver(
    std::function<Error(const std::string&, const std::string&, const std::string&)> f) {
  std::lock_guard lock(prompt_epoch_mu_);
  plan_decision_ = std::move(f);
}

// Files the prompt with the owner only: no request goes to the approval manager, so there is no
// waiter to wake and no cancel callback. The handler holds a weak pointer, since a shared one
// stored inside the controller's own prompt owner would keep the controller alive.
PromptIdentity Controller::RegisterPlanPrompt(const std::string& id) {
  PromptIdentity identity = newPromptIdentity(id, "plan", activeTurnID());
  std::weak_ptr<Controller> self = weak_from_this();
  prompt_owner_.Register(PendingPrompt{identity,
                                       [self](const PromptIdentity& p, const PromptAnswer& a) -> Error {
                                         auto c = self.lock();
                                         if (!c) return kErrPromptNotPending;
                                         return c->resolvePlanAnswer(p.PromptID, a);
                                       },
                                       nullptr});
  return identity;
}

PromptIdentity Controller::newPromptIdentity(const std::string& id, std::string_view kind,
                                             const std::string& turn_id) const {
  PromptIdentity p;
  p.PromptID = id;
  p.TurnID = turn_id;
  // The epoch is fixed at registration. After SetPromptRuntimeEpoch changes it, identities made
  // earlier no longer match and ResolvePromptExact turns them away as stale.
  p.RuntimeEpoch = PromptRuntimeEpoch();
  p.Kind = std::string(kind);
  return p;
}

// Builds the event from the stored request alone, apart from the session id, so a replay shows the
// same prompt as the first emission. The payload has no type of its own: prompt_kind decides the
// cast, so an "ask" request must carry an event::Ask and an "mcp" request an
// event::MCPInteraction. Any other kind is sent as an approval.
event::Event Controller::promptEvent(const pendingRequest& r) const {
  event::Event e;
  e.item_id = r.id;
  e.turn_id = r.turn_id;
  e.session_id = parentSessionID();
  e.prompt_kind = ownerKind(r);
  if (r.prompt_kind == "ask") {
    e.kind = event::Kind::kAskRequest;
    if (r.payload) e.ask = *std::static_pointer_cast<const event::Ask>(r.payload);
  } else if (r.prompt_kind == "mcp") {
    e.kind = event::Kind::kMCPInteraction;
    if (r.payload) e.mcp_interaction = *std::static_pointer_cast<const event::MCPInteraction>(r.payload);
  } else {
    e.kind = event::Kind::kApprovalRequest;
    event::Approval& a = e.approval;
    a.id = r.id;
    a.tool = r.tool;
    a.subject = r.subject;
    a.reason = r.reason;
    a.raw_input = json::RawMessage(r.raw_input);
    a.fresh = r.fresh;
    a.kind = r.kind;
    a.write_access = std::static_pointer_cast<const event::WriteAccessApproval>(r.write_access);
    a.turn_id = r.turn_id;
    a.generation = r.generation;
    a.permission_revision = r.permission_revision;
  }
  return e;
}

bool Controller::closedForPrompts() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Controller::withdrawPrompt(const std::string& id) {
  approval_.withdraw(id);
  prompt_owner_.Withdraw(id);
}

// Offers a prepared request to the person: registers it with the approval
// manager and the prompt owner (answered through `answer`, withdrawn on
// cancel), emits its prompt event and waits for the answer. On every failure
// the prompt is withdrawn; `what` names the request in the persist error.
Error Controller::offerPrompt(const Context& ctx, const std::shared_ptr<pendingRequest>& r, std::string_view what,
                              std::function<Error(Controller&, const PromptAnswer&)> answer) {
  // Both registrations come before the event is emitted, because an answer may arrive as soon as a
  // front end sees the prompt. The approval manager goes first: the owner's handler resolves the
  // request there and would report it as not pending if it were missing.
  approval_.add(r);
  std::weak_ptr<Controller> self = weak_from_this();
  std::shared_ptr<pendingRequest::reply> waiter = r->waiter;
  const std::string id = r->id;
  prompt_owner_.Register(
      PendingPrompt{newPromptIdentity(id, ownerKind(*r), r->turn_id),
                    [self, answer = std::move(answer)](const PromptIdentity&, const PromptAnswer& a) -> Error {
                      auto c = self.lock();
                      if (!c) return kErrPromptNotPending;
                      return answer(*c, a);
                    },
                    [self, waiter, id] {
                      // The request is removed before the waiter is woken, so a late answer finds
                      // nothing to resolve. The waiter is captured on its own and is therefore
                      // released even when the controller is already gone.
                      if (auto c = self.lock()) c->approval_.withdraw(id);
                      cancelWaiter(waiter);
                    }});
  // Close releases the prompts it finds; one registered after that is
  // withdrawn here.
  if (closedForPrompts()) {
    withdrawPrompt(id);
    return Error::New("controller is closed");
  }
  if (Error err = emitPromptEvent(promptEvent(*r))) {
    withdrawPrompt(id);
    return Errorf("persist %s request: %w", {std::string(what), err});
  }
  if (Error err = waiter->done.Wait(ctx)) {
    withdrawPrompt(id);
    return err;
  }
  // Success only means that the waiter was notified, by an answer or by a cancellation. Callers
  // must lock the waiter and look at cancelled before they use the reply.
  return Error();
}

// Stamps the request with the turn, execution generation and permission revision of this moment.
// The prompt event carries them out, so a front end that sends the two numbers back lets
// ResolvePromptExact refuse an answer given after either has moved on.
Result<approvalReply> Controller::awaitApproval(const Context& ctx, std::shared_ptr<pendingRequest> r) {
  r->prompt_kind = "approval";
  if (r->id.empty()) r->id = approval_.nextID("approval");
  r->turn_id = activeTurnID();
  r->generation = execution_generation_.load();
  r->permission_revision = permission_revision_.load();
  r->waiter = std::make_shared<pendingRequest::reply>();
  const std::string id = r->id;
  std::shared_ptr<pendingRequest::reply> waiter = r->waiter;
  // Decided before the handler is built, since the handler receives only the identity and the
  // answer. Plan approvals go through resolvePlanAnswer so that an installed hook sees them; the
  // others go straight to answerApproval.
  const bool plan = ownerKind(*r) == "plan";
  if (Error err = offerPrompt(ctx, r, "approval", [id, plan](Controller& c, const PromptAnswer& a) {
        if (plan) return c.resolvePlanAnswer(id, a);
        return c.answerApproval(id, a.Allow, a.Session, a.Persist, "", &a);
      })) {
    return err;
  }
  std::lock_guard lock(waiter->mu);
  if (waiter->cancelled) return Errorf("approval %s: %w", {id, kErrCanceled});
  return waiter->approval;
}

Result<std::vector<event::AskAnswer>> Controller::Ask(const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions) {
  // An early refusal that spares the work below. It does not replace the check in offerPrompt,
  // because the controller can close between the two.
  if (closedForPrompts()) return Error::New("controller is closed");
  // Questions come from the model: they pass the secret mask before any
  // front end or log sees them.
  const secrets::Mask mask = secrets::Masker();
  auto ask = std::make_shared<event::Ask>();
  ask->id = approval_.nextID("ask");
  ask->turn_id = activeTurnID();
  for (size_t i = 0; i < questions.size(); ++i) {
    event::AskQuestion q = questions[i];
    // A missing id is numbered by position, not by how many are missing: if the first question has
    // its own id and the second has none, i is 1 and the second becomes "q2".
    if (q.id.empty()) q.id = "q" + std::to_string(i + 1);
    q.header = mask.String(q.header);
    q.prompt = mask.String(q.prompt);
    for (event::AskOption& o : q.options) {
      o.label = mask.String(o.label);
      o.description = mask.String(o.description);
    }
    ask->questions.push_back(std::move(q));
  }
  auto r = std::make_shared<pendingRequest>();
  r->id = ask->id;
  r->prompt_kind = "ask";
  r->turn_id = ask->turn_id;
  r->payload = ask;
  r->waiter = std::make_shared<pendingRequest::reply>();
  const std::string id = r->id;
  std::shared_ptr<pendingRequest::reply> waiter = r->waiter;
  if (Error err = offerPrompt(ctx, r, "ask", [id](Controller& c, const PromptAnswer& a) {
        return c.AnswerQuestionChecked(id, a.Questions);
      })) {
    return err;
  }
  std::lock_guard lock(waiter->mu);
  // A wake-up without an answer counts as cancelled too, so the dereference below never meets a
  // null pointer.
  if (waiter->cancelled || !waiter->answer) return Errorf("ask %s: %w", {id, kErrCanceled});
  return *std::static_pointer_cast<const std::vector<event::AskAnswer>>(waiter->answer);
}

std::pair<MCPInteractionResult, Error> Controller::Interact(const Context& ctx, const MCPInteractionRequest& request) {
  // Returned with every error, so the action still reads "cancel" for a caller that looks only at
  // the result.
  MCPInteractionResult cancel{"cancel", {}};
  if (closedForPrompts()) return {cancel, Error::New("controller is closed")};
  // The message comes from the server: it passes the secret mask before
  // any front end or log sees it.
  const secrets::Mask mask = secrets::Masker();
  auto it = std::make_shared<event::MCPInteraction>();
  // fetch_add returns the count before the addition, so the 1 is added again: from a count of 4
  // the id is "5". Concurrent calls each get a different number.
  it->id = std::to_string(interaction_seq_.fetch_add(1) + 1);
  it->server = request.Server;
  it->mode = request.Mode;
  it->message = mask.String(request.Message);
  it->requested_schema = request.RequestedSchema;
  it->url = request.URL;
  it->elicitation_id = request.ElicitationID;
  it->turn_id = activeTurnID();
  auto r = std::make_shared<pendingRequest>();
  r->id = it->id;
  r->prompt_kind = "mcp";
  r->tool = request.Server;
  r->subject = it->message;
  r->turn_id = it->turn_id;
  r->payload = it;
  r->waiter = std::make_shared<pendingRequest::reply>();
  const std::string id = r->id;
  std::shared_ptr<pendingRequest::reply> waiter = r->waiter;
  if (Error err = offerPrompt(ctx, r, "elicitation", [id](Controller& c, const PromptAnswer& a) {
        return c.AnswerMCPInteractionChecked(id, a.Action, a.Content);
      })) {
    return {cancel, err};
  }
  std::lock_guard lock(waiter->mu);
  if (waiter->cancelled || !waiter->answer) return {cancel, Errorf("elicitation %s: %w", {id, kErrCanceled})};
  return {*std::static_pointer_cast<const MCPInteractionResult>(waiter->answer), Error()};
}

// --- Answers.

Error Controller::answerApproval(const std::string& id, bool allow, bool session, bool persist, std::string_view scope,
                                 const PromptAnswer* exact) {
  (void)exact;
  // Checked before the request is resolved, so the prompt stays pending and can still be answered
  // with a narrower grant. A refusal with persist set passes through as an ordinary refusal.
  if (allow && persist) return kErrPermanentApproval;
  // The filter keeps the id of a question or an elicitation from being answered as an approval.
  // From here on this call owns the request, and a second answer to the same id is reported as not
  // pending.
  approvalManager::resolution res =
      approval_.resolve(id, [](const pendingRequest& r) { return r.prompt_kind == "approval"; }, nullptr);
  if (!res.resolved) return res.err ? res.err : kErrPromptNotPending;
  const pendingRequest& r = *res.request;
  approvalReply reply;
  reply.allow = allow;
  reply.session = allow && session;
  // An explicit scope wins; without one the session flag chooses "session" or "once". Allowing
  // with session set and no scope gives scope "session" and "allow_session"; allowing with any
  // scope other than "session" gives "allow_once", and a refusal is always "deny".
  if (r.kind == "write_access") {
    reply.scope = !scope.empty() ? std::string(scope) : (reply.session ? "session" : "once");
    reply.decision = allow ? (reply.scope == "session" ? "allow_session" : "allow_once") : "deny";
  } else if (r.kind == "exit_plan_mode") {
    reply.decision = allow ? "start_execution" : "revise_plan";
  } else {
    reply.decision = allow ? (reply.session ? "allow_session" : "allow_once") : "deny";
  }
  if (!scope.empty()) reply.scope = std::string(scope);
  // The identity has to be read before MarkIDTerminal removes it. If the prompt has already left
  // the owner, one is rebuilt from the request so that the answered event still names its turn.
  auto [identity, found] = prompt_owner_.Identity(id);
  if (!found) identity = newPromptIdentity(id, "approval", r.turn_id);
  const std::string state = allow ? "answered" : "rejected";
  prompt_owner_.MarkIDTerminal(id, state);
  if (r.kind != "write_access") recordDecisionReceipt(reply.decision, r);
  emitPromptAnswered(identity, state);
  // The waiter is woken last, so the answered event and any receipt have gone out before the code
  // that asked can continue.
  res.request->deliver([&](pendingRequest::reply& w) { w.approval = reply; });
  return Error();
}

void Controller::Approve(const std::string& id, bool allow, bool session, bool persist) {
  if (Error err = ApproveChecked(id, allow, session, persist)) {
    log::Debug("control: approval answer dropped", {{"id", id}, {"err", err.Message()}});
  }
}

Error Controller::ApproveChecked(const std::string& id, bool allow, bool session, bool persist) {
  return answerApproval(id, allow, session, persist, "", nullptr);
}

// Only the scope "session" sets the session flag. The scope text itself is passed on, so other
// values still reach the waiter in the reply.
Error Controller::ResolveApproval(const std::string& id, bool allow, std::string_view scope) {
  return answerApproval(id, allow, scope == "session", false, scope, nullptr);
}

void Controller::AnswerQuestion(const std::string& id, const std::vector<event::AskAnswer>& answers) {
  (void)AnswerQuestionChecked(id, answers);
}

Error Controller::AnswerQuestionChecked(const std::string& id, const std::vector<event::AskAnswer>& answers) {
  approvalManager::resolution res =
      approval_.resolve(id, [](const pendingRequest& r) { return r.prompt_kind == "ask"; }, nullptr);
  if (!res.resolved) return res.err ? res.err : kErrPromptNotPending;
  auto [identity, found] = prompt_owner_.Identity(id);
  if (!found) identity = newPromptIdentity(id, "ask", res.request->turn_id);
  prompt_owner_.MarkIDTerminal(id, "answered");
  emitPromptAnswered(identity, "answered");
  // A set cancel function is the sign of a running turn. Without one there is nothing to stop, and
  // an answer that selects nothing is delivered like any other.
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = static_cast<bool>(turns_.cancel);
  }
  if (!anySelected(answers) && running) {
    // Dismissing every question stops the turn instead of handing the model
    // an empty answer.
    Cancel();
    // The prompt has already left both the approval manager and the owner, so a cancel callback
    // can no longer reach this waiter. Waking it here makes Ask return a cancelled error without
    // depending on its context ending.
    cancelWaiter(res.request->waiter);
    return Error();
  }
  recordDecisionReceipt("answered", *res.request);
  // Ask casts the untyped pointer back to exactly this vector type, so the two must change
  // together. The copy also outlives the caller's list, which the waiter may read after this call
  // returns.
  auto copy = std::make_shared<const std::vector<event::AskAnswer>>(answers);
  res.request->deliver([&](pendingRequest::reply& w) { w.answer = copy; });
  return Error();
}

void Controller::AnswerMCPInteraction(const std::string& id, const std::string& action,
                                      const std::map<std::string, json::RawMessage>& content) {
  (void)AnswerMCPInteractionChecked(id, action, content);
}

Error Controller::AnswerMCPInteractionChecked(const std::string& id, const std::string& action,
                                              const std::map<std::string, json::RawMessage>& content) {
  // The action is checked before the request is resolved, so an unknown one leaves the prompt
  // pending for a valid answer.
  std::string state;
  if (action == "accept") {
    state = "answered";
  } else if (action == "decline") {
    state = "rejected";
  } else if (action == "cancel") {
    state = "cancelled";
  } else {
    return Errorf("invalid elicitation action %q", {action});
  }
  approvalManager::resolution res =
      approval_.resolve(id, [](const pendingRequest& r) { return r.prompt_kind == "mcp"; }, nullptr);
  if (!res.resolved) return res.err ? res.err : kErrPromptNotPending;
  auto [identity, found] = prompt_owner_.Identity(id);
  if (!found) identity = newPromptIdentity(id, "mcp", res.request->turn_id);
  prompt_owner_.MarkIDTerminal(id, state);
  emitPromptAnswered(identity, state);
  recordDecisionReceipt(action, *res.request);
  auto result = std::make_shared<MCPInteractionResult>();
  result->Action = action;
  // Content is passed on only with "accept"; whatever a decline or cancel brings along is dropped.
  if (action == "accept") result->Content = content;
  res.request->deliver([&](pendingRequest::reply& w) { w.answer = result; });
  return Error();
}

// Answers a prompt only if the whole identity still holds: the runtime epoch, the active turn, and
// the turn, kind and epoch it was registered with. Each refusal returns before the handler runs,
// so the prompt itself is left as it was.
Error Controller::ResolvePromptExact(const PromptIdentity& identity, const PromptAnswer& answer) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed || identity.PromptID.empty() || identity.TurnID.empty()) return kErrPromptNotPending;
  // Read before the resolution lock (the turn loop's locks rank below it);
  // the registered identity, checked under the lock, pins the turn exactly.
  const std::string active = activeTurnID();
  {
    std::lock_guard lock(prompt_resolve_mu_);
    {
      std::shared_lock epoch_lock(prompt_epoch_mu_);
      // While no epoch is set, this comparison is skipped. The check against the registered
      // identity below still requires the two epochs to be equal.
      if (!prompt_runtime_epoch_.empty() && identity.RuntimeEpoch != prompt_runtime_epoch_) return kErrStaleRuntime;
    }
    if (identity.TurnID != active) return kErrStaleTurn;
    auto [registered, found] = prompt_owner_.Identity(identity.PromptID);
    if (!found) return kErrPromptNotPending;
    if (registered.TurnID != identity.TurnID || registered.Kind != identity.Kind) return kErrStaleTurn;
    if (registered.RuntimeEpoch != identity.RuntimeEpoch) return kErrStaleRuntime;
    if (registered.Kind == "approval" || registered.Kind == "plan") {
      // Zero means the answer carries no number and skips the check. With the current generation
      // at 4, an answer carrying 3 is stale, while one carrying 4 or 0 goes on. The permission
      // revision works the same way.
      if (answer.Generation != 0 && answer.Generation != execution_generation_.load()) return kErrStaleRuntime;
      if (answer.PermissionRevision != 0 && answer.PermissionRevision != permission_revision_.load()) {
        return kErrStaleRuntime;
      }
    }
  }
  // The handler runs after the lock: it reaches the turn loop and the sink
  // chain, whose locks rank below it. Prompt ids are never reused, and the
  // approval manager lets exactly one resolution of an id win, so the
  // answer still reaches only the prompt checked above.
  return prompt_owner_.Resolve(identity.PromptID, answer);
}

std::vector<PromptIdentity> Controller::PendingPromptIdentities() const {
  return *prompt_owner_.IdentitiesRevision().first;
}

// --- Replays.

void Controller::ReplayPendingPrompts() {
  std::lock_guard lock(approval_.promptEmitMu());
  event::SinkPtr sink = Sink();
  if (!sink) return;
  for (const auto& r : approval_.pending()) {
    // Elicitations are left out of this replay to the controller's own sink;
    // ReplayPendingPromptsWith includes them.
    if (r->prompt_kind == "mcp") continue;
    event::Event e = promptEvent(*r);
    e.replayed = true;
    sink->Emit(std::move(e));
  }
}

void Controller::ReplayPendingPromptsTo(const event::SinkPtr& sink) {
  ReplayPendingPromptsWith([&] { return sink; });
}

// The sink is made while the emission mutex is held, so no prompt event can be emitted between its
// creation and the end of the replay. For the same reason make must not emit a prompt itself, as
// that would wait for this mutex.
void Controller::ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& make) {
  std::lock_guard lock(approval_.promptEmitMu());
  event::SinkPtr sink = make ? make() : nullptr;
  if (!sink) return;
  for (const auto& r : approval_.pending()) {
    event::Event e = promptEvent(*r);
    e.replayed = true;
    sink->Emit(std::move(e));
  }
}

// --- Decisions.

Result<approvalReply> Controller::requestApprovalDecisionWithOptions(const Context& ctx, std::string_view kind,
                                                                     std::string_view subject,
                                                                     std::string_view question, std::string_view detail,
                                                                     const approvalOptions& options) {
  // Without a tool name the kind stands in: a "team_change" request with default options shows
  // "team_change" as its tool.
  const std::string tool = options.tool.empty() ? std::string(kind) : options.tool;
  if (hooks_) {
    // A PermissionRequest hook may refuse a fresh decision, never make it.
    hook::Runner::Permission p = hooks_->PermissionRequest(ctx, tool, subject, detail);
    // A refusal by the hook returns before a request exists, so nobody is prompted and no receipt
    // is recorded.
    if (p.decision == hook::PermissionDecision::kDeny) {
      approvalReply denied;
      denied.decision = "deny";
      return denied;
    }
  }
  // An earlier session grant answers only an ordinary tool request, one with an empty kind that is
  // not marked fresh. Requests with a kind, such as leaving plan mode or a team change, skip the
  // lookup and go on to a prompt.
  if (!options.fresh && kind.empty()) {
    if (approval_.granted(permission::SessionGrantRuleForScope(tool, subject))) {
      approvalReply granted;
      granted.allow = true;
      granted.session = true;
      granted.decision = "allow_session";
      return granted;
    }
  }
  auto r = std::make_shared<pendingRequest>();
  r->tool = tool;
  r->subject = std::string(subject);
  r->reason = options.reason.empty() ? std::string(question) : options.reason;
  r->raw_input = std::string(detail);
  r->fresh = options.fresh;
  r->kind = std::string(kind);
  r->write_access = options.write_access;
  return awaitApproval(ctx, std::move(r));
}

// Success does not prove that the plan ran: a run without a person, a declined plan and an empty
// run function all return no error. Errors come from the approval request or from run itself.
Error Controller::RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                         const std::function<Error(const Context&)>& run) {
  // Nobody can approve the plan in a run without a person: it is declined
  // instead of waiting for an answer that never comes.
  if (!interactive_.load()) return Error();
  approvalOptions o;
  o.tool = "exit_plan_mode";
  o.reason = "Planner requested host approval before execution.";
  // The plan is quoted first and then wrapped, so quotes and line breaks in it cannot break the
  // JSON: the plan go becomes {"plan":"go"}.
  TW_ASSIGN_OR_RETURN(approvalReply reply, requestApprovalDecisionWithOptions(
                                               ctx, "exit_plan_mode", "", o.reason,
                                               json::Quote(std::string(plan)).insert(0, "{\"plan\":") + "}", o));
  if (!reply.allow || !run) return Error();
  // Plan auto-approve holds while the approved plan runs; afterwards it
  // goes back to what it was, so a setting already on stays on.
  const bool was_on = approval_.planAutoApprove();
  approval_.setPlanAutoApprove(true);
  // The destructor restores the setting on every way out of run, including an error return or an
  // exception.
  struct autoApproveRestore {
    approvalManager& a;
    bool was_on;
    ~autoApproveRestore() { a.setPlanAutoApprove(was_on); }
  } restore{approval_, was_on};
  return run(ctx);
}

namespace {

// A refusal people answered, with the code front ends key on.
struct teamDeclined {
  std::string code = "team.declined";
};

// A request that failed, for example because its context ended, keeps its own error. Only an
// actual refusal becomes the typed "team.declined" error, and that includes one made by a
// permission hook.
Error teamDecision(const Result<approvalReply>& reply) {
  if (!reply.ok()) return reply.error();
  if (reply->allow) return Error();
  return Error::Typed(teamDeclined{}, "The user declined the persistent team change.");
}

}  // namespace

// The non-empty kind keeps session grants from answering, so each folder change is put to the hook
// and the person again, even after an earlier "allow for this session".
Error Controller::confirmTeamChange(const Context& ctx, std::string_view agent, std::string_view folder) {
  const std::string a(agent), f(folder);
  const std::string question = Sprintf("Allow %s to use %s? This does not grant workspace trust.", {a, f});
  const std::string detail = "{\"field\":\"folder\",\"agent\":" + json::Quote(a) + ",\"to\":" + json::Quote(f) + "}";
  return teamDecision(requestApprovalDecisionWithOptions(ctx, "team_change", a, question, detail, approvalOptions{}));
}

// The changes are matched to kFields by position, so their order must stay the same as the
// caller's. An unset or missing entry is written as null: a list of an unset value and "Reviewer"
// gives "Name":null and "Role":"Reviewer", with null for the remaining five.
Error Controller::confirmTeamConfiguration(const Context& ctx, std::string_view agent_id, std::string_view agent_name,
                                           const std::vector<std::optional<std::string>>& changes) {
  static constexpr std::string_view kFields[] = {"Name", "Role", "Instructions", "Model", "Folder", "Glyph", "Color"};
  std::string detail = "{\"agent\":" + json::Quote(std::string(agent_id)) + ",\"changes\":{";
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (i) detail += ",";
    detail += "\"" + std::string(kFields[i]) + "\":";
    detail += i < changes.size() && changes[i] ? json::Quote(*changes[i]) : std::string("null");
  }
  detail += "}}";
  const std::string question =
      "Apply these persistent role, instruction, model or folder changes to " + std::string(agent_name) + "?";
  return teamDecision(
      requestApprovalDecisionWithOptions(ctx, "team_change", agent_id, question, detail, approvalOptions{}));
}

// Picks the label for the receipt: an approval uses its own kind, or "approval" when that is
// empty, and other prompts use their prompt kind. resolvePlanDecision calls the longer form
// directly to file its receipt as "plan".
void Controller::recordDecisionReceipt(std::string_view outcome, const pendingRequest& r) {
  recordDecisionReceipt(outcome, r,
                        r.prompt_kind == "approval" ? (r.kind.empty() ? std::string_view("approval") : r.kind)
                                                    : std::string_view(r.prompt_kind));
}

void Controller::recordDecisionReceipt(std::string_view outcome, const pendingRequest& r, std::string_view kind) {
  // Without an executor there is no conversation to write to, and a request without a waiter had
  // nobody waiting on it; neither leaves a receipt or a notice.
  if (!executor_ || !r.waiter) return;
  auto receipt = std::make_shared<provider::DecisionReceipt>();
  receipt->id = r.id;
  receipt->kind = std::string(kind);
  receipt->tool = std::string(TrimSpace(r.tool));
  receipt->subject = clipBytes(TrimSpace(r.subject), 240);
  receipt->outcome = std::string(TrimSpace(outcome));
  // The receipt goes into the conversation as a message marked local_only, and then out as a
  // notice. The notice is sent even when the executor has no session.
  if (agent::SessionPtr conversation = executor_->Session()) {
    provider::Message m;
    m.role = std::string(provider::kRoleAssistant);
    m.local_only = true;
    m.decision_receipt = *receipt;
    conversation->Add(std::move(m));
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = "Decision recorded: " + receipt->outcome;
  e.decision_receipt = receipt;
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

// The cases are tried in order, so an error is reported even if the other fields are filled in.
// When nothing was saved and no existing rule covers the request, no notice is sent.
void Controller::reportRememberResult(const RememberResult& r) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  if (r.Err) {
    e.text = Sprintf("permission save failed for %s: %v", {r.Rule, r.Err});
    e.level = event::kLevelWarning;
  } else if (r.Saved) {
    e.text = Sprintf("permission saved to %s: %s", {r.Path, r.Rule});
  } else if (!r.CoveredBy.empty()) {
    e.text = Sprintf("permission already covered in %s: %s", {r.Path, r.CoveredBy});
  } else {
    return;
  }
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

}  // namespace tw::control
