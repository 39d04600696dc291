// Steering a running turn: the steer queue, its intake, applying a steer at
// the start of a round and recording guidance that came too late.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/user_message_text.h"
#include "event/event.h"

namespace tw::agent {

// A load callback returns this when its item has been taken back. Both consumers then drop the
// entry without a message or notice, unlike other load errors, which are recorded.
const Error ErrSteerWithdrawn = Error::Sentinel("steer withdrawn");

std::string UnappliedSteerNotice(std::string_view guidance) {
  return "Guidance was not applied because the turn ended before it could be processed. Send it again if it is "
         "still needed:\n" +
         std::string(guidance);
}

std::string midTurnSteerMessage(std::string_view guidance) {
  return std::string(kSteerMarker) + "\n" + std::string(guidance);
}

// Plain text goes through the same path as an item: the loader just hands the string back and
// cannot fail, and the item id stays empty.
bool Agent::Steer(std::string guidance) {
  return SteerItem("", [g = std::move(guidance)]() -> Result<std::string> { return g; });
}

// False means the intake is closed and nothing was queued, so the caller still has to deal with
// the guidance. The body is not loaded here but when the entry leaves the queue.
bool Agent::SteerItem(std::string item_id, std::function<Result<std::string>()> load) {
  Impl& im = *impl_;
  std::lock_guard lock(im.steer_mu);
  if (!im.steer_run_active) return false;
  im.steer_queue.push_back(Impl::steerEntry{std::move(item_id), std::move(load), ""});
  im.steer_consumed = false;
  return true;
}

bool Agent::SteerConsumed() const {
  std::lock_guard lock(impl_->steer_mu);
  return impl_->steer_consumed;
}

bool Agent::HasUnappliedSteer() const {
  std::lock_guard lock(impl_->steer_mu);
  return impl_->steer_unapplied;
}

// Takes at most one entry, oldest first. A default result stands for an empty queue or a withdrawn
// item, ok for loaded guidance, and not ok with an item id for a body that failed to load.
Agent::consumedSteer Agent::consumeSteer() {
  Impl& im = *impl_;
  // Held while the body loads, so a concurrent SteerItem waits for it.
  std::lock_guard lock(im.steer_mu);
  if (im.steer_queue.empty()) return {};
  Impl::steerEntry e = std::move(im.steer_queue.front());
  im.steer_queue.erase(im.steer_queue.begin());
  // Tells that the queue has run empty, not that loading worked. With two entries queued, the
  // first call leaves this false and the second sets it.
  im.steer_consumed = im.steer_queue.empty();
  if (!e.load) return {e.text, e.item_id, true};
  // The loader runs under steer_mu here, so it must not call back into methods that take that
  // lock.
  Result<std::string> loaded = e.load();
  if (loaded.ok()) return {std::move(*loaded), e.item_id, true};
  if (Is(loaded.error(), ErrSteerWithdrawn)) return {};
  return {"", e.item_id, false};
}

// The emptiness check and the closing share one lock, so no steer falls between them: either it
// was queued first and this returns false, or SteerItem finds the intake closed and refuses it.
bool Agent::closeSteerIntakeIfIdle() {
  Impl& im = *impl_;
  std::lock_guard lock(im.steer_mu);
  if (!im.steer_queue.empty()) return false;
  im.steer_run_active = false;
  return true;
}

// Clears what the previous run left in both flags before SteerItem may accept entries again.
void Agent::openSteerIntake() {
  Impl& im = *impl_;
  std::lock_guard lock(im.steer_mu);
  im.steer_consumed = false;
  im.steer_unapplied = false;
  im.steer_run_active = true;
}

// Closes the intake and takes the whole queue in one locked step, then loads and records outside
// the lock. Withdrawn entries do not count, so a queue holding nothing else leaves steer_unapplied
// false.
void Agent::flushSteerQueue() {
  Impl& im = *impl_;
  std::vector<Impl::steerEntry> taken;
  {
    std::lock_guard lock(im.steer_mu);
    taken.swap(im.steer_queue);
    im.steer_unapplied = false;
    if (!taken.empty()) im.steer_consumed = true;
    im.steer_run_active = false;
  }
  bool recorded = false;
  for (Impl::steerEntry& e : taken) {
    std::string guidance = e.text;
    if (e.load) {
      Result<std::string> loaded = e.load();
      if (!loaded.ok() && Is(loaded.error(), ErrSteerWithdrawn)) continue;
      // A body that cannot be loaded is recorded as such, with its item, as
      // a round records it: never as silently empty guidance.
      if (loaded.ok()) {
        guidance = std::move(*loaded);
      } else if (guidance.empty()) {
        guidance = "(body load failed)";
      }
    }
    RecordUnappliedSteer(guidance, e.item_id);
    recorded = true;
  }
  std::lock_guard lock(im.steer_mu);
  im.steer_unapplied = recorded;
}

void Agent::RecordUnappliedSteer(std::string_view guidance, std::string_view item_id) {
  SessionPtr conversation = Session();
  if (!conversation) return;
  provider::Message m;
  m.id = NewMessageID();
  m.role = "tool";
  m.local_only = true;
  m.content = withTurnPreferences(midTurnSteerMessage(guidance));
  // Copied before m is moved into the append, because the notice must name the same message.
  std::string id = m.id;
  // Recorded even when the turn was cancelled; a failed append still warns.
  (void)appendCommittedMessages(Background(), "unapplied-steer", {std::move(m)});
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.code = "unapplied_steer";
  e.message_id = id;
  e.text = UnappliedSteerNotice(guidance);
  e.item_id = std::string(item_id);
  sink()->Emit(std::move(e));
}

// Applies one entry per call. Only a failed append is returned as an error, and then no steer
// event is emitted; a body that fails to load is recorded and the round goes on.
Error Agent::applySteer(const Context& ctx) {
  consumedSteer s = consumeSteer();
  if (!s.ok) {
    if (!s.item_id.empty()) RecordUnappliedSteer("(body load failed)", s.item_id);
    return Error();
  }
  provider::Message m;
  m.id = NewMessageID();
  m.role = "user";
  m.content = withTurnPreferences(midTurnSteerMessage(s.guidance));
  // Keeps the guidance as given, without the marker and turn preferences that content carries.
  m.raw_content = s.guidance;
  std::string id = m.id;
  if (Error err = appendCommittedMessages(ctx, "mid-turn-steer", {std::move(m)})) return err;
  event::Event e;
  e.kind = event::Kind::kSteer;
  e.message_id = id;
  e.text = s.guidance;
  e.item_id = s.item_id;
  sink()->Emit(std::move(e));
  return Error();
}

}  // namespace tw::agent
