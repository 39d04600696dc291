// Steering the running turn: plain guidance, and inbox items handed to the
// turn while it runs. A steered item waits in the inbox as
// "steer_accepted" until the agent applies it (then it is acknowledged);
// guidance the turn ended without applying comes back to the inbox as a
// follow-up in its place.

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "sessioninbox/store.h"

namespace tw::control {

namespace {

// A turn that is being cancelled still counts, so guidance sent in that moment goes to the turn
// first.
bool steerablePhase(std::string_view phase) {
  return phase == "running" || phase == "cancelling";
}

// The guidance inside an "unapplied_steer" notice.
std::string unappliedGuidance(std::string_view text) {
  // The prefix is made by building the notice with no guidance, so it follows any change of the
  // notice's wording. Text without the prefix is kept whole, apart from the trim.
  const std::string prefix = agent::UnappliedSteerNotice("");
  if (HasPrefix(text, prefix)) text.remove_prefix(prefix.size());
  return std::string(TrimSpace(text));
}

}  // namespace

// The phase can change once the lock is released, so the executor's own answer decides whether the
// guidance was taken.
bool Controller::TrySteer(std::string_view guidance) {
  if (!executor_ || TrimSpace(guidance).empty()) return false;
  {
    std::lock_guard lock(mu_);
    if (!steerablePhase(turns_.phase)) return false;
  }
  return executor_->Steer(std::string(guidance));
}

// Guidance that no turn takes becomes a follow-up with the same text in all three fields. Nothing
// is returned, so a failure to queue it is shown as a notice.
void Controller::Steer(std::string_view guidance) {
  if (TrySteer(guidance)) return;
  InboxRequest req;
  req.Display = std::string(guidance);
  req.Raw = std::string(guidance);
  req.Submit = std::string(guidance);
  if (Result<sessioninbox::InboxReceipt> r = TryEnqueueFollowup(req); !r.ok()) {
    log::Warn("controller: queue steering as follow-up", {{"err", r.error().Message()}});
    notice("steering could not be queued: " + r.error().Message());
  }
}

bool Controller::SteerConsumed() const {
  return executor_ && executor_->SteerConsumed();
}

// Hands a queued item to the running turn: "steer_accepted" in the
// manifest first, so that the agent's load finds it, then the agent's
// steering queue. False (the item queued again) when no turn takes it.
static bool offerInboxSteer(Controller& c, const std::shared_ptr<sessioninbox::Store>& store,
                            const sessioninbox::InboxItemMeta& meta, const std::shared_ptr<agent::Agent>& executor,
                            Mutex& scan_mu, Mutex& inbox_mu, inboxState& st) {
  (void)c;
  {
    // Locks are taken in the order prepareMu, scan_mu, inbox_mu, and all are released before the
    // agent is called.
    std::lock_guard prepare(st.prepareMu);
    std::lock_guard scan(scan_mu);
    {
      std::lock_guard lock(inbox_mu);
      // The id is marked active before the manifest changes and is taken out again if the change
      // fails, so a failed offer leaves no mark behind.
      st.activeItemIDs.insert(meta.id);
    }
    if (Error err = store->TransitionPrepared(meta.id, sessioninbox::ContentVersion(meta),
                                              sessioninbox::kStateSteerAccepted, "", false)) {
      std::lock_guard lock(inbox_mu);
      st.activeItemIDs.erase(meta.id);
      return false;
    }
  }
  // The agent may call the loader after this function has returned. It holds the store weakly, and
  // a store that is gone reads as a withdrawn steer.
  std::weak_ptr<sessioninbox::Store> weak = store;
  const std::string id = meta.id;
  auto load = [weak, id]() -> Result<std::string> {
    std::shared_ptr<sessioninbox::Store> s = weak.lock();
    if (!s) return agent::ErrSteerWithdrawn;
    Result<sessioninbox::Store::ItemRead> read = s->ReadItem(id);
    if (!read.ok()) {
      // An item removed from the inbox in the meantime is a withdrawal, not a read failure; other
      // errors pass through unchanged.
      if (Is(read.error(), sessioninbox::kErrItemNotFound)) return agent::ErrSteerWithdrawn;
      return read.error();
    }
    if (read->error) return read->error;
    // Each text is trimmed before the choice, so a submit text of spaces falls through to the raw
    // text, and then to the display text.
    return sessioninbox::firstNonEmpty({TrimSpace(read->envelope.submit_text), TrimSpace(read->envelope.raw_text),
                                        TrimSpace(read->envelope.display_text)});
  };
  if (executor && executor->SteerItem(id, load)) return true;
  // Undoes the offer in the same lock order: first the state goes back to queued, then the id
  // leaves the active set.
  std::lock_guard scan(scan_mu);
  (void)store->SetState(id, sessioninbox::kStateQueued, "");
  std::lock_guard lock(inbox_mu);
  st.activeItemIDs.erase(id);
  return false;
}

// The item is stored in the inbox before it is steered, so when no turn takes it, it is still
// there to become a follow-up.
Result<sessioninbox::InboxReceipt> Controller::TryEnqueueAndSteer(const InboxRequest& req) {
  InboxRequest steer = req;
  steer.Intent = std::string(sessioninbox::kIntentSteer);
  TW_ASSIGN_OR_RETURN(sessioninbox::InboxReceipt receipt, EnqueueInbox(steer));
  // A repeated request gets its receipt back here and is not offered to the turn a second time.
  if (receipt.idempotent) return receipt;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  auto as_followup = [&]() -> Result<sessioninbox::InboxReceipt> {
    if (Error err = store->ConvertIntent(receipt.item_id, sessioninbox::kIntentFollowup)) {
      // An item that is already gone needs no conversion, so that error does not fail the call.
      if (!Is(err, sessioninbox::kErrItemNotFound)) return err;
    }
    receipt.disposition = std::string(sessioninbox::kDispositionQueuedFollowup);
    // Read again because the pause may have changed since the item was queued.
    receipt.paused = store->CachedSnapshot().paused;
    maybeDispatchInbox();
    return receipt;
  };
  // A paused inbox keeps the item as a follow-up even when a turn is running.
  if (receipt.paused) return as_followup();
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = steerablePhase(turns_.phase);
  }
  if (!running || !executor_) return as_followup();
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(receipt.item_id));
  if (!offerInboxSteer(*this, store, read.meta, executor_, inbox_scan_mu_, inbox_mu_, *inbox_)) return as_followup();
  receipt.disposition = std::string(sessioninbox::kStateSteerAccepted);
  return receipt;
}

// Steers an item already in the inbox into one named turn. Unlike the method above, it reports a
// missing turn or a paused inbox as an error; a refusal by the agent still gives a receipt, marked
// as a queued follow-up.
Result<sessioninbox::InboxReceipt> Controller::TrySteerInboxItemForTurn(std::string_view turn_id,
                                                                        std::string_view item_id) {
  const std::string_view turn = TrimSpace(turn_id);
  if (turn.empty()) return Error::New("turnId is required");
  {
    std::lock_guard lock(mu_);
    // The id must match the current turn, so guidance meant for a finished turn does not land in
    // the next one.
    if (!steerablePhase(turns_.phase) || turns_.turnID != turn) return Error::New("turn is not running");
  }
  if (!executor_) return Error::New("turn is not running");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sessioninbox::Store> store, openInboxForSession(""));
  TW_ASSIGN_OR_RETURN(sessioninbox::Store::ItemRead read, store->ReadItem(item_id));
  if (read.error) return read.error;
  // An item that was already accepted fails here, which keeps it from being offered twice.
  if (read.meta.state != sessioninbox::kStateQueued) return sessioninbox::kErrStateNotAllowed;
  sessioninbox::InboxReceipt receipt;
  receipt.item_id = read.meta.id;
  const sessioninbox::InboxSnapshot snap = store->CachedSnapshot();
  for (size_t i = 0; i < snap.items.size(); ++i) {
    // Positions count from 1: the item at index 2 gets position 3.
    if (snap.items[i].id == read.meta.id) receipt.position = static_cast<int>(i + 1);
  }
  receipt.capacity = snap.capacity;
  receipt.paused = snap.paused;
  if (snap.paused) return sessioninbox::kErrPaused;
  // The failed offer has already put the item back to queued, and its intent has not been touched.
  if (!offerInboxSteer(*this, store, read.meta, executor_, inbox_scan_mu_, inbox_mu_, *inbox_)) {
    receipt.disposition = std::string(sessioninbox::kDispositionQueuedFollowup);
    return receipt;
  }
  (void)store->ConvertIntent(read.meta.id, sessioninbox::kIntentSteer);
  receipt.disposition = std::string(sessioninbox::kStateSteerAccepted);
  return receipt;
}

void Controller::handleAppliedSteer(const event::Event& e) {
  // Plain guidance carries no item id and has nothing in the inbox to acknowledge.
  if (e.item_id.empty()) return;
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) return;
  {
    std::lock_guard scan(inbox_scan_mu_);
    // The acknowledgement is tried after the item was marked consumed without error. Whichever
    // step fails is logged, and the id leaves the active set in every case.
    if (Error err = store->MarkSteerConsumed(e.item_id)) {
      log::Warn("controller: mark inbox steer consumed", {{"item", e.item_id}, {"err", err.Message()}});
    } else if (Error ack = store->AckDequeue(e.item_id)) {
      log::Warn("controller: acknowledge inbox steer", {{"item", e.item_id}, {"err", ack.Message()}});
    }
    std::lock_guard lock(inbox_mu_);
    inbox_->activeItemIDs.erase(e.item_id);
  }
}

// Steers with an item id go back to their own entry; plain guidance has no entry, so a new
// follow-up is made from the notice's text.
void Controller::handleUnappliedSteer(const event::Event& e) {
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) return;
  if (!e.item_id.empty()) {
    // The accepted item goes back to the queue, in its place, as a
    // follow-up.
    {
      std::lock_guard scan(inbox_scan_mu_);
      Error err = store->SetState(e.item_id, sessioninbox::kStateQueued, "");
      // The intent is changed only after the state was set, so the first error is the one that
      // gets logged. An item no longer in the inbox is passed over without a warning.
      if (!err) err = store->ConvertIntent(e.item_id, sessioninbox::kIntentFollowup);
      if (err && !Is(err, sessioninbox::kErrItemNotFound)) {
        log::Warn("controller: return unapplied steer to the inbox", {{"item", e.item_id}, {"err", err.Message()}});
      }
      std::lock_guard lock(inbox_mu_);
      inbox_->activeItemIDs.erase(e.item_id);
    }
    // Called after both locks are released and the id is no longer active, so the item is an
    // ordinary queued one by then.
    maybeDispatchInbox();
    return;
  }
  const std::string guidance = unappliedGuidance(e.text);
  // A notice with nothing after its prefix leaves no guidance to queue.
  if (guidance.empty()) return;
  InboxRequest req;
  req.Display = guidance;
  req.Raw = guidance;
  req.Submit = guidance;
  if (Result<sessioninbox::InboxReceipt> r = TryEnqueueFollowup(req); !r.ok()) {
    log::Warn("controller: return unapplied steer to the inbox", {{"err", r.error().Message()}});
  }
}

}  // namespace tw::control
