// Context projections: the wire-form fingerprint, the covered-prefix and
// summary digests, the validity test, applying a projection, the
// prompt-cache key and the merging of adjacent user messages.

#include "agent/context_projection.h"

#include "agent/agent_internal.h"
#include "agent/pinned_revision.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/normalize.h"
#include "provider/projection.h"
#include "provider/provider.h"
#include "provider/repair.h"

namespace tw::agent {

namespace {

// Writes the wire form of one storage view: "r", "c", "img", "ii", "rc",
// "rid", "rst", "tid", "n", "tc", "tb", "ri", "ss" in this order, all but
// the role left out when empty.
void writeWireMessage(json::Writer& w, const provider::Message& m) {
  // The role is written even when empty, so a blank message still yields an object. Leaving out
  // empty fields makes an absent field and an empty one hash alike. Key names and their order are
  // part of the fingerprint: change them and covered-prefix hashes taken earlier stop matching,
  // which invalidates their projections.
  w.BeginObject();
  w.Key("r").String(m.role);
  if (!m.content.empty()) w.Key("c").String(m.content);
  if (!m.images.empty()) w.Key("img").Write(m.images);
  if (!m.image_inputs.empty()) w.Key("ii").Write(m.image_inputs);
  if (!m.reasoning_content.empty()) w.Key("rc").String(m.reasoning_content);
  if (!m.reasoning_id.empty()) w.Key("rid").String(m.reasoning_id);
  if (!m.reasoning_status.empty()) w.Key("rst").String(m.reasoning_status);
  if (!m.tool_call_id.empty()) w.Key("tid").String(m.tool_call_id);
  if (!m.name.empty()) w.Key("n").String(m.name);
  if (!m.tool_calls.empty()) {
    w.Key("tc").BeginArray();
    for (const provider::ToolCall& c : m.tool_calls) {
      w.BeginObject();
      if (!c.id.empty()) w.Key("id").String(c.id);
      if (!c.name.empty()) w.Key("name").String(c.name);
      if (!c.arguments.empty()) w.Key("args").String(c.arguments);
      if (!c.thought_signature.empty()) w.Key("ts").String(c.thought_signature);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.thinking_blocks.empty()) w.Key("tb").Write(m.thinking_blocks);
  if (!m.responses_items.empty()) {
    w.Key("ri").BeginArray();
    for (const json::RawMessage& r : m.responses_items) w.Raw(r.str());
    w.EndArray();
  }
  if (!m.server_search.empty()) w.Key("ss").Write(m.server_search);
  w.EndObject();
}

// The fingerprint fed one message at a time: "[", the wire forms separated
// by ",", "]". Empty once a message cannot be viewed or encoded.
class fingerprintHasher {
 public:
  fingerprintHasher() { h_.Update("["); }
  // Failure is sticky: once one message cannot be viewed or encoded, later ones are ignored and
  // Finish() returns "", so a partial list cannot pass for a complete one.
  void Add(const provider::Message& m) {
    if (failed_) return;
    Result<provider::Message> view = m.StorageView();
    if (!view.ok()) {
      failed_ = true;
      return;
    }
    writeWireMessage(w_, *view);
    std::string enc = w_.Take();
    if (w_.error()) {
      failed_ = true;
      return;
    }
    // The comma goes before each message but the first, so A and B are hashed as [A,B].
    if (!first_) h_.Update(",");
    first_ = false;
    h_.Update(enc);
  }
  std::string Finish() {
    if (failed_) return "";
    h_.Update("]");
    // Keeps 16 of the 32 digest bytes, which gives 32 hex characters. With no messages added the
    // hash is that of "[]", so an empty result here stands for failure and not for an empty list.
    return HexEncode(h_.Finish().substr(0, 16));
  }

 private:
  Sha256Hasher h_;
  json::Writer w_;
  bool first_ = true;
  bool failed_ = false;
};

template <class List>
std::string fingerprint(const List& messages) {
  fingerprintHasher h;
  for (const provider::Message& m : messages) h.Add(m);
  return h.Finish();
}

// Feeds the provider projection and normalisation of a message sequence
// into a fingerprint without holding more than one assistant turn and its
// tool results at a time. Normalisation only ever looks at an assistant
// message with tool calls together with the tool messages that directly
// follow it, so normalising each such unit (and each other message) alone
// gives exactly the normalisation of the whole list.
class normalizedFingerprint {
 public:
  void Add(const provider::Message& source) {
    // Returning without a flush leaves the open unit open, so a tool result that comes after a
    // local-only message still joins its assistant turn.
    if (source.local_only) return;  // the projection drops it before anything pairs
    // Tool messages and assistant turns with calls can never take the shortcut below, as
    // normalisation may treat them differently depending on their neighbours.
    const bool plain =
        source.role != provider::kRoleTool && !(source.role == provider::kRoleAssistant && !source.tool_calls.empty());
    if (plain && !provider::messageNeedsProjection(source, false, false)) {
      // Projection and normalisation leave such a message as it is.
      flush();
      h_.Add(source);
      return;
    }
    provider::MessageList one = provider::ModelMessages(provider::MessageList(std::vector<provider::Message>{source}));
    if (one.empty()) return;
    const provider::Message& m = one[0];
    // An open unit always starts with an assistant turn that has tool calls, because anything else
    // is flushed as soon as it is pushed. Assistant with calls, tool, tool, user therefore forms
    // one unit of three, which the user message closes. A tool message with no open unit is
    // normalised alone.
    if (m.role == provider::kRoleTool && !unit_.empty()) {
      unit_.push_back(m);
      return;
    }
    flush();
    unit_.push_back(m);
    if (!(m.role == provider::kRoleAssistant && !m.tool_calls.empty())) flush();
  }
  std::string Finish() {
    // The sequence may end inside a unit, whose messages would otherwise be left out of the hash.
    flush();
    return h_.Finish();
  }

 private:
  void flush() {
    if (unit_.empty()) return;
    provider::MessageList normalized = provider::NormalizeMessages(provider::MessageList(std::move(unit_)));
    for (const provider::Message& m : normalized) h_.Add(m);
    // The vector has been moved from, so clear() brings it back to a known empty state before
    // Add() tests or fills it again.
    unit_.clear();
  }

  fingerprintHasher h_;
  std::vector<provider::Message> unit_;
};

}  // namespace

// Hashes the messages as they stand, local-only ones included, with neither projection nor
// normalisation.
std::string providerVisibleFingerprint(const Transcript& messages) {
  return fingerprint(messages);
}

std::string providerVisibleFingerprint(const std::vector<provider::Message>& messages) {
  return fingerprint(messages);
}

namespace {

// Drops local-only messages and projects the rest, but does not normalise tool turns as
// coveredPrefixHash() does, so the two can differ for the same messages.
template <class List>
std::string modelProjectionFingerprintOf(const List& messages) {
  fingerprintHasher h;
  for (const provider::Message& m : messages) {
    if (m.local_only) continue;
    if (!provider::messageNeedsProjection(m, false, false)) {
      h.Add(m);
      continue;
    }
    // Projection changes its argument, so it works on a copy; messages that need none are hashed
    // above without being copied.
    provider::Message projected = m;
    provider::projectMessageInPlace(projected, false, false);
    h.Add(projected);
  }
  return h.Finish();
}

}  // namespace

std::string modelProjectionFingerprint(const std::vector<provider::Message>& messages) {
  return modelProjectionFingerprintOf(messages);
}

std::string modelProjectionFingerprint(const provider::MessageList& messages) {
  return modelProjectionFingerprintOf(messages);
}

std::string summaryContentHash(std::string_view text) {
  if (text.empty()) return "";
  return HexEncode(Sha256(text).substr(0, 16));
}

// Hashes the first n messages. Returns "" when n is zero, negative or beyond the transcript, and
// also when a message cannot be encoded.
std::string coveredPrefixHash(const Transcript& messages, int64_t n) {
  if (n <= 0 || static_cast<int64_t>(messages.size()) < n) return "";
  normalizedFingerprint h;
  for (int64_t i = 0; i < n; ++i) h.Add(messages[static_cast<size_t>(i)]);
  return h.Finish();
}

// Tests whether the covered prefix differs from the hashed one in its leading system messages
// alone. It puts the projection's system messages in their place and hashes again. With transcript
// [S2, U, A], projection [S1, summary] and n = 3, it hashes [S1, U, A]. The caller must have made
// sure that the stored hash is not empty.
bool projectionMatchesAfterSystemRefresh(const Transcript& transcript, int64_t n, const CompactionState& state) {
  const Transcript& proj = state.projection.messages;
  if (n <= 0 || static_cast<int64_t>(transcript.size()) < n || proj.empty()) return false;
  std::vector<MessageRef> copy(transcript.refs().begin(), transcript.refs().begin() + n);
  size_t i = 0;
  for (; i < copy.size() && copy[i]->role == provider::kRoleSystem; ++i) {
    if (i >= proj.size() || proj[i].role != provider::kRoleSystem) return false;
    copy[i] = proj.refs()[i];
  }
  // With no leading system message nothing was swapped, so the hash would be the one that already
  // failed to match.
  if (i == 0) return false;
  // Both sides must have the same number of leading system messages; a surplus one in the
  // projection means more than a changed text.
  if (i < proj.size() && proj[i].role == provider::kRoleSystem) return false;
  return coveredPrefixHash(Transcript(std::move(copy)), n) == state.projection.covered_prefix_hash;
}

bool projectionContentValid(const Transcript& transcript, const CompactionState& state) {
  const ContextProjection& p = state.projection;
  // An empty stored hash must be refused here, since a failed coveredPrefixHash() also returns ""
  // and the two would compare equal.
  if (p.messages.empty() || p.covered_count <= 0 || static_cast<int64_t>(transcript.size()) < p.covered_count ||
      p.covered_prefix_hash.empty()) {
    return false;
  }
  // A changed pinned context rejects the projection even if the prefix hash matches; the system
  // refresh below does not relax this.
  if (pinnedContextCoverageHash(transcript, p.covered_count) != p.pinned_context_hash) return false;
  if (coveredPrefixHash(transcript, p.covered_count) == p.covered_prefix_hash) return true;
  return projectionMatchesAfterSystemRefresh(transcript, p.covered_count, state);
}

bool projectionValid(const Transcript& transcript, std::string_view cache_key, const CompactionState& state) {
  if (state.projection.messages.empty()) return false;
  // An empty cache_key skips the key comparison and leaves the decision to the content.
  if (!cache_key.empty() && cache_key != state.prompt_cache_key) return false;
  return projectionContentValid(transcript, state);
}

std::pair<Transcript, bool> applyProjection(const Transcript& transcript, std::string_view cache_key,
                                            const CompactionState& state) {
  if (!projectionValid(transcript, cache_key, state)) return {transcript, false};
  std::vector<MessageRef> out(state.projection.messages.refs());
  // A projection accepted through the system refresh still holds the old system messages, so the
  // transcript's current ones are put over them, up to the first position where either side has
  // another role.
  for (size_t i = 0; i < out.size() && i < transcript.size(); ++i) {
    if (transcript[i].role != provider::kRoleSystem || out[i]->role != provider::kRoleSystem) break;
    out[i] = transcript.refs()[i];
  }
  const int64_t covered = state.projection.covered_count;
  // Appends what the projection does not cover. With 10 messages, 6 covered and a projection of 2,
  // the result has 2 + 4 = 6 messages.
  if (covered >= 0 && covered < static_cast<int64_t>(transcript.size())) {
    out.insert(out.end(), transcript.refs().begin() + covered, transcript.refs().end());
  }
  if (out.empty()) return {transcript, true};
  return {Transcript(std::move(out)), true};
}

// The separators are written even around blank parts, so the key is never empty and
// projectionValid() always compares it.
std::string promptCacheKey(std::string_view workspace, std::string_view session_identity, std::string_view model) {
  std::string out(TrimSpace(workspace));
  out += "|";
  out += TrimSpace(session_identity);
  out += "|";
  out += TrimSpace(model);
  return out;
}

bool isCompactionSummaryMessage(const provider::Message& message) {
  if (message.role != provider::kRoleUser) return false;
  std::string_view c = message.content;
  while (!c.empty() && (c.front() == '\n' || c.front() == ' ')) c.remove_prefix(1);
  return HasPrefix(c, "<compaction-summary>");
}

std::vector<provider::Message> coalesceProjectionUserRuns(const std::vector<provider::Message>& messages) {
  if (messages.size() < 2) return messages;
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  auto trim_newlines = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  for (const provider::Message& m : messages) {
    // Compares with the last output message, which may itself be a merge, so a run of three user
    // messages ends up as one.
    if (!out.empty() && out.back().role == provider::kRoleUser && m.role == provider::kRoleUser) {
      provider::Message& prev = out.back();
      std::string joined;
      // A summary is moved in front of the text before it, so the merged message still passes
      // isCompactionSummaryMessage(). Only the text is reordered; attachments below keep the order
      // of the run.
      if (isCompactionSummaryMessage(m) && !isCompactionSummaryMessage(prev)) {
        joined = std::string(trim_newlines(m.content)) + "\n\n" + prev.content;
      } else {
        // Trailing newlines of the first part are cut so that one blank line separates the two:
        // "a\n\n" and "b" give "a\n\nb".
        joined = std::string(trim_newlines(prev.content)) + "\n\n" + m.content;
      }
      prev.content = std::move(joined);
      prev.images.insert(prev.images.end(), m.images.begin(), m.images.end());
      prev.image_inputs.insert(prev.image_inputs.end(), m.image_inputs.begin(), m.image_inputs.end());
      prev.tool_calls.insert(prev.tool_calls.end(), m.tool_calls.begin(), m.tool_calls.end());
      prev.responses_items.insert(prev.responses_items.end(), m.responses_items.begin(), m.responses_items.end());
      prev.server_search.insert(prev.server_search.end(), m.server_search.begin(), m.server_search.end());
      continue;
    }
    out.push_back(m);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The agent's installed projection.

Transcript Agent::modelVisibleMessages() const {
  SessionPtr conv = Session();
  if (!conv) return Transcript();
  Transcript transcript = conv->Snapshot();
  // Works on a copy of the state, so the lock is not held while hashing. If the state covers more
  // messages than the snapshot has, validation refuses it and the full transcript is returned.
  CompactionState state = compactionState();
  if (state.projection.messages.empty()) return transcript;
  return applyProjection(transcript, currentPromptCacheKey(), state).first;
}

std::pair<Transcript, bool> Agent::visibleInputForFold(const Transcript& transcript, uint64_t /*version*/,
                                                       const CompactionState& state) const {
  return applyProjection(transcript, currentPromptCacheKey(), state);
}

uint64_t Agent::currentProjectionVersion() const {
  std::lock_guard lock(impl_->ctx.compaction_mu);
  return impl_->ctx.compaction_state.projection.projection_version;
}

std::string Agent::currentPromptCacheKey() const {
  return promptCacheKey(impl_->cfg.workspace_id, cacheSessionIdentity(), impl_->cfg.model_ref);
}

CompactionState Agent::compactionState() const {
  std::lock_guard lock(impl_->ctx.compaction_mu);
  return impl_->ctx.compaction_state;
}

// Installs the state unchecked; applyProjection() tests its validity at each use.
void Agent::replaceCompactionState(const CompactionState& state) {
  std::lock_guard lock(impl_->ctx.compaction_mu);
  impl_->ctx.compaction_state = state;
}

void Agent::InvalidateProjection() {
  impl_->ctx.reasoning_replay_strong_projection = 0;
  impl_->ctx.reasoning_replay_strong_projection_anchor.clear();
  {
    std::lock_guard lock(impl_->ctx.compaction_mu);
    impl_->ctx.compaction_state = CompactionState();
  }
  resetCompactionProgress();
  impl_->budget.lastTurn.store(0);
}

void Agent::InvalidateProjectionIfStale() {
  // These two are cleared even when the projection turns out to be valid and is kept.
  impl_->ctx.reasoning_replay_strong_projection = 0;
  impl_->ctx.reasoning_replay_strong_projection_anchor.clear();
  {
    std::lock_guard lock(impl_->ctx.compaction_mu);
    // A reference into the guarded state, valid only while the lock is held.
    const CompactionState& st = impl_->ctx.compaction_state;
    SessionPtr conv = Session();
    if (!st.projection.messages.empty() && conv) {
      std::string key = promptCacheKey(impl_->cfg.workspace_id, cacheSessionIdentity(), impl_->cfg.model_ref);
      if (projectionValid(conv->Snapshot(), key, st)) return;
    }
  }
  // Reached with no session, no projection or a stale one. The scope above has released
  // compaction_mu by now, which matters because InvalidateProjection() locks it again.
  InvalidateProjection();
}

}  // namespace tw::agent
