/*
 * Condenses a session's log into one small record for listings and keeps that record in a cache
 * file. catalogReducer does the folding event by event, fed by a whole scan or by pages through
 * reduceCatalogMetadata; metadataFromProjection makes such a record from a projection already in
 * memory. The cached file carries the log's size and modification time. A reader passes the log's
 * current revision to readCatalogMetadata, and a stamp that does not match it comes back as an
 * error.
 */
#include "session/catalog_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/message_identities.h"
#include "session/names.h"

namespace tw::session {

namespace {

constexpr std::string_view kSessionContextOpen = "<session-context version=\"1\">";
constexpr std::string_view kSnapshotSentence =
    "This host-generated snapshot supersedes every earlier session-context snapshot.";

// The first n code points of s: s itself when it has no more, else the
// code points re-encoded (an invalid byte becomes U+FFFD).
std::string cutRunes(std::string_view s, size_t n) {
  // An ASCII head is its own re-encoding: one byte a code point.
  const size_t head = std::min(s.size(), n + 1);
  if (std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(head),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s.substr(0, std::min(s.size(), n)));
  }
  size_t i = 0, count = 0;
  // Counts to n + 1 at most, enough to tell whether the text fits: with n = 240, a text of 5000
  // code points stops at 241. Stepping at least one byte keeps the loop moving even if a decode
  // reports size 0.
  for (; i < s.size() && count <= n; ++count) {
    DecodedRune r = DecodeRune(s.substr(i));
    i += r.size > 0 ? r.size : 1;
  }
  if (count <= n) return std::string(s);
  std::string out;
  i = 0;
  for (count = 0; i < s.size() && count < n; ++count) {
    DecodedRune r = DecodeRune(s.substr(i));
    AppendRune(out, r.rune);
    i += r.size > 0 ? r.size : 1;
  }
  // A preview is kept for as long as its message is listed: not with the
  // spare room that appending left (up to twice its bytes).
  out.shrink_to_fit();
  return out;
}

bool isFinalStatus(std::string_view s) {
  return s == kTurnFailed || s == kTurnCompleted || s == kTurnInterrupted || s == kTurnProtocolFailed ||
         s == kTurnRecoveryRequired;
}

// Reads errno itself, so call it straight after the failed system call, before anything can
// overwrite errno.
Error statError(std::string_view what, std::string_view path) {
  return ErrnoError(what, path, errno);
}

}  // namespace

std::string messagePreview(const provider::Message& m) {
  if (m.role == provider::kRoleUser && m.origin == provider::kOriginHost) return "";
  // Without a recorded origin, a snapshot is recognised by its text. Both the opening tag and the
  // sentence after it must match, so a message that merely starts with the tag keeps its preview.
  if (m.role == provider::kRoleUser && m.origin.empty() && TrimSpace(m.raw_content).empty()) {
    std::string_view text = TrimSpace(m.content);
    if (HasPrefix(text, kSessionContextOpen) &&
        HasPrefix(TrimSpace(text.substr(kSessionContextOpen.size())), kSnapshotSentence)) {
      return "";
    }
  }
  if (m.role == provider::kRoleUser) {
    if (std::string text = agent::UserMessageText(m); !text.empty()) return cutRunes(text, kPreviewRunes);
  }
  // Cut from the message's own text: a long one is not copied whole, and
  // the pages of a spilled one go again.
  std::string_view text = TrimSpace(m.content);
  if (text.empty()) text = TrimSpace(m.raw_content);
  // text is only a view into the message; cutRunes returns a string of its own, so the preview
  // does not depend on the pages dropped next.
  std::string preview = cutRunes(text, kPreviewRunes);
  DropSpilledPagesOf(m.content);
  DropSpilledPagesOf(m.raw_content);
  return preview;
}

// An empty result tells the loop in metadataFromProjection to try the next message.
std::string catalogMessagePreview(const provider::Message& m) {
  if (m.role != provider::kRoleUser || m.origin == provider::kOriginHost) return "";
  if (agent::SteerText(m.content).second) return "";
  return messagePreview(m);
}

// Compared as a string when a cached file is read back, so the same manifest must give the same
// text. One without a time gets the text of the zero time.
std::string catalogTime(const Manifest& m) {
  if (!m.created_at.value) return tw::Time().FormatRFC3339Nano();
  return FormatRFC3339Nano(*m.created_at.value);
}

catalogMetadata metadataFromProjection(uint64_t sequence, const Manifest& m, const Projection& p) {
  catalogMetadata md;
  md.version = kCatalogMetadataVersion;
  md.codec = std::string(kFramedCodec);
  md.session_id = m.session_id;
  md.created_at = catalogTime(m);
  md.sequence = sequence;
  md.title = p.title;
  md.title_sequence = p.title_sequence;
  md.model_ref = p.model_ref;
  md.model_identity = p.model_identity;
  for (const TurnBoundary& b : p.turns) {
    if (p.hidden_turns.count(b.turn_id) > 0) continue;
    if (b.end_sequence != 0) ++md.turns;
    if (isFinalStatus(b.status) && !b.message_id.empty()) {
      // The highest boundary wins whatever the order of the turns: 12, 40 and 31 give 40.
      md.result_sequence = std::max(md.result_sequence, b.boundary_sequence);
    }
  }
  // Once transcript inputs exist, they alone decide: if all their previews are empty, the messages
  // are not consulted. catalogReducer depends on these inputs, as it does not carry messages from
  // one event to the next.
  if (!p.transcript_inputs.empty()) {
    for (const transcriptInput& t : p.transcript_inputs) {
      if (!t.preview.empty()) {
        md.preview = t.preview;
        break;
      }
    }
  } else {
    for (const MessagePtr& msg : p.messages) {
      std::string preview = catalogMessagePreview(*msg);
      if (!preview.empty()) {
        md.preview = std::move(preview);
        break;
      }
    }
  }
  return md;
}

Result<logRevision> revisionOfLog(std::string_view session_dir) {
  struct stat st{};
  const std::string manifest = JoinPath(session_dir, kManifestFile);
  if (::stat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT) return logRevision{};
    return statError("stat", manifest);
  }
  if (Result<Manifest> m = readStoredManifest(manifest); !m.ok()) return m.error();
  const std::string log = JoinPath(session_dir, kLogFile);
  if (::stat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return logRevision{};
    return statError("stat", log);
  }
  logRevision rev;
  rev.size = st.st_size;
  // 5 s and 250 ns give 5000000250. identity stays empty here, so size and this time are what tell
  // one state of the log from another.
  rev.mod_time_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  rev.exists = true;
  return rev;
}

std::string catalogCacheDir(std::string_view session_dir) {
  const std::string clean = CleanPath(session_dir);
  return JoinPath(JoinPath(Dir(clean), kQueryCacheDir), Base(clean));
}

Result<catalogMetadata> decodeCatalogMetadata(std::string_view data, const logRevision& rev, const Manifest& m) {
  catalogMetadata md;
  TW_TRY(json::UnmarshalInto(data, md));
  // A single mismatch is enough to reject the file, so raising kCatalogMetadataVersion retires the
  // files written under a lower one.
  if (md.version != kCatalogMetadataVersion || md.codec != kFramedCodec || md.session_id != m.session_id ||
      md.created_at != catalogTime(m) || md.log_size != rev.size || md.log_mod_time_ns != rev.mod_time_ns ||
      md.log_identity != rev.identity) {
    return Error::New("session: catalog metadata cache is stale");
  }
  return md;
}

Result<catalogMetadata> readCatalogMetadata(std::string_view cache_dir, const logRevision& rev, const Manifest& m) {
  const std::string path = JoinPath(cache_dir, kCatalogMetadataFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd owned(fd);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return statError("read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return decodeCatalogMetadata(data, rev, m);
}

Error writeCatalogMetadata(std::string_view cache_dir, const catalogMetadata& md) {
  TW_ASSIGN_OR_RETURN(std::string data, json::Marshal(md));
  data.push_back('\n');
  // Disposable: metadata that is missing, damaged or stale for the log is
  // rebuilt from it. Missing directories are created by the write.
  return fileutil::ReplaceDisposableFile(JoinPath(cache_dir, kCatalogMetadataFile), data, 0600);
}

// The stamp is read here and replaces the one in md, so md must already describe the log as it
// stands at this call.
Error writeCatalogMetadataForSession(std::string_view cache_dir, std::string_view session_dir, catalogMetadata md) {
  TW_ASSIGN_OR_RETURN(logRevision rev, revisionOfLog(session_dir));
  md.log_size = rev.size;
  md.log_mod_time_ns = rev.mod_time_ns;
  md.log_identity = rev.identity;
  return writeCatalogMetadata(cache_dir, md);
}

catalogReducer::catalogReducer() : state_(emptyProjection()) {}

// Folds each event as a commit of its own, saves the ids and turn marks needed later, then
// rebuilds state_ without messages and turns, so message bodies do not pile up. On an error, the
// events before the failing one stay folded.
Error catalogReducer::apply(const Commit& c) {
  for (const Event& e : c.events) {
    if (e.kind == "message/complete") {
      const std::string id = lenientMessageID(e.payload.str());
      // A complete without an id is damage for the full fold, so it must not
      // pass here as a repeat of an id-less replacement message.
      if (!id.empty() && positions_.count(id) > 0) {
        // This message was folded before. Its body has left state_, so positions_ is what reveals
        // the repeat, and only the progress mark moves.
        state_.committed_sequence = e.sequence;
        continue;
      }
    }
    Commit single;
    single.schema_version = c.schema_version;
    single.codec = c.codec;
    single.record_type = c.record_type;
    single.id = c.id;
    single.operation_id = c.operation_id;
    single.operation_hash = c.operation_hash;
    single.first_sequence = c.first_sequence;
    single.event_count = c.event_count;
    single.turn_id = c.turn_id;
    single.writer_generation = c.writer_generation;
    single.created_at = c.created_at;
    single.events.push_back(e);
    TW_TRY(applyProjectionCommit(state_, single));
    // Must come before the insert below: state_.messages now holds the replacement's messages, and
    // clearing afterwards would lose their ids, so that a repeat of one would be folded again.
    if (e.kind == "history/replace") positions_.clear();
    if (e.kind == "message/retract") {
      TW_ASSIGN_OR_RETURN(std::vector<std::string> ids, retractedMessageIDs(e));
      // With the id forgotten, a later message/complete that reuses it is folded instead of
      // skipped as a repeat.
      for (const std::string& id : ids) positions_.erase(id);
    }
    for (const MessagePtr& m : state_.messages) positions_.insert(m->id);
    for (const TurnBoundary& b : state_.turns) {
      if (b.end_sequence == 0) continue;
      ended_turns_.insert(b.turn_id);
      if (isFinalStatus(b.status) && !b.message_id.empty()) result_sequences_[b.turn_id] = b.boundary_sequence;
    }
    // Whatever is not copied here is forgotten after each event. A projection field that later
    // events or metadata() depend on has to be added to this list.
    Projection next = emptyProjection();
    next.committed_sequence = state_.committed_sequence;
    next.turn_id = std::move(state_.turn_id);
    next.current_turn_start = state_.current_turn_start;
    next.current_turn_message_id = std::move(state_.current_turn_message_id);
    next.turn_status = std::move(state_.turn_status);
    next.title = std::move(state_.title);
    next.title_sequence = state_.title_sequence;
    next.model_ref = std::move(state_.model_ref);
    next.model_identity = std::move(state_.model_identity);
    next.transcript_inputs = std::move(state_.transcript_inputs);
    next.hidden_turns = std::move(state_.hidden_turns);
    next.retracted_inputs = std::move(state_.retracted_inputs);
    state_ = std::move(next);
  }
  return Error();
}

catalogMetadata catalogReducer::metadata(const Manifest& m) const {
  catalogMetadata md = metadataFromProjection(state_.committed_sequence, m, state_);
  // state_ keeps no turns between events, so both figures come from the saved marks. Hidden turns
  // are filtered here and not when a mark is saved, so one hidden by a later event still drops
  // out: three ended turns with one hidden give 2.
  md.turns = 0;
  md.result_sequence = 0;
  for (const std::string& t : ended_turns_) {
    if (state_.hidden_turns.count(t) == 0) ++md.turns;
  }
  for (const auto& [t, seq] : result_sequences_) {
    if (state_.hidden_turns.count(t) == 0) md.result_sequence = std::max(md.result_sequence, seq);
  }
  return md;
}

Result<catalogMetadata> reduceCatalogMetadata(const Context& ctx, const catalogSource& src, const Manifest& m) {
  catalogReducer r;
  if (src.scan_catalog) {
    TW_TRY(src.scan_catalog(ctx, [&](const Commit& c) { return r.apply(c); }));
    return r.metadata(m);
  }
  if (!src.read) return Error::New("session: catalog source has no reader");
  uint64_t after = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(EventPage page, src.read(ctx, after, 32));
    for (const Commit& c : page.commits) TW_TRY(r.apply(c));
    if (!page.truncated) break;
    // Prevents an endless loop: a truncated page has to move the cursor. With after at 64, a next
    // of 64 or less is reported as a damaged store.
    if (page.next <= after) {
      return Error::WithCauses(ErrDamagedStore.Message() + ": catalog page did not advance", {ErrDamagedStore});
    }
    after = page.next;
  }
  return r.metadata(m);
}

Error scanCatalogDir(const Context& ctx, std::string_view session_dir,
                     const std::function<Error(const Commit&)>& visit) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(session_dir, kManifestFile)));
  (void)m;
  const std::string log = JoinPath(session_dir, kLogFile);
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", log, errno);
  fileutil::UniqueFd owned(fd);
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  FdSource src(fd);
  Error visit_err;
  // The callback can only answer go on or stop, so the visitor's error leaves through visit_err. A
  // cancelled context also just stops the scan, and the ctx.Err() in the Join reports it.
  Error scan_err = scanV4CommitFileMode(ctx, src, 0, 1, &content, nullptr, true, [&](int64_t, const Commit& c) {
    if (ctx.Err()) return false;
    visit_err = visit(c);
    return !visit_err;
  });
  return Join({scan_err, visit_err, ctx.Err()});
}

TW_JSON_DEFINE(catalogMetadata);

}  // namespace tw::session
