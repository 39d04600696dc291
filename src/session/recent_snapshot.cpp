#include "session/recent_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/payload_content.h"
#include "session/recovery_cache.h"

namespace tw::session {

namespace {

std::string cutRunes(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    DecodedRune r = DecodeRune(std::string_view(s).substr(i));
    i += r.size > 0 ? r.size : 1;
  }
  return s.substr(0, i);
}

bool isMessageKind(std::string_view k) {
  return k == "message/upsert" || k == "message/complete" || k == "message/retract" || k == "history/replace";
}

}  // namespace

Result<std::string> recentDisplayMessage(const provider::Message& source) {
  provider::Message m = source;
  const std::string preview = messagePreview(source);
  m.content = preview;
  m.raw_content.clear();
  m.images.clear();
  m.image_inputs.clear();
  m.responses_items.clear();
  m.thinking_blocks.clear();
  m.reasoning_content = cutRunes(m.reasoning_content, kRecentReasoningRunes);
  for (provider::ToolCall& call : m.tool_calls) call.arguments = cutRunes(call.arguments, kRecentArgumentRunes);
  TW_ASSIGN_OR_RETURN(std::string out, m.MarshalJSON());
  if (out.size() <= kRecentInlineFull) return out;
  provider::Message small;
  small.role = source.role;
  small.id = source.id;
  small.content = preview;
  small.tool_call_id = source.tool_call_id;
  small.name = source.name;
  small.created_at = source.created_at;
  small.work_duration_ms = source.work_duration_ms;
  return small.MarshalJSON();
}

Result<recentEntryCache::Entry*> recentEntryCache::entry(const MessagePtr& m) {
  auto it = entries_.find(m.get());
  if (it != entries_.end()) return &it->second;
  Entry e;
  e.preview = messagePreview(*m);
  e.authored = agent::IsUserAuthoredTurnMessage(*m);
  e.message = m;
  return &entries_.emplace(m.get(), std::move(e)).first->second;
}

void recentEntryCache::retain(const MessagePtrs& messages, size_t start) {
  std::map<const provider::Message*, Entry> kept;
  for (size_t i = start; i < messages.size(); ++i) {
    auto it = entries_.find(messages[i].get());
    if (it != entries_.end()) kept.insert(entries_.extract(it));
  }
  entries_ = std::move(kept);
}

Error forEachRecentEntry(const Context& ctx, std::string_view session_dir, const MessagePtrs& messages,
                         uint64_t durable_sequence, int total_turns, recentEntryCache* cache,
                         const std::function<Error(PersistentMessage&)>& fn) {
  const size_t start = messages.size() > kRecentRows ? messages.size() - kRecentRows : 0;
  // The bodies that go to the content store are stored as one batch.
  sessioncontent::CacheBatch content(contentStoreForSessionDir(session_dir));
  recentEntryCache local;
  recentEntryCache& entries = cache ? *cache : local;
  std::vector<recentEntryCache::Entry*> rows_of;
  rows_of.reserve(messages.size() - start);
  int authored = 0;
  for (size_t i = start; i < messages.size(); ++i) {
    TW_TRY(ctx.Err());
    TW_ASSIGN_OR_RETURN(recentEntryCache::Entry * e, entries.entry(messages[i]));
    rows_of.push_back(e);
    if (e->authored) ++authored;
  }
  int visible = std::max(total_turns - authored, 0);
  size_t budget = 0;
  int64_t position = 0;
  for (size_t i = start; i < messages.size(); ++i) {
    TW_TRY(ctx.Err());
    const provider::Message& m = *messages[i];
    recentEntryCache::Entry& e = *rows_of[i - start];
    // A row's body is encoded when it is needed, and no longer held than
    // that: at most one message that goes to the content store is encoded
    // at a time, and inlined bodies move into their rows.
    std::string full;
    if (e.full_size == 0) {
      TW_ASSIGN_OR_RETURN(full, m.MarshalJSON());
      e.full_size = full.size();
    }
    const size_t full_size = e.full_size;
    if (e.authored) ++visible;
    PersistentMessage row;
    row.version = 1;
    row.message_id = m.id;
    row.position = ++position;
    row.role = m.role;
    row.preview = e.preview;
    row.event_sequence = durable_sequence;
    row.visible_turn = visible;
    if (full_size > kRecentInlineFull || budget + full_size > kRecentInlineBudget) {
      if (!e.content_ref) {
        if (full.size() != full_size) {
          TW_ASSIGN_OR_RETURN(full, m.MarshalJSON());
        }
        // Stored as the events store payloads, so the message's long
        // strings (a large tool call's arguments) are the objects its events
        // already hold rather than a second copy. The snapshot is disposable,
        // and so are the objects only it names: they are stored without a
        // flush (a reader takes a snapshot whose objects a crash took for a
        // missing one).
        TW_ASSIGN_OR_RETURN(sessioncontent::Ref ref, putCachedEventPayload(ctx, content, full));
        e.content_ref = std::make_shared<const sessioncontent::Ref>(std::move(ref));
      }
      std::string().swap(full);
      row.content_ref = *e.content_ref;
      // The display form is made again each time (from the kept preview),
      // and only while the budget has room for some of it.
      if (budget < kRecentInlineBudget) {
        TW_ASSIGN_OR_RETURN(std::string display, recentDisplayMessage(m));
        if (budget + display.size() <= kRecentInlineBudget) {
          budget += display.size();
          row.inline_body = json::RawMessage(std::move(display));
        }
      }
    } else {
      if (full.size() != full_size) {
        TW_ASSIGN_OR_RETURN(full, m.MarshalJSON());
      }
      budget += full_size;
      row.inline_body = json::RawMessage(std::move(full));
    }
    TW_TRY(fn(row));
  }
  if (cache) cache->retain(messages, start);
  return Error();
}

Result<std::vector<PersistentMessage>> buildRecentEntries(const Context& ctx, std::string_view session_dir,
                                                          const MessagePtrs& messages, uint64_t durable_sequence,
                                                          int total_turns, recentEntryCache* cache) {
  std::vector<PersistentMessage> rows;
  rows.reserve(std::min(messages.size(), kRecentRows));
  TW_TRY(
      forEachRecentEntry(ctx, session_dir, messages, durable_sequence, total_turns, cache, [&](PersistentMessage& row) {
        rows.push_back(std::move(row));
        return Error();
      }));
  return rows;
}

Result<recentSnapshotEncoder> recentSnapshotEncoder::start(const RecentSnapshot& snap, fileutil::WriteSink sink) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(snap));
  // "entries" is the first member after the identifiers and numbers, so its
  // first occurrence is the member itself.
  static constexpr std::string_view kEmpty = ",\"entries\":[]";
  const size_t at = text.find(kEmpty);
  if (at == std::string::npos) return Error::New("session: encode recent snapshot: no entries member");
  recentSnapshotEncoder enc;
  enc.sink_ = std::move(sink);
  enc.tail_ = text.substr(at + kEmpty.size() - 1);
  text.resize(at + kEmpty.size() - 1);
  TW_TRY(enc.sink_(text));
  return enc;
}

Error recentSnapshotEncoder::add(PersistentMessage& row) {
  if (!first_) TW_TRY(sink_(","));
  first_ = false;
  if (row.inline_body.empty()) {
    TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(row));
    return sink_(text);
  }
  // The body is spliced in place of a placeholder; "inline" is the last
  // member but the content reference, which holds no such text.
  const json::RawMessage body = std::exchange(row.inline_body, json::RawMessage("0"));
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(row));
  static constexpr std::string_view kPlaceholder = "\"inline\":0";
  const size_t p = text.rfind(kPlaceholder);
  if (p == std::string::npos) return Error::New("session: encode recent snapshot: no inline member");
  const std::string_view whole(text);
  TW_TRY(sink_(whole.substr(0, p + kPlaceholder.size() - 1)));
  TW_TRY(sink_(body.str()));
  return sink_(whole.substr(p + kPlaceholder.size()));
}

Error recentSnapshotEncoder::finish() {
  return sink_(tail_);
}

Result<std::string> encodeRecentSnapshot(RecentSnapshot snap) {
  std::vector<PersistentMessage> entries = std::move(snap.entries);
  snap.entries.clear();
  // The text is sized for the rows once: no second buffer of their size.
  std::string out;
  size_t bytes = 1024;
  for (const PersistentMessage& row : entries) bytes += row.inline_body.str().size() + 512;
  out.reserve(bytes);
  TW_ASSIGN_OR_RETURN(recentSnapshotEncoder enc, recentSnapshotEncoder::start(snap, [&](std::string_view piece) {
                        out += piece;
                        return Error();
                      }));
  for (PersistentMessage& row : entries) TW_TRY(enc.add(row));
  TW_TRY(enc.finish());
  return out;
}

Result<RecentSnapshot> readRecentSnapshot(std::string_view session_dir, const storageIdentity& id) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(JoinPath(recoveryCacheDir(session_dir), kRecentSnapshotFile)));
  RecentSnapshot snap;
  TW_TRY(json::UnmarshalInto(data, snap));
  if (snap.version != 1 || snap.session_id != id.session_id || snap.storage_generation != id.generation) {
    return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
  }
  if (snap.entries.size() > kRecentRows) return Error::WithCauses(ErrDamagedStore.Message(), {ErrDamagedStore});
  // Bodies past the inline budget are stored without a flush, like the file
  // itself: after a crash an object may be missing or short while the file
  // survived. Such a snapshot counts as missing (it is rebuilt), instead of
  // failing the read of a row later.
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  for (const PersistentMessage& row : snap.entries) {
    if (!row.content_ref) continue;
    if (sessioncontent::ValidateRef(*row.content_ref)) {
      return Error::WithCauses(ErrDamagedStore.Message(), {ErrDamagedStore});
    }
    struct stat st{};
    const std::string object = content.ObjectPath(row.content_ref->digest);
    if (::stat(object.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != row.content_ref->bytes) {
      return ErrnoError("open", object, ENOENT);
    }
  }
  return snap;
}

namespace {

// A commit whose message events are "message/complete" and
// "message/upsert" only: their messages placed as the fold places them (a
// completed message whose id is listed adds nothing, an upserted one
// replaces the listed one or is appended) and the list cut to its last rows,
// without folding the window again (which would make the model-visible form
// of each message and copy the commit's events). False, with the list
// unchanged, when the commit retracts or replaces messages or holds a
// payload the fold must judge.
bool appendRecentMessages(MessagePtrs& list, const Commit& c) {
  std::vector<std::pair<bool, MessagePtr>> placed;  // (upsert, message)
  for (const Event& e : c.events) {
    if (!isMessageKind(e.kind)) continue;
    if (e.kind != "message/complete" && e.kind != "message/upsert") return false;
    Result<MessagePtr> m = decodeMessagePayload(e.payload.str());
    if (!m.ok() || !*m || (*m)->id.empty()) return false;
    placed.emplace_back(e.kind == "message/upsert", std::move(*m));
  }
  if (placed.empty()) return true;
  for (auto& [upsert, m] : placed) {
    auto at = std::find_if(list.begin(), list.end(), [&](const MessagePtr& x) { return x->id == m->id; });
    if (at == list.end()) {
      list.push_back(std::move(m));
    } else if (upsert) {
      *at = std::move(m);
    }
  }
  // The window's entries move, they are not copied.
  const size_t start = list.size() > kRecentRows ? list.size() - kRecentRows : 0;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(start));
  return true;
}

}  // namespace

Error applyRecentCommit(MessagePtrs& list, const Commit& c) {
  if (appendRecentMessages(list, c)) return Error();
  // A commit of message events only is applied as it is (its payloads are
  // not copied); others keep only their message events.
  const bool only_messages =
      std::all_of(c.events.begin(), c.events.end(), [](const Event& e) { return isMessageKind(e.kind); });
  Commit kept;
  if (!only_messages) {
    kept = headerOf(c);
    for (const Event& e : c.events) {
      if (isMessageKind(e.kind)) kept.events.push_back(e);
    }
  }
  const Commit& applied = only_messages ? c : kept;
  if (applied.events.empty()) return Error();
  Projection p = emptyProjection();
  p.messages = list;
  TW_TRY(applyProjectionCommit(p, applied));
  const size_t n = p.messages.size();
  const size_t start = n > kRecentRows ? n - kRecentRows : 0;
  MessagePtrs kept_rows;
  kept_rows.reserve(n - start);
  for (size_t i = start; i < n; ++i) kept_rows.push_back(p.messages[i]);
  list = std::move(kept_rows);
  return Error();
}

TW_JSON_DEFINE(PersistentMessage);
TW_JSON_DEFINE(RecentSnapshot);

}  // namespace tw::session
