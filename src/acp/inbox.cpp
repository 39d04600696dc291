// Steering a running turn, the extension reload, and the session inbox's
// methods with the drain that runs queued follow-ups after a prompt.

#include "acp/service.h"
#include "acp/update_sink.h"
#include "base/strings.h"
#include "event/records.h"
#include "sessioninbox/store.h"

namespace tw::acp {

namespace {

constexpr std::string_view kSteer = "_tarnwick/session/steer";
constexpr std::string_view kReload = "_tarnwick/session/reloadExtensions";
constexpr std::string_view kEnqueue = "_tarnwick/session/inbox/enqueue";

// Prefixes the text with the method's name, so the client reads for example
// "_tarnwick/session/steer: empty prompt".
Error inboxRPC(int64_t code, std::string_view method, std::string_view text) {
  return NewRPCError(code, std::string(method) + ": " + std::string(text));
}

// what brings its own separator, as in "snapshot before reload: ", or is empty when err's text
// follows the method name directly. The function itself is also handed to rebuildFailureTexts, so
// its signature has to fit there.
Error reloadFailure(std::string_view what, const Error& err) {
  return NewRPCError(kCodeInternalError, std::string(kReload) + ": " + std::string(what) + err.Message());
}

// A refusal because of what the session is doing, not because of the parameters: hence -32600, and
// the "session config: " prefix in place of the method's name.
Error reloadWorkRefusal(std::string_view reason) {
  return NewRPCError(kCodeInvalidRequest, "session config: " + std::string(reason));
}

// A controller operation's failure: -32600 with its text.
Error refused(const Error& err) {
  return NewRPCError(kCodeInvalidRequest, err.Message());
}

// The default makes okResult{} encode as {"ok":true}.
struct okResult {
  bool ok = true;
};
TW_JSON_FIELDS(okResult, TW_JSON_FIELD(ok, "ok"));
struct pausedResult {
  bool paused = false;
};
TW_JSON_FIELDS(pausedResult, TW_JSON_FIELD(paused, "paused"));
// Filled by position in the enqueue handler, so the order of the fields must match the order of
// the values there. The names the client sees are those in the field list below.
struct enqueueResult {
  std::string item_id;
  std::string disposition;
  int64_t position = 0;
  bool paused = false;
  bool idempotent = false;
};
TW_JSON_FIELDS(enqueueResult, TW_JSON_FIELD(item_id, "itemId"), TW_JSON_FIELD(disposition, "disposition"),
               TW_JSON_FIELD(position, "position"), TW_JSON_FIELD(paused, "paused"),
               TW_JSON_FIELD(idempotent, "idempotent"));
struct itemResult {
  sessioninbox::InboxItemMeta meta;
  sessioninbox::PromptEnvelope envelope;
};
TW_JSON_FIELDS(itemResult, TW_JSON_FIELD(meta, "meta"), TW_JSON_FIELD(envelope, "envelope"));

}  // namespace

// Runs queued items one at a time until none is queued, the inbox is paused, the context ends or a
// turn fails. An error of the preceding turn is returned unchanged and leaves the queue as it is.
Error drainACPInbox(const Context& ctx, const Controller& ctrl, const Error& turn_err) {
  if (turn_err) return turn_err;
  if (!ctrl.inbox) return Error();
  while (true) {
    if (Error err = ctx.Err()) return err;
    // Taken afresh in each round, because items can be added, moved, deleted or paused while a
    // turn runs. With b and c queued, b runs first and c is found in the next round's snapshot.
    const sessioninbox::InboxSnapshot snap = ctrl.inbox->InboxState();
    if (snap.paused) return Error();
    const sessioninbox::InboxItemMeta* next = nullptr;
    for (const sessioninbox::InboxItemMeta& item : snap.items) {
      if (item.state == "queued") {
        next = &item;
        break;
      }
    }
    if (!next) return Error();
    // next points into snap, which lives until the end of this round. A successful run has to take
    // the item out of "queued", or the next round would pick it again.
    Error err = ctrl.inbox->RunInboxTurn(ctx, next->id);
    if (!err) continue;
    // The item was deleted or changed state between the snapshot and the run. That is no failure
    // of the drain, so it looks again; any other error stops it and leaves the remaining items
    // queued.
    if (Is(err, sessioninbox::kErrItemNotFound) || Is(err, sessioninbox::kErrStateNotAllowed)) continue;
    return err;
  }
}

// Adds text to the prompt that is running. Parameters, session and text are checked first with
// -32602; a session without a running prompt, or an inbox that refuses the text, gives -32600.
Result<Reply> service::sessionSteer(const Context& ctx, std::string_view params) {
  SessionSteerParams p;
  if (Error err = DecodeParams(params, p)) return inboxRPC(kCodeInvalidParams, kSteer, err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  // sessionAPI looks the session up again, but its text is a bare "unknown session"; checking here
  // names both the method and the id.
  if (!s) return inboxRPC(kCodeInvalidParams, kSteer, "unknown session " + p.session_id);
  const std::string text = FlattenPrompt(p.prompt);
  if (text.empty()) return inboxRPC(kCodeInvalidParams, kSteer, "empty prompt");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
  if (!inbox->Running()) return inboxRPC(kCodeInvalidRequest, kSteer, "session has no active prompt");
  Result<sessioninbox::InboxReceipt> receipt = inbox->Enqueue("steer", text, "", "");
  if (!receipt.ok()) return inboxRPC(kCodeInvalidRequest, kSteer, receipt.error().Message());
  return Reply::Of(SessionSteerResult{receipt->item_id, receipt->disposition});
}

Result<Reply> service::sessionReloadExtensions(const Context& ctx, std::string_view params) {
  SessionIDParams p;
  if (Error err = DecodeParams(params, p)) return inboxRPC(kCodeInvalidParams, kReload, err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  if (!s) return inboxRPC(kCodeInvalidParams, kReload, "unknown session " + p.session_id);
  TW_ASSIGN_OR_RETURN(SessionReloadExtensionsResult r, reloadSessionExtensions(ctx, s));
  return Reply::Of(r);
}

// Reloads now, or leaves the reload owed to the maintenance in progress. A result of true means it
// was deferred, false that the new controller is installed.
Result<SessionReloadExtensionsResult> service::reloadSessionExtensions(const Context& ctx,
                                                                       const std::shared_ptr<acpSession>& s) {
  // Reloading is an optional ability of the factory, found by the cast.
  auto* rebuilder = dynamic_cast<SessionRebuilder*>(factory_.get());
  if (!rebuilder) return inboxRPC(kCodeInvalidRequest, kReload, "runtime reload is unavailable in this session");
  if (!s->stateChangeMu.TryLock()) {
    // A maintenance holds the lock: it runs the reload when it ends.
    if (s->oweReloadIfBusy()) return SessionReloadExtensionsResult{true};
    // The lock is held, but not by a maintenance that would take over the reload, so waiting for
    // it is the way to go on.
    s->stateChangeMu.Lock();
  }
  bool started = false;
  Result<SessionReloadExtensionsResult> r = reloadSessionExtensionsLocked(ctx, s, *rebuilder, started);
  // Released before the follow-up work, because drainPendingReload can enter this method again and
  // needs the same lock.
  s->stateChangeMu.Unlock();
  // started is set once a maintenance has begun, even if the reload then failed. Config changes
  // and reloads put off in the meantime are picked up here in either case; when nothing was begun
  // there is nothing to pick up.
  if (started) {
    if (Error err = applyPendingSessionConfig(ctx, s))
      reportPendingSessionConfigError(ctx, s, err, "after maintenance");
    drainPendingReload(ctx, s);
  }
  return r;
}

// Expects stateChangeMu to be held. It refuses or defers first, then builds the new controller
// beside the old one and switches only at the end, so a failed build leaves the session on its old
// controller.
Result<SessionReloadExtensionsResult> service::reloadSessionExtensionsLocked(const Context& ctx,
                                                                             const std::shared_ptr<acpSession>& s,
                                                                             SessionRebuilder& rebuilder,
                                                                             bool& started) {
  started = false;
  if (s->deleted()) return inboxRPC(kCodeInvalidRequest, kReload, "session is deleted");
  const Controller old = s->currentCtrl();
  // A controller without a lifecycle counts as idle, with no prompts or jobs.
  const event::RuntimeStateSnapshot snap =
      old.lifecycle ? old.lifecycle->RuntimeStateSnapshot() : event::RuntimeStateSnapshot{};
  if (snap.pending_prompt) return reloadWorkRefusal("answer pending prompts before reloading the runtime");
  // Background jobs block the reload only while no turn runs. With two jobs and no turn it is
  // refused; with two jobs and a running turn it goes on to beginReload, which is told about the
  // turn.
  if (!(s->running() || snap.running) && snap.background_jobs > 0) {
    return reloadWorkRefusal("stop background jobs before reloading the runtime");
  }
  std::shared_ptr<Notification> done;
  acpSession::RebuildCapture cap;
  // On false the reload is deferred and started stays false, so the caller skips the follow-up
  // work. On true, cap holds the working directory and MCP servers to rebuild with.
  if (!s->beginReload(snap.running, done, cap)) return SessionReloadExtensionsResult{true};
  started = true;
  // Ends the maintenance on every return below, failures included; without it the session would
  // stay in maintenance. It must come after beginReload has succeeded, so that only a maintenance
  // that was begun is finished.
  struct ending {
    const std::shared_ptr<acpSession>& s;
    std::shared_ptr<Notification> done;
    ~ending() { s->finishMaintenance(done); }
  } end{s, done};

  // The old controller takes its snapshot before the rebuild; if that fails, nothing has been
  // replaced yet.
  if (old.lifecycle) {
    if (Error err = old.lifecycle->Snapshot()) return reloadFailure("snapshot before reload: ", err);
  }
  SessionParams sp;
  sp.cwd = cap.cwd;
  sp.mcp_servers = cap.mcp_servers;
  sp.sink = s->sink();
  sp.model = s->model();
  sp.effort_override = s->effortOverride();
  bindClientIO(sp, s->id);
  Result<Controller> built = rebuilder.RebuildSession(ctx, sp, old);
  if (!built.ok()) return reloadFailure("", built.error());
  Controller next = *built;
  // Until next is installed, the session does not know it, so an early return has to release its
  // resources here.
  auto release = [&] {
    if (next.lifecycle) next.lifecycle->ReleaseResources();
  };
  if (next.approvals) next.approvals->EnableInteractiveApproval();
  // Worked out before the switch, so that a failure can still drop next and keep the old
  // controller.
  Result<SessionRuntimeState> runtime = sessionRuntimeState(ctx, cap.cwd, sp.model);
  if (!runtime.ok()) {
    release();
    return reloadFailure("runtime state: ", runtime.error());
  }
  // These make failures of the installation read as reload errors, with this method's prefix and
  // codes.
  const rebuildFailureTexts texts{
      reloadFailure, "snapshot after reload: ", inboxRPC(kCodeInvalidRequest, kReload, "session is deleted"),
      reloadWorkRefusal("session changed while reloading; retry")};
  // The callback sets the controller and its runtime state together, so the session does not keep
  // the state of the old one. It captures locals by reference and must not be kept beyond the
  // call.
  TW_TRY(installRebuiltController(s, old, next, sp.mcp_interactions, texts, [&] {
    s->setCtrl(next);
    s->setRuntimeState(*runtime);
  }));
  return SessionReloadExtensionsResult{false};
}

// Runs a reload that was deferred earlier. The factory is checked before the debt is taken, so the
// debt is not used up where no reload is possible.
void service::drainPendingReload(const Context& ctx, const std::shared_ptr<acpSession>& s) {
  if (!dynamic_cast<SessionRebuilder*>(factory_.get())) return;
  if (!s->takeOwedReload()) return;
  Result<SessionReloadExtensionsResult> r = reloadSessionExtensions(ctx, s);
  // The client that asked was already answered with true, so a failure now can only be reported
  // through the session.
  if (!r.ok()) reportPendingSessionConfigError(ctx, s, r.error(), "after queued reload");
}

// Finds the session's inbox and makes sure it is bound before each use. An unknown session is the
// caller's mistake (-32602); a missing inbox or a failed binding is internal (-32603).
Result<std::shared_ptr<SessionInbox>> service::sessionAPI(const Context& ctx, const std::string& session_id) {
  std::shared_ptr<acpSession> s = session(session_id);
  if (!s) return NewRPCError(kCodeInvalidParams, "unknown session");
  Controller ctrl = s->currentCtrl();
  if (!ctrl.inbox) return NewRPCError(kCodeInternalError, "session controller does not expose inbox");
  if (Error err = ctrl.inbox->EnsureBound(ctx)) {
    return NewRPCError(kCodeInternalError, "current session: " + err.Message());
  }
  // The shared pointer keeps the inbox alive for the caller even if a reload replaces the
  // controller meanwhile.
  return ctrl.inbox;
}

// Has to run before the connection is served. The handlers capture this, so the service must
// outlive the serving.
void service::registerInboxHandlers() {
  conn_.HandleRequest(std::string(kEnqueue), [this](const Context& ctx, std::string_view params) -> Result<Reply> {
    SessionInboxEnqueueParams p;
    if (Error err = DecodeParams(params, p)) return inboxRPC(kCodeInvalidParams, kEnqueue, err.Message());
    TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
    // Trimmed before the check, so text of blanks alone is refused as empty.
    const std::string text(TrimSpace(p.text));
    if (text.empty()) return inboxRPC(kCodeInvalidParams, kEnqueue, "empty text");
    // Only "steer", in any letter case, steers: "STEER" does, while an empty or unknown intent
    // becomes a follow-up.
    const std::string intent = ToLower(p.intent) == "steer" ? "steer" : "followup";
    Result<sessioninbox::InboxReceipt> r = inbox->Enqueue(intent, text, TrimSpace(p.idempotency_key), "acp");
    if (!r.ok()) return refused(r.error());
    return Reply::Of(enqueueResult{r->item_id, r->disposition, r->position, r->paused, r->idempotent});
  });
  // The other methods answer a decoding failure with the decoder's text.
  auto item = [this](std::string_view method, std::function<Result<Reply>(SessionInbox&, const std::string&)> op) {
    // op is copied into the handler, because item and its arguments are gone when requests arrive.
    // The local shared pointer keeps the inbox alive while op works on the reference.
    conn_.HandleRequest(std::string(method), [this, op](const Context& ctx, std::string_view params) -> Result<Reply> {
      SessionInboxItemParams p;
      if (Error err = DecodeParams(params, p)) return NewRPCError(kCodeInvalidParams, err.Message());
      TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
      return op(*inbox, p.item_id);
    });
  };
  conn_.HandleRequest("_tarnwick/session/inbox/list", [this](const Context& ctx, std::string_view params) {
    SessionIDParams p;
    // The lambda's return type is deduced, so each return has to spell out Result<Reply>.
    if (Error err = DecodeParams(params, p)) return Result<Reply>(NewRPCError(kCodeInvalidParams, err.Message()));
    Result<std::shared_ptr<SessionInbox>> inbox = sessionAPI(ctx, p.session_id);
    if (!inbox.ok()) return Result<Reply>(inbox.error());
    return Result<Reply>(Reply::Of((*inbox)->InboxState()));
  });
  item("_tarnwick/session/inbox/get", [](SessionInbox& inbox, const std::string& id) -> Result<Reply> {
    auto r = inbox.Read(id);
    if (!r.ok()) return refused(r.error());
    return Reply::Of(itemResult{r->first, r->second});
  });
  item("_tarnwick/session/inbox/delete", [](SessionInbox& inbox, const std::string& id) -> Result<Reply> {
    if (Error err = inbox.Delete(id)) return refused(err);
    return Reply::Of(okResult{});
  });
  item("_tarnwick/session/inbox/retry", [](SessionInbox& inbox, const std::string& id) -> Result<Reply> {
    if (Error err = inbox.Retry(id)) return refused(err);
    return Reply::Of(okResult{});
  });
  item("_tarnwick/session/inbox/refresh", [](SessionInbox& inbox, const std::string& id) -> Result<Reply> {
    if (Error err = inbox.Refresh(id)) return refused(err);
    return Reply::Of(okResult{});
  });
  conn_.HandleRequest("_tarnwick/session/inbox/update",
                      [this](const Context& ctx, std::string_view params) -> Result<Reply> {
                        SessionInboxUpdateParams p;
                        if (Error err = DecodeParams(params, p)) return NewRPCError(kCodeInvalidParams, err.Message());
                        TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
                        // Unlike enqueue, this does not check for empty text itself; the inbox
                        // gets the trimmed text as it is.
                        auto r = inbox->Update(p.item_id, TrimSpace(p.text));
                        if (!r.ok()) return refused(r.error());
                        return Reply::Of(*r);
                      });
  conn_.HandleRequest("_tarnwick/session/inbox/move",
                      [this](const Context& ctx, std::string_view params) -> Result<Reply> {
                        SessionInboxMoveParams p;
                        if (Error err = DecodeParams(params, p)) return NewRPCError(kCodeInvalidParams, err.Message());
                        TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
                        if (Error err = inbox->Move(p.item_id, static_cast<int>(p.to_index))) return refused(err);
                        return Reply::Of(okResult{});
                      });
  conn_.HandleRequest("_tarnwick/session/inbox/setPaused",
                      [this](const Context& ctx, std::string_view params) -> Result<Reply> {
                        SessionInboxPauseParams p;
                        if (Error err = DecodeParams(params, p)) return NewRPCError(kCodeInvalidParams, err.Message());
                        TW_ASSIGN_OR_RETURN(std::shared_ptr<SessionInbox> inbox, sessionAPI(ctx, p.session_id));
                        // Pausing does not interrupt a running turn: the drain looks at the flag
                        // between turns.
                        if (Error err = inbox->SetPaused(p.paused)) return refused(err);
                        // Echoes the requested value once the inbox has accepted it.
                        return Reply::Of(pausedResult{p.paused});
                      });
}

}  // namespace tw::acp
