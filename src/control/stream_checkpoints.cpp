// Open stream checkpoints: the text and reasoning of the model stream being
// received are collected from the turn's events, and every autosave tick of
// a running turn commits them to the log as the turn's one stream
// checkpoint, so that a runtime that exits mid-stream leaves what the model
// had written to be recovered when the session is opened again.

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/termination.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "session/projection.h"
#include "session/session.h"

namespace tw::control {

namespace {

constexpr Duration kOpenStreamAutosaveInterval = std::chrono::seconds(30);
// A new stream is first written this soon after its output starts, then at
// gaps that double up to the autosave interval: a runtime killed in the
// first seconds of an answer still leaves what it had shown, and a long
// stream is rewritten only every interval.
constexpr Duration kOpenStreamFirstCheckpoint = std::chrono::milliseconds(500);

}  // namespace

void openStreamOutput::observe(const event::Event& e) {
  if (e.kind == event::Kind::kTurnStarted) {
    settle("");
    return;
  }
  if (e.kind != event::Kind::kText && e.kind != event::Kind::kReasoning) return;
  if (e.message_id.empty() || e.text.empty()) return;
  std::lock_guard lock(mu_);
  if (e.message_id != messageID_) {
    messageID_ = e.message_id;
    releaseLocked();
    checkpointed_ = 0;
  }
  pieces& into = e.kind == event::Kind::kText ? text_ : reasoning_;
  into.parts.push_back(e.text);
  into.size += e.text.size();
}

void openStreamOutput::settle(std::string_view message_id) {
  std::lock_guard lock(mu_);
  if (message_id.empty() || message_id == messageID_) {
    messageID_.clear();
    releaseLocked();
  }
  // Another recorded message drops the log's checkpoint too.
  checkpointed_ = 0;
}

void openStreamOutput::releaseLocked() {
  text_ = pieces{};
  reasoning_ = pieces{};
}

std::string openStreamOutput::pieces::joined() const {
  std::string out;
  out.reserve(size);
  for (const SharedText& p : parts) out += p.view();
  return out;
}

std::tuple<provider::Message, int64_t, bool> openStreamOutput::pending() const {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(text_.size + reasoning_.size);
  if (messageID_.empty() || n == 0 || n == checkpointed_) return {provider::Message{}, 0, false};
  provider::Message record = agent::interruptedDisplayRecord(messageID_, {}, {}, {}, true, Error());
  record.content = text_.joined();
  record.reasoning_content = reasoning_.joined();
  if (record.interrupted_turn) {
    record.interrupted_turn->dropped_partial_text = !TrimSpace(record.content).empty();
    record.interrupted_turn->dropped_partial_reasoning = !TrimSpace(record.reasoning_content).empty();
  }
  return {std::move(record), n, true};
}

void openStreamOutput::markCheckpointed(std::string_view message_id, int64_t size) {
  std::lock_guard lock(mu_);
  if (message_id == messageID_) checkpointed_ = size;
}

std::pair<std::string, bool> openStreamOutput::progress() const {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(text_.size + reasoning_.size);
  return {messageID_, !messageID_.empty() && n > 0 && n != checkpointed_};
}

Error Controller::checkpointOpenStream(const Context& ctx) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s || !sessionEventCommitAllowed()) return Error();
  std::lock_guard commit(commit_mu_);
  if (!messageCommitAllowedLocked(ctx, s)) return Error();
  openStreamOutput& stream = *turn_events_->openStream;
  auto [record, size, ok] = stream.pending();
  if (!ok) return Error();
  const std::string record_id = record.id;
  Result<session::Event> encoded = session::StreamCheckpointEvent(record);
  // The joined text goes as soon as it is encoded.
  record = provider::Message{};
  if (turn_events_->turnMessageIDs && turn_events_->turnMessageIDs->contains(record_id)) return Error();
  const session::Snapshot snap = s->StateSnapshot();
  if (snap.projection.turn_id.empty()) return Error();
  if (!encoded.ok()) return encoded.error();
  session::Event e = std::move(*encoded);
  session::Batch batch;
  batch.operation_id = "stream-checkpoint:" + record_id + ":" + std::to_string(size);
  batch.turn_id = snap.projection.turn_id;
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  if (!c.ok()) return c.error();
  turn_events_->openStream->markCheckpointed(record_id, size);
  return Error();
}

void Controller::SetAutosaveIntervalForTest(Duration interval) {
  turn_events_->autosaveIntervalMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
}

void Controller::autosaveWhileRunning(std::shared_ptr<Notification> done) {
  if (!done) return;
  const int64_t ms = turn_events_->autosaveIntervalMs.load();
  // A test's interval is the one gap between ticks.
  const Duration interval = ms > 0 ? Duration(std::chrono::milliseconds(ms)) : kOpenStreamAutosaveInterval;
  const Duration first = ms > 0 ? interval : std::min(kOpenStreamFirstCheckpoint, interval);
  std::weak_ptr<Controller> weak = weak_from_this();
  std::shared_ptr<openStreamOutput> stream = turn_events_->openStream;
  GoProcessThread([weak, done, interval, first, stream] {
    std::string seen;  // the stream the gap belongs to
    Duration gap = first;
    while (!done->WaitFor(gap)) {
      auto [id, pending] = stream->progress();
      if (id != seen) {
        seen = id;
        gap = first;
      }
      if (!pending) continue;
      std::shared_ptr<Controller> c = weak.lock();
      if (!c) return;
      if (Error err = c->checkpointOpenStream(Background())) {
        log::Warn("controller: open stream checkpoint", {{"err", err.Message()}});
      } else {
        gap = std::min(gap * 2, interval);
      }
    }
  });
}

}  // namespace tw::control
