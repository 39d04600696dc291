// The durable inbox's intake and dispatch: requests become inbox items, and
// queued items run as turns, one at a time and in queue order, whenever the
// turn loop is idle and the inbox is not paused.
//
// A dispatch pass runs on a background task of the controller. It takes the
// head queued item, claims it ("running" in the manifest, so that a crash
// leaves it for recovery), runs its turn and acknowledges it. An item whose
// turn the turn loop refused goes back to "queued" in its place. A refused
// dispatch is retried after 50, 200 and 500 ms; when the retries run out the
// item stays queued and the next wake (turn end, resume, retry, the end of a
// session change, runtime published) dispatches it again.

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/sinks.h"
#include "control/team_binding.h"
#include "control/team_directory.h"
#include "control/team_inbox.h"
#include "event/event.h"
#include "sandbox/confinement.h"
#include "sessioninbox/store.h"
#include "team/seat.h"
#include "tool/bindings.h"

namespace tw::control {

const Error kErrInboxRuntimeNotPublished = Error::New("inbox runtime is not published");
const Error kErrInboxSessionChanged = Error::New("inbox session changed before submission");
const Error kErrInboxStructuredEdit = Error::New("structured invocation cannot be edited as plain text");

namespace {

const Error kErrInboxUnavailable = Error::New("session inbox is unavailable");
constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(200),
                                                      std::chrono::milliseconds(500)};

// Set by the inbox sink when a turn starts on this thread: how a dispatch
// tells a turn that ran (and failed) from one the turn loop refused.
thread_local bool tInboxTurnStarted = false;

// The first non-blank of the texts, trimmed.
std::string promptText(const sessioninbox::PromptEnvelope& env) {
  for (const std::string* s : {&env.submit_text, &env.raw_text, &env.display_text}) {
    std::string_view t = TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return std::string();
}

}  // namespace

void noteInboxTurnStarted() {
  tInboxTurnStarted = true;
}

// Hands a snapshot to the first sink of the chain below `from` that shows
// the queue.
void forwardInboxChange(const event::SinkPtr& from, const sessioninbox::InboxSnapshot& snapshot) {
  event::SinkPtr s = from;
  for (int depth = 0; s && depth < 32; ++depth) {
    if (auto* shows = dynamic_cast<InboxChangeSink*>(s.get())) {
      shows->InboxChanged(snapshot);
      return;
    }
    // The turn event sink's records go to its stream; its events (and the
    // queue) to its inner sink.
    if (auto* turn = dynamic_cast<turnEventSink*>(s.get())) {
      s = turn->inner();
      continue;
    }
    auto* fwd = dynamic_cast<event::AuditForwarder*>(s.get());
    if (!fwd) return;
    s = fwd->Inner();
  }
}

std::shared_ptr<sessioninbox::Store> Controller::inboxStore() const {
  std::lock_guard lock(inbox_mu_);
  if (inbox_closed_) return nullptr;
  return inbox_store_;
}

Result<std::shared_ptr<sessioninbox::Store>> Controller::openInboxForSession(std::string_view expected_route) const {
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) return kErrInboxUnavailable;
  const std::string_view want = TrimSpace(expected_route);
  if (!want.empty() && want != store->SessionRoute()) return kErrInboxSessionChanged;
  return store;
}

// ---- intake

void Controller::freezeInboxReferences(const Context& ctx, sessioninbox::PromptEnvelope& env) {
  const std::string text = promptText(env);
  if (text.empty() || !HasRefs(text)) {
    env.frozen_ref_block.clear();
    env.reference_errors.clear();
    return;
  }
  auto [block, messages] = ResolveRefs(ctx, text);
  env.frozen_ref_block = std::move(block);
  env.reference_errors = std::move(messages);
}

Result<sessioninbox::PromptEnvelope> Controller::inboxEnvelope(const Context& ctx, const InboxRequest& req) {
  sessioninbox::PromptEnvelope env;
  env.display_text = req.Display;
  env.raw_text = req.Raw;
  env.submit_text = req.Submit;
  env.format = req.Format;
  env.source = req.Source;
  env.idempotency_key = std::string(TrimSpace(req.Idempotency));
  env.extra = req.Extra;
  for (const InvocationRequest& inv : req.Invocations) {
    sessioninbox::StructuredInvocation s;
    s.name = inv.Name;
    s.kind = inv.Kind;
    s.offset = inv.Offset;
    env.invocations.push_back(std::move(s));
  }
  for (const SubmissionAttachment& a : req.Attachments) {
    if (!a.DraftID.empty()) {
      env.attachments.push_back("draft:" + a.DraftID);
    } else if (!a.Path.empty()) {
      env.attachments.push_back(a.Path);
    } else if (a.Reference) {
      env.attachments.push_back("attachment:" + a.Reference->content.digest);
    }
    if (!a.ClientAttachmentID.empty()) env.attachment_identities.push_back(a.ClientAttachmentID);
  }
  if (req.FreezeRefs) freezeInboxReferences(ctx, env);
  return env;
}

Result<sessioninbox::InboxReceipt> Controller::EnqueueInbox(const InboxRequest& req) {
  return EnqueueInboxContext(Background(), req);
}

Result<sessioninbox::InboxReceipt> Controller::EnqueueInboxContext(const Context& ctx, const InboxRequest& req) {
  // An exclusive controller that has not bound its session yet binds one
  // first; the binding opens its inbox.
  bool closed = false;
  {
    std::lock_guard lock(inbox_mu_);
    closed = inbox_closed_;
  }
  if (closed) return kErrInboxUnavailable;
  if (!inboxStore()) TW_TRY(ensureWriteAuthorityReady(ctx));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(req.ExpectedSessionPath));
  TW_ASSIGN_OR_RETURN(sessioninbox::PromptEnvelope env, inboxEnvelope(ctx, req));
  sessioninbox::EnqueueRequest er;
  er.Intent = req.Intent;
  er.Envelope = std::move(env);
  er.Source = req.Source;
  er.Idempotency = std::string(TrimSpace(req.Idempotency));
  std::lock_guard admission(inbox_->admissionMu);
  return store->Enqueue(er);
}

Result<sessioninbox::InboxReceipt> Controller::TryEnqueueFollowup(const InboxRequest& req) {
  return TryEnqueueFollowupContext(Background(), req);
}

Result<sessioninbox::InboxReceipt> Controller::TryEnqueueFollowupContext(const Context& ctx, const InboxRequest& req) {
  InboxRequest followup = req;
  followup.Intent = std::string(sessioninbox::kIntentFollowup);
  TW_ASSIGN_OR_RETURN(sessioninbox::InboxReceipt receipt, EnqueueInboxContext(ctx, followup));
  // A dispatch finds the loop busy while a turn runs; the turn's end wakes
  // it again.
  maybeDispatchInbox();
  return receipt;
}

Result<sessioninbox::InboxItemMeta> Controller::AppendInboxItem(std::string_view item_id, std::string_view text,
                                                                std::string_view idempotency_key,
                                                                const std::map<std::string, std::string>& extra) {
  if (TrimSpace(text).empty()) return Error::New("inbox item body is empty");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(item_id));
  if (read.error) return read.error;
  sessioninbox::PromptEnvelope env = read.envelope;
  auto append = [&](std::string& s) {
    if (TrimSpace(s).empty()) {
      s = std::string(text);
    } else {
      s += "\n\n";
      s += text;
    }
  };
  append(env.display_text);
  append(env.raw_text);
  append(env.submit_text);
  for (const auto& [k, v] : extra) env.extra[k] = v;
  freezeInboxReferences(Background(), env);
  sessioninbox::PromptEnvelope request;
  request.display_text = std::string(text);
  request.raw_text = std::string(text);
  request.submit_text = std::string(text);
  request.extra = extra;
  std::lock_guard admission(inbox_->admissionMu);
  return store->UpdateItemWithIdempotencyIfVersion(read.meta.id, TrimSpace(idempotency_key),
                                                   sessioninbox::ContentVersion(read.meta), env, request);
}

Result<std::pair<sessioninbox::InboxReceipt, bool>> Controller::LookupInboxReceiptForSession(std::string_view route,
                                                                                             std::string_view key) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(route));
  std::optional<sessioninbox::InboxReceipt> r = store->LookupReceipt(TrimSpace(key));
  if (!r) return std::pair<sessioninbox::InboxReceipt, bool>{sessioninbox::InboxReceipt{}, false};
  return std::pair<sessioninbox::InboxReceipt, bool>{*r, true};
}

// ---- change notices

void Controller::bindInboxStoreNotifications(const std::shared_ptr<sessioninbox::Store>& store) {
  std::weak_ptr<Controller> weak = weak_from_this();
  std::shared_ptr<inboxState> st = inbox_;
  std::weak_ptr<sessioninbox::Store> source = store;
  // Runs on a task of the store, one per change and in no particular
  // order: only note the change here; a task of the controller hands the
  // queue on.
  store->OnChange([weak, st, source](const sessioninbox::InboxSnapshot&) {
    {
      std::lock_guard lock(st->notifyMu);
      st->changePending = true;
      st->changedStore = source;
      if (st->delivering) return;
      st->delivering = true;
    }
    // A delivery task that never runs (the controller went away) lets go
    // of the flag, so that it never blocks the deliveries after it.
    struct deliveryClaim {
      explicit deliveryClaim(std::shared_ptr<inboxState> s) : st(std::move(s)) {}
      deliveryClaim(const deliveryClaim&) = delete;
      deliveryClaim& operator=(const deliveryClaim&) = delete;
      std::shared_ptr<inboxState> st;
      bool ran = false;
      ~deliveryClaim() {
        if (ran) return;
        std::lock_guard lock(st->notifyMu);
        st->delivering = false;
      }
    };
    auto claim = std::make_shared<deliveryClaim>(st);
    std::shared_ptr<Controller> self = weak.lock();
    if (!self) return;
    self->startInboxTask([claim = std::move(claim)](Controller& c) {
      claim->ran = true;
      c.deliverInboxSnapshots();
    });
  });
}

void Controller::deliverInboxSnapshots() {
  std::shared_ptr<inboxState> st = inbox_;
  for (;;) {
    std::shared_ptr<sessioninbox::Store> store;
    {
      std::lock_guard lock(st->notifyMu);
      if (!st->changePending) {
        st->delivering = false;
        return;
      }
      st->changePending = false;
      store = st->changedStore.lock();
    }
    // A store already released has nothing left to show.
    if (!store) continue;
    // Read after the notice: at least as new as the change it told, and
    // never older than what an earlier pass handed on.
    const sessioninbox::InboxSnapshot snap = store->CachedSnapshot();
    event::SinkPtr head = Sink();
    if (auto* shows = dynamic_cast<InboxChangeSink*>(head.get())) {
      shows->InboxChanged(snap);
    } else {
      forwardInboxChange(head, snap);
    }
  }
}

// ---- dispatch

void Controller::startInboxTask(std::function<void(Controller&)> body) {
  std::weak_ptr<Controller> weak = weak_from_this();
  std::shared_ptr<inboxState> st = inbox_;
  {
    std::lock_guard lock(st->taskMu);
    ++st->tasks;
  }
  GoProcessThread([weak, st, body = std::move(body)] {
    // The task's boundary: a turn body that threw (and was settled) ends
    // here, not the process.
    try {
      if (std::shared_ptr<Controller> self = weak.lock()) body(*self);
    } catch (const std::exception& ex) {
      log::Error("controller: inbox task failed", {{"err", std::string(ex.what())}});
    } catch (...) {
      log::Error("controller: inbox task failed", {{"err", std::string("unknown exception")}});
    }
    std::lock_guard lock(st->taskMu);
    --st->tasks;
    st->taskCv.notify_all();
  });
}

void Controller::WaitInboxDispatchIdleForTest() {
  std::shared_ptr<inboxState> st = inbox_;
  std::unique_lock lock(st->taskMu);
  st->taskCv.wait(lock, [&] { return st->tasks == 0; });
}

void Controller::SetBeforeInboxDispatch(std::function<Result<std::function<void()>>(Controller&)> hook) {
  std::lock_guard lock(inbox_mu_);
  inbox_->beforeDispatch = std::move(hook);
}

void Controller::maybeDispatchInbox() {
  wakeInboxDispatch(false);
}

void Controller::NotifyInboxRuntimeReady() {
  wakeInboxDispatch(false);
}

void Controller::wakeInboxDispatch(bool retry) {
  (void)retry;
  std::shared_ptr<inboxState> st = inbox_;
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_closed_ || !inbox_store_) return;
    st->dispatchPending = true;
    if (st->dispatching) return;
    st->dispatching = true;
  }
  if (weak_from_this().expired()) {
    std::lock_guard lock(inbox_mu_);
    st->dispatching = false;
    return;
  }
  startInboxTask([](Controller& c) { c.drainInbox(); });
}

Error Controller::inboxAdmissionError() const {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("controller is closed");
  if (rotating_) return Error::New("cannot start a turn while the session is being replaced");
  if (turns_.phase == "recovery_required") {
    return Error::New("session recovery is required before another turn can start");
  }
  if (turns_.done || turns_.phase != "idle") return kErrTurnAlreadyRunning;
  return Error();
}

void Controller::drainInbox() {
  std::shared_ptr<inboxState> st = inbox_;
  for (;;) {
    {
      std::lock_guard lock(inbox_mu_);
      if (inbox_closed_ || !inbox_store_ || !st->dispatchPending) {
        st->dispatching = false;
        return;
      }
      st->dispatchPending = false;
    }
    for (;;) {
      // A busy, closed or changing loop: the wake at its end dispatches.
      if (inboxAdmissionError()) break;
      std::shared_ptr<sessioninbox::Store> store = inboxStore();
      if (!store) break;
      auto [head, ok] = store->NextQueued();
      if (!ok) break;
      Result<claimedInboxItem> claimed = claimInboxItem(head.id, false);
      Error err;
      if (claimed.ok()) {
        err = runClaimedInboxItem(Background(), std::move(*claimed));
      } else {
        err = claimed.error();
        // Edited, steered or deleted meanwhile: look at the head again.
        if (Is(err, sessioninbox::kErrItemNotFound) || Is(err, sessioninbox::kErrStateNotAllowed)) continue;
        if (Is(err, sessioninbox::kErrPaused)) break;
      }
      if (!err) {
        std::lock_guard lock(inbox_mu_);
        st->dispatchRetryAttempts = 0;
        continue;
      }
      if (Is(err, kErrInboxRuntimeNotPublished) || Is(err, kErrTurnAlreadyRunning)) break;
      log::Warn("controller: dispatch inbox item", {{"item", head.id}, {"err", err.Message()}});
      scheduleInboxRetry();
      break;
    }
  }
}

void Controller::scheduleInboxRetry() {
  std::shared_ptr<inboxState> st = inbox_;
  size_t attempt = 0;
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_closed_ || st->dispatchRetryScheduled) return;
    if (st->dispatchRetryAttempts >= static_cast<int>(std::size(kRetryDelays))) {
      // The item stays queued; the next wake starts a fresh round.
      st->dispatchRetryAttempts = 0;
      log::Warn("controller: inbox dispatch retries exhausted; the item stays queued");
      return;
    }
    attempt = static_cast<size_t>(st->dispatchRetryAttempts++);
    st->dispatchRetryScheduled = true;
  }
  startInboxTask([attempt](Controller& c) {
    std::shared_ptr<inboxState> s = c.inbox_;
    {
      std::unique_lock lock(s->taskMu);
      s->taskCv.wait_for(lock, kRetryDelays[attempt], [&] { return s->closing; });
    }
    {
      std::lock_guard lock(c.inbox_mu_);
      s->dispatchRetryScheduled = false;
    }
    c.wakeInboxDispatch(true);
  });
}

Result<Controller::claimedInboxItem> Controller::claimInboxItem(std::string_view item_id, bool allow_blocked) {
  std::shared_ptr<inboxState> st = inbox_;
  std::function<Result<std::function<void()>>(Controller&)> hook;
  {
    std::lock_guard lock(inbox_mu_);
    hook = st->beforeDispatch;
  }
  claimedInboxItem item;
  if (hook) {
    Result<std::function<void()>> r = hook(*this);
    if (!r.ok()) return r.error();
    item.release = std::move(*r);
  }
  struct releaseOnFailure {
    std::function<void()>* release;
    bool armed = true;
    ~releaseOnFailure() {
      if (armed && *release) (*release)();
    }
  } guard{&item.release};
  std::lock_guard prepare(st->prepareMu);
  item.store = inboxStore();
  if (!item.store) return kErrInboxUnavailable;
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, item.store->ReadItem(item_id));
  if (read.error) {
    (void)item.store->SetState(read.meta.id, sessioninbox::kStateBlocked, read.error.Message());
    return read.error;
  }
  if (read.meta.state == sessioninbox::kStateBlocked && allow_blocked) {
    TW_TRY(item.store->RetryItem(read.meta.id));
  } else if (read.meta.state != sessioninbox::kStateQueued) {
    return sessioninbox::kErrStateNotAllowed;
  }
  item.meta = std::move(read.meta);
  item.envelope = std::move(read.envelope);
  // Registered as this controller's before the manifest says "running", so
  // that an orphan scan never takes a claim in progress for a dead one.
  Error claim;
  {
    std::lock_guard scan(inbox_scan_mu_);
    {
      std::lock_guard lock(inbox_mu_);
      st->activeItemIDs.insert(item.meta.id);
    }
    claim = item.store->ClaimItem(item.meta.id);
    std::lock_guard lock(inbox_mu_);
    if (claim) {
      st->activeItemIDs.erase(item.meta.id);
    } else {
      ++st->runningItems;
    }
  }
  if (claim) return claim;
  guard.armed = false;
  return item;
}

Error Controller::runClaimedInboxItem(const Context& ctx, claimedInboxItem item) {
  std::shared_ptr<inboxState> st = inbox_;
  const std::string text = promptText(item.envelope);
  if (ClassifySubmitRoute(text) == "management_handled") {
    // Answered in place: the item is done before the command runs, since a
    // command may replace the session and with it the inbox.
    if (Error ack = item.store->AckDequeue(item.meta.id)) {
      log::Warn("controller: acknowledge inbox item", {{"item", item.meta.id}, {"err", ack.Message()}});
    }
    finishInboxItem(item.meta.id);
    if (item.release) item.release();
    (void)prepareInboxRunContext(ctx, item.envelope, [&](const Context& c) {
      submitCommandOrTurnReady(c, text);
      return Error();
    });
    return Error();
  }
  tInboxTurnStarted = false;
  Error err =
      prepareInboxRunContext(ctx, item.envelope, [&](const Context& c) { return runInboxItemTurn(c, item.envelope); });
  // A prompt that a hook blocked was answered: it must not come back.
  const bool handled = tInboxTurnStarted || (err && HasPrefix(err.Message(), "prompt blocked by hook"));
  tInboxTurnStarted = false;
  if (handled) {
    if (Error ack = item.store->AckDequeue(item.meta.id)) {
      log::Warn("controller: acknowledge inbox item", {{"item", item.meta.id}, {"err", ack.Message()}});
    }
  } else if (Error back = item.store->SetState(item.meta.id, sessioninbox::kStateQueued, "")) {
    log::Warn("controller: requeue inbox item", {{"item", item.meta.id}, {"err", back.Message()}});
  }
  finishInboxItem(item.meta.id);
  if (item.release) item.release();
  return handled ? Error() : err;
}

void Controller::finishInboxItem(const std::string& id) {
  std::shared_ptr<inboxState> st = inbox_;
  std::shared_ptr<sessioninbox::Store> deferred;
  {
    std::lock_guard scan(inbox_scan_mu_);
    std::lock_guard lock(inbox_mu_);
    st->activeItemIDs.erase(id);
    if (--st->runningItems == 0) deferred = std::exchange(st->closeDeferred, nullptr);
  }
  if (deferred) deferred->Close();
}

Error Controller::prepareInboxRunContext(const Context& ctx, const sessioninbox::PromptEnvelope& envelope,
                                         const std::function<Error(const Context&)>& body) {
  return runTeamInbox(ctx, body, envelope);
}

// A team seat's delivery runs as a team turn: still pending, recorded in
// the binding, under its ceiling, as host input, and settled once on every
// way out; every other item passes through.
Error Controller::runTeamInbox(const Context& ctx, const std::function<Error(const Context&)>& body,
                               const sessioninbox::PromptEnvelope& envelope) {
  auto extra = [&](std::string_view key) {
    auto it = envelope.extra.find(std::string(key));
    return it == envelope.extra.end() ? std::string() : it->second;
  };
  const std::string kind = extra(kTeamExtraKind);
  if (kind.empty()) return body(ctx);
  std::shared_ptr<TeamSeat> seat = team_.bound();
  if (!seat) return teamRefuse("team.disabled", kTeamDisabledMessage);
  auto [service, ref] = seat->Team();
  if (!service) return teamRefuse("team.disabled", kTeamDisabledMessage);
  const std::string exchange = extra(kTeamExtraExchange);
  const std::string step = extra(kTeamExtraStep);
  bool pending = true;
  if (kind == team::kDeliveryMessage) {
    TW_ASSIGN_OR_RETURN(pending, service->MessagePending(ref, exchange));
  } else if (kind == team::kDeliveryGroupTurn) {
    TW_ASSIGN_OR_RETURN(pending, service->GroupTurnPending(ref, step));
  } else if (kind != team::kDeliveryReply && kind != team::kDeliverySchedule) {
    return teamRefuse("team.invalid", "Unknown team delivery kind.");
  }
  if (!pending) return teamRefuse("team.interrupted", "This queued team work has already settled.");

  teamTurn turn;
  turn.ceiling = extra(kTeamExtraCeiling);
  if (kind == team::kDeliveryMessage) {
    turn.serving = {exchange};
  } else if (kind == team::kDeliveryReply) {
    turn.consumed = {exchange};
    if (const std::string serving = extra(kTeamExtraServing); !serving.empty()) turn.serving = Split(serving, ",");
  } else if (kind == team::kDeliveryGroupTurn) {
    turn.steps = {step};
  }
  {
    std::lock_guard lock(team_.mu);
    team_.turn = turn;
  }
  // Lifted first, then the record emptied, on every way out.
  std::function<void()> lift = holdTeamCeiling(turn.ceiling);
  struct cleanup {
    Controller* c;
    std::function<void()>& lift;
    ~cleanup() {
      lift();
      std::lock_guard lock(c->team_.mu);
      c->team_.turn = teamTurn{};
    }
  } done{this, lift};

  Context run_ctx = WithValue(ctx, teamInputKey, true);
  if (!turn.ceiling.empty()) {
    const std::string mode = approval_.mode();
    run_ctx = sandbox::WithPermissionPreset(tool::WithExecutionCeiling(run_ctx, mode), mode);
  }
  const std::string before = teamFinalAnswer(History()).first;
  Error err;
  std::exception_ptr panic;
  try {
    err = body(run_ctx);
  } catch (const std::exception& ex) {
    panic = std::current_exception();
    err = Errorf("team turn panicked: %s", {std::string(ex.what())});
  } catch (...) {
    panic = std::current_exception();
    err = Error::New("team turn panicked: unknown exception");
  }
  team::Settlement s;
  s.Serving = turn.serving;
  s.Consumed = panic ? std::vector<std::string>{} : turn.consumed;
  s.Steps = turn.steps;
  if (ctx.Err()) {
    s.Outcome = std::string(team::kOutcomeCancelled);
    s.Code = "turn.cancelled";
  } else if (err) {
    s.Outcome = std::string(team::kOutcomeFailed);
    s.Code = "turn.failed";
  } else {
    s.Outcome = std::string(team::kOutcomeCompleted);
    auto [id, text] = teamFinalAnswer(History());
    if (id != before) s.FinalText = std::move(text);
  }
  // A cancelled turn is settled all the same.
  Error settled = service->Settled(Background(), ref, s);
  if (panic) {
    if (settled) log::Warn("controller: settle team turn", {{"err", settled.Message()}});
    std::rethrow_exception(panic);
  }
  if (err && settled) return Join({err, settled});
  return err ? err : settled;
}

Error Controller::runInboxItemTurn(const Context& ctx, const sessioninbox::PromptEnvelope& envelope) {
  const std::string text = promptText(envelope);
  // An item whose references were resolved when it was queued or edited
  // runs on that resolution: the model sees what the person saw queued.
  if (envelope.frozen_ref_block.empty() && envelope.reference_errors.empty()) return Run(ctx, text);
  resolvedReferences refs;
  refs.block = envelope.frozen_ref_block;
  refs.errs = envelope.reference_errors;
  return runResolvedRefTurnSync(ctx, text, envelope.display_text, "", refs);
}

Error Controller::RunInboxTurn(const Context& ctx, std::string_view item_id) {
  TW_TRY(inboxAdmissionError());
  TW_ASSIGN_OR_RETURN(claimedInboxItem item, claimInboxItem(item_id, true));
  Error err = runClaimedInboxItem(ctx, std::move(item));
  maybeDispatchInbox();
  return err;
}

Result<sessioninbox::InboxReceipt> Controller::TrySubmitInboxItem(std::string_view item_id) {
  TW_TRY(inboxAdmissionError());
  TW_ASSIGN_OR_RETURN(claimedInboxItem item, claimInboxItem(item_id, false));
  sessioninbox::InboxReceipt r;
  r.item_id = item.meta.id;
  r.disposition = "turn_started";
  const sessioninbox::InboxSnapshot snap = item.store->CachedSnapshot();
  r.paused = snap.paused;
  r.capacity = snap.capacity;
  startInboxTask([item = std::move(item)](Controller& c) mutable {
    const std::string id = item.meta.id;
    if (Error err = c.runClaimedInboxItem(Background(), std::move(item))) {
      if (!Is(err, kErrTurnAlreadyRunning)) {
        log::Warn("controller: dispatch inbox item", {{"item", id}, {"err", err.Message()}});
        c.scheduleInboxRetry();
      }
    }
    c.maybeDispatchInbox();
  });
  return r;
}

}  // namespace tw::control
