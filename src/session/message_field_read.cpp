// Field reads of single stored messages and the user evidence after a point
// of a session's history.

#include <sys/stat.h>

#include <algorithm>

#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/strings.h"
#include "secrets/mask.h"
#include "secrets/structured.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/history_locator.h"
#include "session/manifest.h"
#include "session/query.h"

namespace tw::session {

namespace {

constexpr int kEvidenceWindow = 32;
constexpr int kEvidenceWindowBudget = 4096;

Error staleGenerationError() {
  return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
}

}  // namespace

Result<MessageFieldPage> Query::ReadMessageField(const Context& ctx, std::string_view host_id,
                                                 std::string_view session_id, std::string_view message_id, int version,
                                                 std::string_view field, int64_t offset, int64_t limit) {
  TW_TRY(validate(host_id, session_id));
  const std::string id(TrimSpace(message_id));
  if (id.empty() || field.empty()) return Error::New("session: message id and field are required");
  if (offset < 0) return Error::New("session: invalid field offset");
  if (limit < 1) limit = kMessageFieldRangeBytes;
  if (!persistence_) return Error::New("session: field reads require filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  MessageFieldPage page;
  page.message_id = id;
  page.version = version;
  page.field = std::string(field);
  page.offset = offset;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    std::shared_ptr<indexPreparation> prep = prepareHistoryLocator(session_id, path, ctx);
    if (!prep->done.HasBeenNotified()) {
      page.status = "preparing";
      return page;
    }
    if (prep->err) return prep->err;
  }
  {
    auto lock = projectionLock("history", session_id);
    std::lock_guard l(*lock);
    TW_TRY(ensureHistoryIndex(ctx, *persistence_, session_id, path));
  }
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, path));
  auto run = [&]() -> Result<MessageFieldPage> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
    page.status = "ready";
    page.encoding = "utf-8";
    bool found = false;
    std::string inline_body, digest, index_digest;
    int64_t bytes = 0;
    TW_TRY(
        db.Query("SELECT m.inline, m.content_digest, m.content_bytes, m.content_index_digest FROM messages m "
                 "WHERE m.message_id = ?2 AND m.event_sequence <= ?1 AND (m.valid_to = 0 OR m.valid_to > ?1) "
                 "AND (?3 <= 0 OR m.version = ?3) ORDER BY m.version DESC LIMIT 1",
                 {static_cast<int64_t>(md.durableSequence), id, static_cast<int64_t>(version)},
                 [&](const projectiondb::Row& r) -> Error {
                   found = true;
                   inline_body = r.Text(0);
                   digest = r.Text(1);
                   bytes = r.Int(2);
                   index_digest = r.Text(3);
                   return Error();
                 }));
    if (!found) {
      page.status = "not_found";
      return page;
    }
    // The field is read from the masked record only: the inline record
    // through the mask's JSON projection, a stored body through its masked
    // projection, so no registered secret leaves unmasked.
    std::string record;
    if (!digest.empty()) {
      sessioncontent::Ref ref{digest, bytes, "application/json", "", index_digest, kHistoryContentBlockBytes};
      TW_ASSIGN_OR_RETURN(sessioncontent::Ref projected, projectHistoryContent(ctx, dir, ref));
      if (!contentAuthorized(session_id, ref.digest, ref.bytes, ref.index_digest) &&
          !contentAuthorized(session_id, projected.digest, projected.bytes, projected.index_digest)) {
        return Error::New("session: content reference is not authorized for this session");
      }
      if (projected.bytes > kMessageFieldBodyBudget) {
        return Error::New("session: message body exceeds the field-read budget; use the streaming export path");
      }
      const sessioncontent::Store store = contentStoreForSessionDir(dir);
      TW_ASSIGN_OR_RETURN(record, resolveContentPayload(ctx, &store, projected));
    } else {
      record = secrets::JSON(secrets::Masker(), inline_body);
    }
    auto text = extractMessageField(record, field);
    if (!text.ok()) {
      if (Is(text.error(), ErrMessageNoSuchField)) return page;
      return text.error();
    }
    fillMessageFieldPage(page, *text, offset, limit);
    return page;
  };
  auto result = run();
  (void)handle->Close();
  if (!result.ok()) noteHistoryIndexError(path, result.error());
  return result;
}

Result<UserEvidencePage> Query::ReadUserEvidenceAfter(const Context& ctx, std::string_view host_id,
                                                      std::string_view session_id, uint64_t after, int limit,
                                                      std::string_view expected_generation, int64_t not_before_ms) {
  if (!persistence_) return Error::New("memory evidence requires a session query");
  TW_TRY(validate(host_id, session_id));
  {
    const std::string path = historyIndexPath(CleanPath(persistence_->Root()), session_id);
    std::shared_ptr<indexPreparation> prep = prepareHistoryLocator(session_id, path, ctx);
    TW_TRY(prep->done.Wait(ctx));
    TW_TRY(prep->err);
  }
  HistoryWindowRequest req;
  req.anchor = "newest";
  req.limit = kEvidenceWindow;
  TW_ASSIGN_OR_RETURN(HistoryWindowPage window, ReadHistoryWindow(ctx, host_id, session_id, req));
  if (window.status != "ready") return Errorf("memory history is %s", window.status);
  if (!expected_generation.empty() && expected_generation != window.generation) return staleGenerationError();
  UserEvidencePage page;
  page.generation = window.generation;
  page.through = window.snapshot_sequence;
  const size_t keep = static_cast<size_t>(std::clamp(limit, 1, kEvidenceWindow));
  for (int n = 0; n < kEvidenceWindowBudget; ++n) {
    bool reached = false;
    for (const PersistentMessage& row : window.messages) {
      if (row.event_sequence <= after) {
        reached = true;
        continue;
      }
      if (row.role != "user") continue;
      TW_ASSIGN_OR_RETURN(provider::Message m,
                          historyRowMessage(ctx, session_id, row, "memory evidence exceeds body read budget",
                                            "incomplete memory evidence body", ""));
      if (!agent::IsUserAuthoredTurnMessage(m)) continue;
      if (not_before_ms != 0) {
        if (m.created_at == 0 || m.created_at < not_before_ms) continue;
      }
      page.lines.push_back(UserEvidence{row.event_sequence, row.message_id, agent::UserMessageText(m)});
    }
    std::sort(page.lines.begin(), page.lines.end(),
              [](const UserEvidence& a, const UserEvidence& b) { return a.sequence < b.sequence; });
    if (page.lines.size() > keep) {
      page.lines.resize(keep);
      page.more = true;
    }
    if (reached || !window.has_older) {
      if (page.more) page.through = page.lines.back().sequence;
      return page;
    }
    HistoryWindowRequest next;
    next.anchor = "cursor";
    next.cursor = window.older_cursor;
    next.limit = kEvidenceWindow;
    TW_ASSIGN_OR_RETURN(HistoryWindowPage older, ReadHistoryWindow(ctx, host_id, session_id, next));
    if (older.status != "ready" || older.generation != page.generation) return staleGenerationError();
    window = std::move(older);
  }
  return Error::New("memory evidence history exceeds bounded scan budget");
}

}  // namespace tw::session
