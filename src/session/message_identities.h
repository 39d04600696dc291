#pragma once

// Stable message identities: the set of live message ids of a session and
// how a commit changes it, the decoders of the payloads that name ids in
// bulk ("message/retract", "history/replace"), and the masking of registered
// secrets in event payloads before they are written. No state of its own;
// the owner of an id set guards it.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "secrets/mask.h"
#include "session/commit.h"
#include "session/projection.h"
#include "session/shared_list.h"

namespace tw::session {

struct messageRetractPayload {
  std::vector<std::string> message_ids;
  std::string reason;
};
TW_JSON_RECORD(messageRetractPayload, TW_JSON_FIELD(message_ids, "messageIds"),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

struct historyReplacePayload {
  std::optional<std::vector<provider::Message>> messages;
  std::string reason;
  std::vector<uint64_t> sources;
};
TW_JSON_RECORD(historyReplacePayload, TW_JSON_FIELD(messages, "messages"),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty),
               TW_JSON_FIELD(sources, "sourceSequences", json::OmitEmpty));

// The ids of a "message/retract" payload, in payload order; damaged payloads
// with the causes "empty messageIds" and "invalid or duplicate message id".
Result<std::vector<std::string>> retractedMessageIDs(const Event& e);
// The message list of a replacement payload (present and not null).
Result<MessagePtrs> decodeReplacementMessages(const Event& e);
// The same, refusing two messages with one non-empty id.
Result<MessagePtrs> replacementEventMessages(const Event& e);
// The write-time check of a "history/replace" event: "%w: %s message %q".
Error checkReplacementIdentities(const Event& e);
// "session: duplicate stable message id: message/complete \"<id>\"".
Error duplicateMessageError(std::string_view id);

// The "id" of a payload's "message", read leniently ("" when absent or
// unreadable).
std::string lenientMessageID(std::string_view payload);

// The message ids that a commit's events name, read from their payloads
// alone: an owner of an id set reads them before taking its lock and checks
// them against the set under it.
struct messageIdEvent {
  enum Kind : uint8_t { kReplace, kRetract, kUpsert, kComplete };
  Kind kind = kUpsert;
  std::vector<std::string> ids;
};
// With `decoded`, the commit's messages were decoded and kept by this
// thread's MessageDecodeScope, and their ids are taken from there.
std::vector<messageIdEvent> readMessageIdEvents(const Commit& c, bool decoded = false);

// What a commit does to the id set.
struct messageChange {
  std::map<std::string, bool> changes;  // true: live; false: removed
  bool replaced = false;
  std::string duplicate;  // the first duplicate "message/complete" id
};

// The live stable message ids of a session. Absent and empty behave alike,
// except that admit creates an absent set.
class messageIdentities {
 public:
  messageIdentities() = default;
  explicit messageIdentities(const std::vector<std::string>& ids);

  bool present() const { return present_; }
  bool contains(std::string_view id) const { return ids_.find(id) != ids_.end(); }
  size_t size() const { return ids_.size(); }
  std::vector<std::string> list() const;
  // The same ids in the order they came, shared: a copy costs O(1), so an
  // owner copies them under its lock and sorts them (sortedIDs) after it.
  const SharedList<std::string>& unordered() const { return order_; }

  messageChange changeFor(const Commit& c) const { return changeFor(readMessageIdEvents(c)); }
  messageChange changeFor(const std::vector<messageIdEvent>& events) const;
  void apply(const messageChange& change);
  void admit(const Commit& c) { apply(changeFor(c)); }
  // Applies one event, or records a repeated "message/complete" as skipped.
  bool admitEvent(std::set<uint64_t>& skipped, const Event& e);

 private:
  bool present_ = false;
  std::set<std::string, std::less<>> ids_;
  SharedList<std::string> order_;  // the members of ids_, in the order they came
};
// The ids sorted, as list() gives them.
std::vector<std::string> sortedIDs(const SharedList<std::string>& ids);

// The payload to store for an event: its registered secrets masked (string
// values only; strings holding JSON masked as JSON), and a message whose
// replayable signed content masking changed marked
// "secret_replay_invalidated". Without a registered secret, the payload as it
// came.
std::string maskSessionEvent(const Event& e);
// The same in place with a given mask (one for a whole batch): e's payload
// is replaced only when the mask may change it, so a large payload is not
// copied for nothing.
void maskSessionEventPayload(const secrets::Mask& mask, Event& e);
// Adds "secret_replay_invalidated":true to every top-level "message" member
// (any case) whose value is an object; anything else comes back unchanged.
std::string markSecretReplayPayload(std::string_view payload);

}  // namespace tw::session
