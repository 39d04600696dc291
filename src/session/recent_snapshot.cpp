#include "session/recent_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/manifest.h"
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

Result<std::vector<PersistentMessage>> buildRecentEntries(const Context& ctx, std::string_view session_dir,
                                                          const MessagePtrs& messages, uint64_t durable_sequence,
                                                          int total_turns) {
  const size_t start = messages.size() > kRecentRows ? messages.size() - kRecentRows : 0;
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  int authored = 0;
  for (size_t i = start; i < messages.size(); ++i) {
    if (agent::IsUserAuthoredTurnMessage(*messages[i])) ++authored;
  }
  int visible = std::max(total_turns - authored, 0);
  size_t budget = 0;
  std::vector<PersistentMessage> rows;
  for (size_t i = start; i < messages.size(); ++i) {
    TW_TRY(ctx.Err());
    const provider::Message& m = *messages[i];
    TW_ASSIGN_OR_RETURN(std::string full, m.MarshalJSON());
    if (agent::IsUserAuthoredTurnMessage(m)) ++visible;
    PersistentMessage row;
    row.version = 1;
    row.message_id = m.id;
    row.position = static_cast<int64_t>(rows.size() + 1);
    row.role = m.role;
    row.preview = messagePreview(m);
    row.event_sequence = durable_sequence;
    row.visible_turn = visible;
    if (full.size() > kRecentInlineFull || budget + full.size() > kRecentInlineBudget) {
      TW_ASSIGN_OR_RETURN(sessioncontent::Ref ref,
                          content.PutBytes(ctx, full, sessioncontent::Metadata{"application/json", ""}));
      row.content_ref = ref;
      TW_ASSIGN_OR_RETURN(std::string display, recentDisplayMessage(m));
      if (budget + display.size() <= kRecentInlineBudget) {
        budget += display.size();
        row.inline_body = json::RawMessage(std::move(display));
      }
    } else {
      budget += full.size();
      row.inline_body = json::RawMessage(std::move(full));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<RecentSnapshot> readRecentSnapshot(std::string_view session_dir, const storageIdentity& id) {
  const std::string path = JoinPath(recoveryCacheDir(session_dir), kRecentSnapshotFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd owned(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  RecentSnapshot snap;
  TW_TRY(json::UnmarshalInto(data, snap));
  if (snap.version != 1 || snap.session_id != id.session_id || snap.storage_generation != id.generation) {
    return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
  }
  if (snap.entries.size() > kRecentRows) return Error::WithCauses(ErrDamagedStore.Message(), {ErrDamagedStore});
  return snap;
}

Error applyRecentCommit(MessagePtrs& list, const Commit& c) {
  Commit kept = headerOf(c);
  for (const Event& e : c.events) {
    if (isMessageKind(e.kind)) kept.events.push_back(e);
  }
  if (kept.events.empty()) return Error();
  Projection p = emptyProjection();
  p.messages = list;
  TW_TRY(applyProjectionCommit(p, kept));
  const size_t start = p.messages.size() > kRecentRows ? p.messages.size() - kRecentRows : 0;
  list.assign(p.messages.begin() + static_cast<std::ptrdiff_t>(start), p.messages.end());
  return Error();
}

TW_JSON_DEFINE(PersistentMessage);
TW_JSON_DEFINE(RecentSnapshot);

}  // namespace tw::session
