#pragma once

// The records through which front ends put work into a session's durable
// inbox and operate its queue: the request of a new item, the queue
// operation and its result, the result of a cancel that discards items,
// and the sink ability through which inbox changes reach a front end.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/submission_sources.h"
#include "control/submissions.h"
#include "sessioninbox/records.h"

namespace tw::control {

// "inbox runtime is not published": the dispatch waits for the runtime.
extern const Error kErrInboxRuntimeNotPublished;
// "inbox session changed before submission".
extern const Error kErrInboxSessionChanged;
// "structured invocation cannot be edited as plain text".
extern const Error kErrInboxStructuredEdit;

// A request to add an item to the session's durable inbox.
struct InboxRequest {
  std::string ExpectedSessionPath;
  std::string Intent;  // "followup" or "steer"
  std::string Display;
  std::string Raw;
  std::string Submit;
  std::string Format;
  std::string Source;
  std::string Idempotency;
  std::vector<InvocationRequest> Invocations;
  std::map<std::string, std::string> Extra;
  bool FreezeRefs = false;
  std::vector<SubmissionAttachment> Attachments;
};

// The pending item a queue read or edit names, with its text and the
// content version the edit must match.
struct InboxQueueEdit {
  std::string id;
  std::string text;
  std::string contentVersion;
  std::vector<sessioninbox::RefSummary> references;
};

struct InboxQueueRequest {
  // "snapshot", "read", "edit", "move", "delete", "pause", "retry",
  // "steer", "enqueue_steer".
  std::string kind;
  std::string itemId;
  std::string text;
  std::string contentVersion;
  std::string beforeItemId;  // move: the anchor; empty moves to the end
  int64_t revision = 0;      // move: the queue revision read
  bool paused = false;       // pause
  std::string turnId;        // steer, enqueue_steer
  std::string idempotencyKey;
};

struct InboxQueueResult {
  std::string outcome;  // "applied", "unchanged", "conflict", "unavailable"
  std::string reason;   // empty on success
  sessioninbox::InboxSnapshot snapshot;
  std::optional<InboxQueueEdit> edit;
  std::optional<sessioninbox::InboxReceipt> receipt;
};

struct InboxCancelResult {
  std::vector<std::string> DiscardedItemIDs;
  std::string Warning;
};

// The warning of a cancel whose queue stays paused.
inline constexpr std::string_view kInboxCancelPausedWarning =
    "The turn was stopped, but the message queue remains paused. Review it before resuming.";

// A front-end sink that shows the queue: the controller hands it every
// snapshot of the session inbox after a change, never under an inbox lock.
class InboxChangeSink {
 public:
  virtual ~InboxChangeSink() = default;
  virtual void InboxChanged(const sessioninbox::InboxSnapshot& snapshot) = 0;
};

}  // namespace tw::control
