// The queue operations on the session's durable inbox: reading the queue
// and its items, editing, deleting, moving, pausing, retrying and
// re-freezing references of pending items, the front ends' one queue
// operation with its outcomes, and the cancel that discards queued items.

#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "sessioninbox/store.h"

namespace tw::control {

namespace {

// Keeps a session's queued prompts editable while turns run. The methods fetch the session's
// store, act on it and leave the decision about what runs next to maybeDispatchInbox, which is
// called after a change that may let an item run. Text edits share one path: read the item,
// replace its texts, freeze its references, then write back under the content version that was
// read. InboxQueue wraps these operations for front ends and turns expected store refusals into
// outcomes. The cancel path pauses the store around the cancelled turn, so discarding finishes
// before dispatch resumes.
bool structuredInvocation(const sessioninbox::PromptEnvelope& env) {
  for (const sessioninbox::StructuredInvocation& inv : env.invocations) {
    if (inv.kind == "team" || !inv.args.empty()) return true;
  }
  return false;
}

// The states in which InboxQueue lets an item be read or edited. An item in another state, such as
// one already claimed for a turn, is answered with item_not_pending.
bool pendingState(std::string_view state) {
  return state == sessioninbox::kStateQueued || state == sessioninbox::kStateBlocked ||
         state == sessioninbox::kStateUncertain;
}

// Prefers the submit text, then the raw text, then the display text, and skips blank ones because
// each is trimmed first. With submit "  " and raw " fix it " the result is "fix it".
std::string itemText(const sessioninbox::PromptEnvelope& env) {
  return sessioninbox::firstNonEmpty(
      {TrimSpace(env.submit_text), TrimSpace(env.raw_text), TrimSpace(env.display_text)});
}

}  // namespace

// Hands the store the ids this controller has claimed, so that recovery can tell its running items
// from abandoned ones. A failure is only logged: callers go on with the queue as it stands.
void Controller::recoverOwnedInboxOrphans(const std::shared_ptr<sessioninbox::Store>& store) {
  // Held for the whole call, so two recoveries cannot interleave. It is taken before inbox_mu_,
  // which is the lock order the inbox state requires.
  std::lock_guard scan(inbox_scan_mu_);
  std::vector<std::string> owned;
  {
    // Guards activeItemIDs just for the copy; the store call below runs without this lock.
    std::lock_guard lock(inbox_mu_);
    owned.assign(inbox_->activeItemIDs.begin(), inbox_->activeItemIDs.end());
  }
  Result<int> recovered = store->RecoverOrphanedInFlight(owned);
  if (!recovered.ok()) {
    log::Warn("controller: recover orphaned inbox items", {{"err", recovered.error().Message()}});
  }
}

// Recovers orphans before taking the snapshot, so the result shows the queue after recovery.
// Without a store it returns a default snapshot.
sessioninbox::InboxSnapshot Controller::InboxSnapshot() {
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) return {};
  recoverOwnedInboxOrphans(store);
  return store->Snapshot();
}

Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> Controller::ReadInboxItem(
    std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(id));
  // A read can fail in two ways: the Result itself fails, or it succeeds and carries an error for
  // this item. Both must be checked before the envelope is used.
  if (read.error) return read.error;
  return std::pair{std::move(read.meta), std::move(read.envelope)};
}

// The submitted text falls back to raw and then display, and a blank display or raw takes that
// text in turn. With display "", raw " a " and submit "b", the item stores submit "b", display "b"
// and raw " a ", because a non-blank display or raw is kept untrimmed.
Result<sessioninbox::InboxItemMeta> Controller::UpdateInboxItem(std::string_view id, std::string_view display,
                                                                std::string_view raw, std::string_view submit) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(id));
  if (read.error) return read.error;
  // An edit replaces only the three texts and would carry the invocations over unchanged, so an
  // item with a team invocation or arguments could stop matching its text.
  if (structuredInvocation(read.envelope)) return kErrInboxStructuredEdit;
  const std::string text = sessioninbox::firstNonEmpty({TrimSpace(submit), TrimSpace(raw), TrimSpace(display)});
  if (text.empty()) return Error::New("inbox item body is empty");
  sessioninbox::PromptEnvelope env = read.envelope;
  env.submit_text = text;
  env.display_text = TrimSpace(display).empty() ? text : std::string(display);
  env.raw_text = TrimSpace(raw).empty() ? text : std::string(raw);
  // Must come after the texts are replaced and before the write, so that the stored envelope holds
  // references frozen for the new text.
  freezeInboxReferences(Background(), env);
  // The version comes from the read above, so a change made between that read and this write is
  // refused instead of overwritten.
  return store->UpdateItemIfVersion(read.meta.id, sessioninbox::ContentVersion(read.meta), env);
}

Error Controller::DeleteInboxItem(std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  recoverOwnedInboxOrphans(store);
  Error err = store->DeleteItem(id);
  // An item that is already gone counts as deleted, so repeating a delete succeeds. InboxQueue
  // calls the store directly and reports item_missing instead.
  if (Is(err, sessioninbox::kErrItemNotFound)) return Error();
  return err;
}

Error Controller::MoveInboxItem(std::string_view id, int index) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  return store->MoveItem(id, index);
}

Error Controller::SetInboxPaused(bool paused) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_TRY(store->SetPaused(paused));
  // Items may have gathered while the queue was paused, so resuming has to start a dispatch
  // itself.
  if (!paused) maybeDispatchInbox();
  return Error();
}

Error Controller::RetryInboxItem(std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_TRY(store->RetryItem(id));
  // Reached only when the store accepted the retry; a refusal returns above without a dispatch.
  maybeDispatchInbox();
  return Error();
}

// Rewrites the item with its texts unchanged and newly frozen references. Structured items are
// accepted here because no text is edited, and the version check still stops it from overwriting a
// concurrent edit.
Error Controller::RefreshInboxReferences(std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(id));
  if (read.error) return read.error;
  sessioninbox::PromptEnvelope env = read.envelope;
  freezeInboxReferences(Background(), env);
  return store->UpdateItemIfVersion(read.meta.id, sessioninbox::ContentVersion(read.meta), env).error();
}

// Reports in two ways: a refusal that a front end can show is a successful Result with an outcome
// and a reason, while a malformed request or an unexpected store failure is an error. Callers must
// look at the outcome even when the Result is ok.
Result<InboxQueueResult> Controller::InboxQueue(std::string_view expected_session_path, const InboxQueueRequest& req) {
  InboxQueueResult out;
  // Captures out by reference, so a snapshot, edit or receipt filled in before the call travels
  // with the answer.
  auto answer = [&](std::string outcome, std::string reason) -> Result<InboxQueueResult> {
    out.outcome = std::move(outcome);
    out.reason = std::move(reason);
    return out;
  };
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  const std::string_view want = TrimSpace(expected_session_path);
  // A blank expected path is refused too; it does not stand for the current session.
  if (!store || want.empty() || want != store->SessionRoute()) return answer("unavailable", "session_changed");
  // Store refusals that a front end shows as outcomes; anything else is an
  // error.
  auto refused = [&](const Error& err) -> Result<InboxQueueResult> {
    if (Is(err, sessioninbox::kErrContentChanged)) return answer("conflict", "content_changed");
    if (Is(err, sessioninbox::kErrOrderChanged)) return answer("conflict", "order_changed");
    if (Is(err, sessioninbox::kErrAnchorMissing)) return answer("conflict", "anchor_missing");
    if (Is(err, sessioninbox::kErrItemNotFound)) return answer("unavailable", "item_missing");
    if (Is(err, sessioninbox::kErrStateNotAllowed)) return answer("unavailable", "item_not_pending");
    if (Is(err, sessioninbox::kErrReadOnly)) return answer("unavailable", "read_only");
    if (Is(err, kErrInboxStructuredEdit)) return answer("unavailable", "structured_input");
    if (Is(err, sessioninbox::kErrInboxClosed) || Is(err, kErrInboxSessionChanged)) {
      return answer("unavailable", "session_changed");
    }
    return err;
  };
  const std::string& kind = req.kind;
  // Handled before the read-only check, so a read-only queue can still be shown.
  if (kind == "snapshot") {
    out.snapshot = InboxSnapshot();
    return answer("unchanged", "");
  }
  const bool known = kind == "read" || kind == "edit" || kind == "move" || kind == "delete" || kind == "pause" ||
                     kind == "retry" || kind == "steer" || kind == "enqueue_steer";
  if (!known) return Errorf("unknown inbox queue operation \"%s\"", kind);
  if (kind != "read" && store->CachedSnapshot().readonly) return answer("unavailable", "read_only");
  Error err;
  if (kind == "read" || kind == "edit") {
    // The version is required so that a front end cannot replace text without naming the content
    // it was editing.
    if (kind == "edit" && (TrimSpace(req.text).empty() || req.contentVersion.empty())) {
      return Error::New("inbox queue edit requires text and contentVersion");
    }
    Result<sessioninbox::Store::ItemRead> read = store->ReadItem(req.itemId);
    if (!read.ok()) return refused(read.error());
    if (read->error) return read->error;
    if (!pendingState(read->meta.state)) return answer("unavailable", "item_not_pending");
    if (kind == "read") {
      out.edit = InboxQueueEdit{read->meta.id, itemText(read->envelope), sessioninbox::ContentVersion(read->meta),
                                read->meta.refs};
      out.snapshot = store->Snapshot();
      return answer("applied", "");
    }
    if (structuredInvocation(read->envelope)) return answer("unavailable", "structured_input");
    // Catches a stale front end before references are frozen. The store compares the same version
    // again on the write, because the item can still change in between.
    if (sessioninbox::ContentVersion(read->meta) != req.contentVersion) return answer("conflict", "content_changed");
    sessioninbox::PromptEnvelope env = read->envelope;
    const std::string text(TrimSpace(req.text));
    env.display_text = text;
    env.raw_text = text;
    env.submit_text = text;
    freezeInboxReferences(Background(), env);
    Result<sessioninbox::InboxItemMeta> updated = store->UpdateItemIfVersion(read->meta.id, req.contentVersion, env);
    if (!updated.ok()) return refused(updated.error());
    // Returns the version of the stored result, so the front end can edit again without another
    // read.
    out.edit = InboxQueueEdit{updated->id, text, sessioninbox::ContentVersion(*updated), updated->refs};
  } else if (kind == "move") {
    err = store->MoveItemBefore(req.itemId, req.beforeItemId, req.revision);
  } else if (kind == "delete") {
    recoverOwnedInboxOrphans(store);
    err = store->DeleteItem(req.itemId);
  } else if (kind == "pause") {
    err = store->SetPaused(req.paused);
  } else if (kind == "retry") {
    err = store->RetryItem(req.itemId);
  } else if (kind == "steer") {
    if (TrimSpace(req.turnId).empty()) return Error::New("turnId is required");
    Result<sessioninbox::InboxReceipt> r = TrySteerInboxItemForTurn(req.turnId, req.itemId);
    if (!r.ok()) return refused(r.error());
    out.receipt = *r;
  } else {  // enqueue_steer
    if (TrimSpace(req.turnId).empty() || TrimSpace(req.idempotencyKey).empty()) {
      return Error::New("turnId and idempotencyKey are required");
    }
    InboxRequest in;
    in.ExpectedSessionPath = std::string(want);
    in.Display = req.text;
    in.Raw = req.text;
    in.Submit = req.text;
    in.Idempotency = req.idempotencyKey;
    Result<sessioninbox::InboxReceipt> r = TryEnqueueAndSteer(in);
    if (!r.ok()) return refused(r.error());
    out.receipt = *r;
  }
  if (err) return refused(err);
  out.snapshot = store->Snapshot();
  // The snapshot is taken before the dispatch, so the answer shows the queue as the operation left
  // it. A paused queue is not dispatched.
  if (!out.snapshot.paused) maybeDispatchInbox();
  return answer("applied", "");
}

// Drops the discarded ids and the warning. A caller that must know whether the queue stayed paused
// needs CancelWithInboxItemsResult.
Error Controller::CancelWithInboxItems(const std::vector<std::string>& item_ids, std::string_view owner) {
  return CancelWithInboxItemsResult(item_ids, owner).error();
}

Result<InboxCancelResult> Controller::CancelWithInboxItemsResult(const std::vector<std::string>& item_ids,
                                                                 std::string_view owner) {
  InboxCancelResult out;
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) {
    Cancel();
    return out;
  }
  // Paused first, so that the end of the cancelled turn dispatches nothing
  // that is about to be discarded. The turn is cancelled outside the inbox
  // locks (the turn loop's lock ranks below them).
  bool was_paused = false;
  {
    std::lock_guard admission(inbox_->admissionMu);
    // Remembered so that a queue that was paused before the cancel stays paused after it.
    was_paused = store->Snapshot().paused;
    // If pausing fails, the method returns here and the turn is not cancelled.
    if (!was_paused) TW_TRY(store->SetPaused(true));
  }
  Cancel();
  // Taken again so that intake and steering cannot slip in between the discard and the resume.
  std::lock_guard admission(inbox_->admissionMu);
  Result<std::vector<std::string>> discarded = store->DiscardPendingItemsOwnedResult(item_ids, owner);
  if (discarded.ok()) out.DiscardedItemIDs = std::move(*discarded);
  // Runs even when the discard failed, since otherwise the queue would stay paused by a cancel
  // that returned an error. A failed resume becomes a warning, because the turn is already
  // cancelled.
  if (!was_paused) {
    if (Error err = store->SetPaused(false)) {
      log::Warn("controller: resume inbox after cancel", {{"err", err.Message()}});
      out.Warning = std::string(kInboxCancelPausedWarning);
    }
  }
  if (!discarded.ok()) return discarded.error();
  if (!was_paused && out.Warning.empty()) maybeDispatchInbox();
  return out;
}

}  // namespace tw::control
