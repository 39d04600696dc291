#pragma once

// The agent's in-memory conversation (Session) and the shared, immutable
// snapshots it hands out (Transcript).
//
// Every message in a Session is an immutable record behind a shared handle.
// A change never edits a record in place: it stores a changed copy of that
// one record (nested lists such as tool calls and decision receipts are
// copied with it), so a Transcript taken earlier keeps exactly what it saw.
// Taking a snapshot therefore copies one list of handles and no text.
//
// Threads: every Session operation may be called from any task; changes hold
// the exclusive side of one reader-writer lock, reads the shared side, and no
// operation waits for anything else while holding it.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "provider/message.h"

namespace tw::agent {

using MessageRef = provider::MessageRef;

// An immutable list of shared message records, oldest first. Copying a
// Transcript copies handles only. Converts to a plain vector (a deep copy)
// for callers that want one.
class Transcript {
 public:
  using const_iterator = provider::MessageRefIterator;

  Transcript() = default;
  explicit Transcript(std::vector<MessageRef> refs) : refs_(std::move(refs)) {}
  // Wraps each message in a record of its own.
  static Transcript FromMessages(std::vector<provider::Message> messages);

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const provider::Message& operator[](size_t i) const { return *refs_[i]; }
  const provider::Message& front() const { return *refs_.front(); }
  const provider::Message& back() const { return *refs_.back(); }
  const_iterator begin() const { return const_iterator(refs_.begin()); }
  const_iterator end() const { return const_iterator(refs_.end()); }
  const std::vector<MessageRef>& refs() const { return refs_; }

  // A deep copy as a plain list.
  std::vector<provider::Message> ToVector() const;
  operator std::vector<provider::Message>() const { return ToVector(); }  // NOLINT(google-explicit-constructor)

 private:
  std::vector<MessageRef> refs_;
};

// A new 26-character identifier in the canonical ULID form: 48 bits of Unix
// milliseconds, then 80 random bits from the kernel (when the random source
// fails, the low 64 bits are the nanosecond time of a second clock reading),
// in the alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ". Identifiers made in
// different milliseconds sort as text in the order they were made.
std::string NewMessageID();
// The 26-character text of 16 bytes (most significant first).
std::string encodeMessageID(const unsigned char (&bytes)[16]);
// Gives every message of the list without an identifier a new one.
void mintMessageIDs(std::vector<provider::Message>& messages);

// SHA-256 (64 lower-case hex digits) over the stored JSON of every message
// with its identifier and creation time cleared, each followed by one "\n".
// Fails with the first message's encoding error.
Result<std::string> ContentDigestForMessages(const Transcript& messages);
Result<std::string> ContentDigestForMessages(const std::vector<provider::Message>& messages);
// The message with ID empty and CreatedAt 0.
provider::Message messageForContentComparison(const provider::Message& message);
// Same length and, pairwise, the same stored JSON once identifiers and
// creation times are cleared; an encoding error counts as unequal.
bool messagesEqualForContent(const Transcript& a, const std::vector<provider::Message>& b);

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A new conversation: empty for an empty prompt, else one system message.
SessionPtr NewSession(std::string_view system_prompt);

class Session {
 public:
  Session() = default;
  // A conversation holding the messages as given (identifiers untouched).
  explicit Session(std::vector<provider::Message> messages);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new session holding a copy of the messages, with this session's
  // rewrite version and pending reasons and its transcript version (one more
  // when the messages differ in content from this session's). The cache
  // identity is not carried over.
  SessionPtr CloneWithMessages(std::vector<provider::Message> messages) const;
  // The same, sharing the records of the list instead of copying them.
  SessionPtr CloneWithShared(Transcript messages) const;

  // --- Reads: every list returned is a new list of shared records.
  Transcript Snapshot() const;
  struct Versioned {
    Transcript messages;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
  };
  // Messages and both counters read in one lock hold.
  Versioned snapshotWithVersion() const;
  Versioned SnapshotWithVersion() const { return snapshotWithVersion(); }
  // Messages and the transcript version (rewrite_version left 0).
  Versioned snapshotMessagesVersion() const;
  // Messages and the rewrite version: the baseline of a live transcript.
  std::pair<Transcript, int64_t> DisplayBaseline() const;
  size_t Len() const;
  uint64_t TranscriptVersion() const;
  int64_t RewriteVersion() const;
  // Messages [start, end) after clamping start up to 0 and end down to the
  // length; empty when start is then not below end.
  Transcript MessageRange(int64_t start, int64_t end) const;
  // Any message whose role is not "system".
  bool HasContent() const;
  // The first message has role "system".
  bool HasSystemMessage() const;
  // Index of the newest message with that identifier; -1 when none or empty.
  int64_t IndexOfID(std::string_view id) const;
  Result<std::string> ContentDigest() const;

  // --- Appends: raise the transcript version by one.
  void Add(provider::Message message);
  // Fills missing identifiers in the caller's list, then appends copies in
  // one lock hold with one version rise. An empty list changes nothing.
  void AddBatch(std::vector<provider::Message>& messages);
  void AddBatch(std::vector<provider::Message>&& messages);
  // Appends the records themselves (shared with their other holders; each
  // must already have an identifier) in one lock hold with one version rise.
  void AddRecords(std::vector<MessageRef> records);

  // --- Edits of content already present.
  // SetLeadingSystemPromptWithReason with "system_prompt_refresh".
  bool SetLeadingSystemPrompt(std::string_view prompt);
  // Installs or overwrites the leading system message; false (nothing
  // changed) when it already holds the prompt, or for an empty prompt and no
  // system message. A change raises both counters and queues the trimmed
  // reason when not blank.
  bool SetLeadingSystemPromptWithReason(std::string_view prompt, std::string_view reason);
  // Puts the receipt on the newest non-local assistant message of the
  // current turn (both counters rise), else appends a local-only "tool"
  // carrier without identifier (only the transcript version rises).
  void AddDecisionReceipt(const provider::DecisionReceipt& receipt);
  // The newest assistant message holding a call with call.id gets the
  // call's Diff, Added and Removed; false (nothing changed) when not found.
  bool UpdateToolCallPreview(const provider::ToolCall& call);
  // Same lookup; sets ResolvedName, CapabilityID and ResolvedReadOnly
  // (required).
  bool UpdateToolCallResolution(const provider::ToolCall& call);
  // Raises both counters without touching the messages.
  void IncrementRewrite();

  // --- Recovery records of tool calls. Both walk the messages from the
  // newest to the oldest and, within a message, its calls in order.
  // A copy of the first present record of a call with that identifier.
  std::optional<provider::ToolCallRecord> toolRecoveryRecord(std::string_view call_id) const;
  // Stores a copy of the record on the first call with that identifier (the
  // message is replaced by a changed copy; the transcript version rises).
  // False, changing nothing, when no call matches or the call holds a
  // record of another attempt.
  bool setToolRecoveryRecord(std::string_view call_id, const provider::ToolCallRecord& record);
  // Appends the intent (raw JSON) to the write intents of the newest call
  // with that identifier (the message is replaced by a changed copy; both
  // counters rise). False, changing nothing, when no call matches.
  bool addWriteIntent(std::string_view call_id, std::string_view intent);

  // --- Whole-list replacements (the unresolved tool records of the current
  // messages are retained; missing identifiers are filled in the list).
  // Raises the transcript version only.
  void Replace(std::vector<provider::Message> messages);
  // Raises both counters and queues the reason untrimmed when not empty.
  void Rewrite(std::vector<provider::Message> messages, std::string_view reason);
  // Raises both counters; queues nothing.
  void ReplaceLocalMetadata(std::vector<provider::Message> messages);

  // --- Content-rewrite reasons for the prompt-cache diagnostics.
  // Queues a non-empty reason untrimmed; no counter moves.
  void NoteContentRewrite(std::string_view reason);
  // The pending reasons in order of arrival; none remain pending.
  std::vector<std::string> DrainContentRewriteReasons();

  // Protocol-recovery records. The message that carries the record with
  // this identifier, its stored JSON merged with bytes (keys sorted), or a
  // new local-only record message; the conversation is not changed.
  provider::Message prepareProtocolRecord(std::string_view id, std::string_view bytes) const;
  // Replaces the message with the same identifier in place (both counters
  // rise), or appends it (the transcript version rises).
  void applyProtocolRecord(const provider::Message& message);

  // The conversation's own prompt-cache identity: "tarnwick-" and 26
  // characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", made on first use
  // under the write lock and kept for the session's life.
  std::string CacheIdentity();

 private:
  std::vector<provider::Message> installLocked(std::vector<provider::Message> messages);
  // When one of the messages about to be appended opens a user turn, the
  // newest protocol-recovery record of the session, when pending, becomes
  // "expired" and the rewrite version rises. Called with mu_ held.
  template <class List>
  void expireProtocolRecoveryLocked(const List& incoming);

  std::string cache_session_id_;  // guarded by mu_
  mutable std::shared_mutex mu_;
  std::vector<MessageRef> messages_;                  // guarded by mu_
  uint64_t version_ = 0;                              // guarded by mu_
  int64_t rewrite_version_ = 0;                       // guarded by mu_
  std::vector<std::string> pending_content_reasons_;  // guarded by mu_
};

}  // namespace tw::agent
