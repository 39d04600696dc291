// The conversation: shared message records, the two counters, the queue of
// content-rewrite reasons, message identifiers and content digests.

#include "agent/conversation_session.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "agent/agent_internal.h"
#include "agent/tool_recovery.h"
#include "agent/user_message_text.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

// Leaves out I, L, O and U. The symbols ascend in ASCII order, which is what lets encoded
// identifiers sort as text in the same order as their bytes.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

MessageRef makeRef(provider::Message m) {
  return std::make_shared<const provider::Message>(std::move(m));
}

// Fills the buffer from the kernel's random source; false when it fails.
bool fillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      // A signal can interrupt the call before it delivers anything, and a call may deliver fewer
      // bytes than asked, so the loop goes on until the buffer is full. Other errors end it with
      // the buffer possibly part filled.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

uint64_t nowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The record with its "state" member set to "expired", other members kept in
// order; none when the record does not decode or is not pending.
std::optional<std::string> expiredRecoveryRecord(const json::RawMessage& record) {
  Result<json::Value> v = json::Value::Parse(record.str());
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  std::optional<json::Value> state = v->Find("state");
  if (!state || !state->IsString() || state->AsString() != "pending") return std::nullopt;
  json::Writer w;
  w.BeginObject();
  // Members are copied one by one with their raw JSON, so values other than the state are not
  // encoded anew. A record {"id":"x","state":"pending"} comes out as {"id":"x","state":"expired"}.
  for (const auto& [key, value] : v->Members()) {
    w.Key(key);
    if (key == "state") {
      w.String("expired");
    } else {
      w.Raw(value.Raw());
    }
  }
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return std::nullopt;
  return out;
}

// Both the digest and the equality checks go through this one encoding, so they agree on what
// counts as content: a change of identifier or creation time alone is not a difference.
Result<std::string> contentEncoding(const provider::Message& m) {
  return messageForContentComparison(m).MarshalJSON();
}

}  // namespace

// ---------------------------------------------------------------------------
// Transcript.

Transcript Transcript::FromMessages(std::vector<provider::Message> messages) {
  std::vector<MessageRef> refs;
  refs.reserve(messages.size());
  for (provider::Message& m : messages) refs.push_back(makeRef(std::move(m)));
  return Transcript(std::move(refs));
}

std::vector<provider::Message> Transcript::ToVector() const {
  std::vector<provider::Message> out;
  out.reserve(refs_.size());
  for (const MessageRef& r : refs_) out.push_back(*r);
  return out;
}

// ---------------------------------------------------------------------------
// Identifiers and digests.

std::string encodeMessageID(const unsigned char (&bytes)[16]) {
  std::string out(26, '0');
  // 128 bits in 26 characters, most significant first: the first character
  // carries only the top three bits, the last the lowest five.
  for (int i = 0; i < 26; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      // 26 characters hold 130 bits, two more than the input, hence the shift by 2. Character 0
      // takes bits -2 to 2, with the two negative ones read as 0, so its value is at most 7;
      // character 25 takes bits 123 to 127.
      int bit = i * 5 + b - 2;  // bit index from the most significant
      unsigned on = bit < 0 ? 0u : (bytes[bit / 8] >> (7 - bit % 8)) & 1u;
      v = (v << 1) | on;
    }
    out[static_cast<size_t>(i)] = kCrockford[v];
  }
  return out;
}

std::string NewMessageID() {
  unsigned char b[16] = {};
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Stores the low 48 bits of the time with the highest byte first, so a later millisecond
  // compares greater byte by byte.
  for (int i = 5; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(ms & 0xFF);
    ms >>= 8;
  }
  // The fallback overwrites bytes 8 to 15 only. The time prefix in bytes 0 to 5 is untouched, so
  // identifiers from different milliseconds keep their order here too.
  if (!fillRandom(b + 6, 10)) {
    uint64_t ns = nowNanos();
    for (int i = 15; i >= 8; --i) {
      b[i] = static_cast<unsigned char>(ns & 0xFF);
      ns >>= 8;
    }
  }
  return encodeMessageID(b);
}

void mintMessageIDs(std::vector<provider::Message>& messages) {
  for (provider::Message& m : messages) {
    // Identifiers already present are kept, since lookups such as IndexOfID depend on them staying
    // the same.
    if (m.id.empty()) m.id = NewMessageID();
  }
}

provider::Message messageForContentComparison(const provider::Message& message) {
  provider::Message m = message;
  m.id.clear();
  m.created_at = 0;
  return m;
}

namespace {
// One template serves both list kinds, so a Transcript and a plain vector with the same content
// give the same digest. An empty list hashes empty input, and an encoding error returns early
// without a partial digest.
template <class List>
Result<std::string> contentDigest(const List& list) {
  Sha256Hasher h;
  for (const provider::Message& m : list) {
    TW_ASSIGN_OR_RETURN(std::string enc, contentEncoding(m));
    h.Update(enc);
    h.Update("\n");
  }
  return HexEncode(h.Finish());
}
}  // namespace

Result<std::string> ContentDigestForMessages(const Transcript& messages) {
  return contentDigest(messages);
}

Result<std::string> ContentDigestForMessages(const std::vector<provider::Message>& messages) {
  return contentDigest(messages);
}

bool messagesEqualForContent(const Transcript& a, const std::vector<provider::Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    Result<std::string> ea = contentEncoding(a[i]);
    Result<std::string> eb = contentEncoding(b[i]);
    // An encoding failure counts as a difference, so CloneWithMessages then raises the version
    // instead of claiming unchanged content.
    if (!ea.ok() || !eb.ok() || *ea != *eb) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Construction.

SessionPtr NewSession(std::string_view system_prompt) {
  if (system_prompt.empty()) return std::make_shared<Session>();
  provider::Message sys;
  sys.role = std::string(provider::kRoleSystem);
  sys.content = std::string(system_prompt);
  sys.id = NewMessageID();
  std::vector<provider::Message> one;
  one.push_back(std::move(sys));
  return std::make_shared<Session>(std::move(one));
}

Session::Session(std::vector<provider::Message> messages) {
  messages_.reserve(messages.size());
  for (provider::Message& m : messages) messages_.push_back(makeRef(std::move(m)));
}

SessionPtr Session::CloneWithMessages(std::vector<provider::Message> messages) const {
  auto clone = std::make_shared<Session>();
  // One hold of this session's lock covers the comparison and the copied counters, so they
  // describe the same state. The clone needs no lock, as no other thread can reach it yet.
  std::shared_lock lock(mu_);
  // Must come before the loop below, which moves the messages out of the list being compared.
  bool same = messagesEqualForContent(Transcript(messages_), messages);
  clone->messages_.reserve(messages.size());
  for (provider::Message& m : messages) clone->messages_.push_back(makeRef(std::move(m)));
  clone->rewrite_version_ = rewrite_version_;
  clone->pending_content_reasons_ = pending_content_reasons_;
  // With this session at version 7, a clone with equal content stays at 7 and one with different
  // content starts at 8.
  clone->version_ = same ? version_ : version_ + 1;
  return clone;
}

SessionPtr Session::CloneWithShared(Transcript messages) const {
  auto clone = std::make_shared<Session>();
  std::shared_lock lock(mu_);
  bool same = messages.size() == messages_.size();
  for (size_t i = 0; same && i < messages.size(); ++i) {
    // The same handle means the same immutable record, so nothing is encoded for it. Different
    // records are still compared by content, and the loop stops at the first mismatch.
    if (messages.refs()[i] == messages_[i]) continue;
    Result<std::string> ea = contentEncoding(*messages_[i]);
    Result<std::string> eb = contentEncoding(messages[i]);
    same = ea.ok() && eb.ok() && *ea == *eb;
  }
  clone->messages_ = messages.refs();
  clone->rewrite_version_ = rewrite_version_;
  clone->pending_content_reasons_ = pending_content_reasons_;
  clone->version_ = same ? version_ : version_ + 1;
  return clone;
}

// ---------------------------------------------------------------------------
// Reads.

Transcript Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return Transcript(messages_);
}

Session::Versioned Session::snapshotWithVersion() const {
  std::shared_lock lock(mu_);
  // Reading these through separate calls could pair a list with a counter from a later change.
  return Versioned{Transcript(messages_), version_, rewrite_version_};
}

Session::Versioned Session::snapshotMessagesVersion() const {
  std::shared_lock lock(mu_);
  return Versioned{Transcript(messages_), version_, 0};
}

std::pair<Transcript, int64_t> Session::DisplayBaseline() const {
  std::shared_lock lock(mu_);
  return {Transcript(messages_), rewrite_version_};
}

size_t Session::Len() const {
  std::shared_lock lock(mu_);
  return messages_.size();
}

uint64_t Session::TranscriptVersion() const {
  std::shared_lock lock(mu_);
  return version_;
}

int64_t Session::RewriteVersion() const {
  std::shared_lock lock(mu_);
  return rewrite_version_;
}

Transcript Session::MessageRange(int64_t start, int64_t end) const {
  std::shared_lock lock(mu_);
  const int64_t n = static_cast<int64_t>(messages_.size());
  if (start < 0) start = 0;
  if (end > n) end = n;
  // Has to precede the iterator arithmetic, because start may still lie past the end of the list.
  // With five messages, (-2, 3) gives the first three, (4, 9) the last one, and (7, 9) or a
  // negative end gives an empty list.
  if (start >= end) return Transcript();
  return Transcript(std::vector<MessageRef>(messages_.begin() + start, messages_.begin() + end));
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  for (const MessageRef& m : messages_) {
    if (m->role != provider::kRoleSystem) return true;
  }
  return false;
}

bool Session::HasSystemMessage() const {
  std::shared_lock lock(mu_);
  return !messages_.empty() && messages_.front()->role == provider::kRoleSystem;
}

int64_t Session::IndexOfID(std::string_view id) const {
  // Messages without an identifier can be in the list, such as the carrier that AddDecisionReceipt
  // appends, and an empty search text would match them.
  if (id.empty()) return -1;
  std::shared_lock lock(mu_);
  for (size_t i = messages_.size(); i-- > 0;) {
    if (messages_[i]->id == id) return static_cast<int64_t>(i);
  }
  return -1;
}

Result<std::string> Session::ContentDigest() const {
  // Snapshot releases the lock before the hashing starts, so a long conversation does not hold up
  // writers, and later appends do not affect the result.
  return ContentDigestForMessages(Snapshot());
}

// ---------------------------------------------------------------------------
// Appends.

template <class List>
void Session::expireProtocolRecoveryLocked(const List& incoming) {
  bool opens_turn = false;
  // One message that opens a user turn is enough for the whole batch; appends of tool results or
  // assistant text alone leave the recovery record as it was.
  for (const provider::Message& m : incoming) opens_turn = opens_turn || IsUserAuthoredTurnMessage(m);
  if (!opens_turn) return;
  for (size_t i = messages_.size(); i-- > 0;) {
    if (messages_[i]->protocol_recovery.empty()) continue;
    std::optional<std::string> expired = expiredRecoveryRecord(messages_[i]->protocol_recovery);
    // The walk ends at the newest message that carries a record, whether or not that record could
    // be expired. An older pending record behind it is left alone.
    if (!expired) return;
    provider::Message changed = *messages_[i];
    changed.protocol_recovery = json::RawMessage(std::move(*expired));
    messages_[i] = makeRef(std::move(changed));
    // Only the rewrite version rises here. The caller raises the transcript version once for the
    // append and this edit together, so adding a user message over a pending record moves each
    // counter by one.
    ++rewrite_version_;
    return;
  }
}

void Session::Add(provider::Message message) {
  if (message.id.empty()) message.id = NewMessageID();
  MessageRef ref = makeRef(std::move(message));
  std::unique_lock lock(mu_);
  // Runs before the append, so a recovery record carried by the new message itself is not expired.
  // The temporary list takes a copy of the handle, which leaves ref valid for the move below.
  expireProtocolRecoveryLocked(Transcript(std::vector<MessageRef>{ref}));
  messages_.push_back(std::move(ref));
  ++version_;
}

void Session::AddBatch(std::vector<provider::Message>& messages) {
  mintMessageIDs(messages);
  std::vector<MessageRef> refs;
  refs.reserve(messages.size());
  // Copies each message, so the caller can go on editing its own list, which now holds the new
  // identifiers. The overload below moves the messages out instead.
  for (const provider::Message& m : messages) refs.push_back(makeRef(m));
  AddRecords(std::move(refs));
}

void Session::AddBatch(std::vector<provider::Message>&& messages) {
  mintMessageIDs(messages);
  std::vector<MessageRef> refs;
  refs.reserve(messages.size());
  for (provider::Message& m : messages) refs.push_back(makeRef(std::move(m)));
  AddRecords(std::move(refs));
}

void Session::AddRecords(std::vector<MessageRef> records) {
  // Null handles are dropped because the reads dereference each record without a check. If nothing
  // remains, the version stays as it is.
  std::erase(records, nullptr);
  if (records.empty()) return;
  std::unique_lock lock(mu_);
  expireProtocolRecoveryLocked(Transcript(records));
  messages_.insert(messages_.end(), records.begin(), records.end());
  ++version_;
}

// ---------------------------------------------------------------------------
// Edits.

bool Session::SetLeadingSystemPrompt(std::string_view prompt) {
  return SetLeadingSystemPromptWithReason(prompt, "system_prompt_refresh");
}

bool Session::SetLeadingSystemPromptWithReason(std::string_view prompt, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (!messages_.empty() && messages_.front()->role == provider::kRoleSystem) {
    // An unchanged prompt returns before the counters move, so a repeated refresh does not look
    // like a rewrite.
    if (messages_.front()->content == prompt) return false;
    provider::Message m = *messages_.front();
    // The message keeps its identifier and other fields; only the text changes. An empty prompt
    // blanks an existing system message rather than removing it.
    m.content = std::string(prompt);
    messages_.front() = makeRef(std::move(m));
  } else {
    if (prompt.empty()) return false;
    provider::Message sys;
    sys.role = std::string(provider::kRoleSystem);
    sys.content = std::string(prompt);
    sys.id = NewMessageID();
    // Inserting at the front shifts the other messages by one, so an index obtained earlier no
    // longer points at the same message.
    messages_.insert(messages_.begin(), makeRef(std::move(sys)));
  }
  ++rewrite_version_;
  std::string_view r = TrimSpace(reason);
  if (!r.empty()) pending_content_reasons_.emplace_back(r);
  ++version_;
  return true;
}

void Session::AddDecisionReceipt(const provider::DecisionReceipt& receipt) {
  std::unique_lock lock(mu_);
  for (size_t i = messages_.size(); i-- > 0;) {
    const provider::Message& m = *messages_[i];
    // Stops at the message that opened the current turn, so a receipt is not attached to an answer
    // from an earlier turn.
    if (IsUserAuthoredTurnMessage(m)) break;
    // Local-only assistant messages are passed over, and the walk goes on to an older one within
    // the same turn.
    if (m.role == provider::kRoleAssistant && !m.local_only) {
      provider::Message changed = m;
      changed.decision_receipts.push_back(receipt);
      messages_[i] = makeRef(std::move(changed));
      ++rewrite_version_;
      ++version_;
      return;
    }
  }
  // Reached when the current turn has no suitable assistant message. Appending leaves existing
  // records as they were, which is why the rewrite version does not rise here.
  provider::Message carrier;
  carrier.role = std::string(provider::kRoleTool);
  carrier.local_only = true;
  carrier.decision_receipt = receipt;
  messages_.push_back(makeRef(std::move(carrier)));
  ++version_;
}

namespace {
// The index of the newest assistant message holding a call with the id and
// the index of the first such call in it; {-1, -1} when none.
std::pair<int64_t, int64_t> findToolCall(const std::vector<MessageRef>& messages, std::string_view id) {
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = *messages[i];
    if (m.role != provider::kRoleAssistant) continue;
    for (size_t k = 0; k < m.tool_calls.size(); ++k) {
      if (m.tool_calls[k].id == id) return {static_cast<int64_t>(i), static_cast<int64_t>(k)};
    }
  }
  return {-1, -1};
}
}  // namespace

bool Session::UpdateToolCallPreview(const provider::ToolCall& call) {
  // Without this check an empty identifier would match a stored call whose own identifier is
  // empty.
  if (call.id.empty()) return false;
  std::unique_lock lock(mu_);
  auto [mi, ci] = findToolCall(messages_, call.id);
  if (mi < 0) return false;
  // The copy includes the list of calls, so the index found in the stored record is valid in it as
  // well. Snapshots taken earlier keep the old record.
  provider::Message changed = *messages_[static_cast<size_t>(mi)];
  provider::ToolCall& tc = changed.tool_calls[static_cast<size_t>(ci)];
  tc.diff = call.diff;
  tc.added = call.added;
  tc.removed = call.removed;
  messages_[static_cast<size_t>(mi)] = makeRef(std::move(changed));
  ++version_;
  ++rewrite_version_;
  return true;
}

bool Session::UpdateToolCallResolution(const provider::ToolCall& call) {
  // The read-only flag is optional and is dereferenced below, so a call without it is refused
  // before the lock is taken.
  if (call.id.empty() || !call.resolved_read_only) return false;
  std::unique_lock lock(mu_);
  auto [mi, ci] = findToolCall(messages_, call.id);
  if (mi < 0) return false;
  provider::Message changed = *messages_[static_cast<size_t>(mi)];
  provider::ToolCall& tc = changed.tool_calls[static_cast<size_t>(ci)];
  tc.resolved_name = call.resolved_name;
  tc.capability_id = call.capability_id;
  tc.resolved_read_only = *call.resolved_read_only;
  messages_[static_cast<size_t>(mi)] = makeRef(std::move(changed));
  ++version_;
  ++rewrite_version_;
  return true;
}

void Session::IncrementRewrite() {
  std::unique_lock lock(mu_);
  ++version_;
  ++rewrite_version_;
}

// ---------------------------------------------------------------------------
// Replacements.

std::vector<provider::Message> Session::installLocked(std::vector<provider::Message> messages) {
  // Needs the current messages, so it must run before messages_ is overwritten. Identifiers are
  // filled in afterwards, on the merged result.
  std::vector<provider::Message> next = retainUnresolvedToolRecords(Transcript(messages_), std::move(messages));
  mintMessageIDs(next);
  std::vector<MessageRef> refs;
  refs.reserve(next.size());
  for (provider::Message& m : next) refs.push_back(makeRef(std::move(m)));
  messages_ = std::move(refs);
  ++version_;
  return next;
}

void Session::Replace(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  installLocked(std::move(messages));
}

void Session::Rewrite(std::vector<provider::Message> messages, std::string_view reason) {
  std::unique_lock lock(mu_);
  // The install has already raised the transcript version, so only the rewrite version is left to
  // raise. Both happen in the same lock hold, and a reader cannot see the new list with the old
  // rewrite version.
  installLocked(std::move(messages));
  ++rewrite_version_;
  if (!reason.empty()) pending_content_reasons_.emplace_back(reason);
}

void Session::ReplaceLocalMetadata(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  installLocked(std::move(messages));
  // Counts as a rewrite like the method above but leaves no reason for DrainContentRewriteReasons
  // to report.
  ++rewrite_version_;
}

// ---------------------------------------------------------------------------
// Reasons and identity.

void Session::NoteContentRewrite(std::string_view reason) {
  if (reason.empty()) return;
  std::unique_lock lock(mu_);
  pending_content_reasons_.emplace_back(reason);
}

std::vector<std::string> Session::DrainContentRewriteReasons() {
  std::unique_lock lock(mu_);
  // Takes the list and leaves an empty one in a single lock hold, so a reason queued at the same
  // time lands either in this result or in the next one, and is neither lost nor reported twice.
  return std::exchange(pending_content_reasons_, {});
}

std::string Session::CacheIdentity() {
  std::unique_lock lock(mu_);
  // The test and the assignment share one exclusive hold, so two first callers get the same
  // identity. A clone starts with this field empty and makes its own on first use.
  if (cache_session_id_.empty()) cache_session_id_ = "tarnwick-" + randomBase32(26);
  return cache_session_id_;
}

}  // namespace tw::agent
