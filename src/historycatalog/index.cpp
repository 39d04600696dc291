// Indexing one session: reading it, fingerprinting it, leaving the index
// alone when nothing changed, else replacing its documents in one
// transaction.

#include <algorithm>
#include <cctype>

#include "agent/pinned_revision.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "historycatalog/catalog.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"
#include "provider/message.h"
#include "retrieval/retrieval.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/query.h"

namespace tw::historycatalog {

namespace {

constexpr size_t kToolTextLimit = 8192;
// Head and tail add up to kToolTextLimit, so in a text longer than the limit they cannot overlap.
// The marker comes on top of that sum.
constexpr size_t kToolHead = 6144;
constexpr size_t kToolTail = 2048;
constexpr std::string_view kTruncatedMarker = "\n\u2026[truncated]\u2026\n";

// A session without a time gets 0, which puts it first in the evictor's oldest-first order.
int64_t millis(const session::Time& t) {
  return t.value ? UnixMillis(*t.value) : 0;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The two prefixes count only at the start of the trimmed text, "permission denied" anywhere in
// it. "Error: no such file" is an error, "found 1 error: none" is not.
bool isToolError(std::string_view content) {
  const std::string lower = lowerASCII(TrimSpace(content));
  return lower.starts_with("error:") || lower.starts_with("blocked:") ||
         lower.find("permission denied") != std::string::npos;
}

bool notFound(const Error& err) {
  return Is(err, session::ErrSessionNotFound);
}

}  // namespace

// The digest of {"Sequence":<n>,"Messages":[<message>,...]} in its compact
// form, hashed a message at a time: the whole text of a long session (or of
// one very long answer) is never held at once.
std::string ContentDigest(uint64_t sequence, const Messages& messages) {
  Sha256Hasher h;
  // The layout is part of the stored digest: sequence 7 with messages a and b hashes
  // {"Sequence":7,"Messages":[a,b]}. Any change to it makes the stored digests differ from new
  // ones, so sessions read whole are indexed again.
  h.Update("{\"Sequence\":" + std::to_string(sequence) + ",\"Messages\":[");
  json::Writer w;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) h.Update(",");
    provider::WriteJson(w, *messages[i]);
    h.Update(w.Take());
  }
  h.Update("]}");
  return HexEncode(h.Finish());
}

// Stat gives the listed fields, Snapshot the messages. An error from either is returned unchanged,
// so indexCurrentSession can tell a vanished session from a failed read.
Result<Current> ReadCurrent(const Context& ctx, session::Query& query, const session::SessionRef& ref) {
  TW_ASSIGN_OR_RETURN(session::SessionInfo info, query.Stat(ctx, ref.host_id, ref.session_id));
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, query.Snapshot(ctx, ref.host_id, ref.session_id));
  Current c;
  c.Messages.reserve(snap.projection.messages.size());
  for (size_t i = 0; i < snap.projection.messages.size(); ++i) c.Messages.push_back(snap.projection.messages[i]);
  c.Digest = ContentDigest(snap.event_sequence, c.Messages);
  // The log may grow between the two calls. If Stat saw sequence 10 and the snapshot 12, the
  // record must say 12, or the stored revision would not belong to the messages that were
  // digested.
  info.event_sequence = snap.event_sequence;
  c.Info = std::move(info);
  return c;
}

// Hashes the fields as JSON, whose keys and quoting keep neighbouring values from running
// together. The listing's record and the one from ReadCurrent both pass through here and are
// compared by the result, so adding, renaming or reordering a key makes indexed sessions look
// changed and be read again.
std::string internal::metaFingerprint(const session::SessionInfo& i) {
  json::Writer w;
  w.BeginObject();
  w.Key("SessionID").String(i.session_id);
  w.Key("Ref").String(i.ref);
  w.Key("Codec").String(i.codec);
  w.Key("Title").String(i.title);
  w.Key("TitleSequence").Uint(i.title_sequence);
  w.Key("ModelRef").String(i.model_ref);
  w.Key("ModelIdentity").String(i.model_identity);
  w.Key("Turns").Int(i.turns);
  w.Key("CreatedAt");
  session::WriteJson(w, i.created_at);
  w.Key("UpdatedAt");
  session::WriteJson(w, i.updated_at);
  w.Key("EventSequence").Uint(i.event_sequence);
  w.Key("ResultSequence").Uint(i.result_sequence);
  w.Key("Preview").String(i.preview);
  w.Key("MetadataStatus").String(i.metadata_status);
  w.Key("Cwd").String(i.cwd);
  w.Key("ParentSessionID").String(i.parent_session_id);
  w.Key("Origin").String(i.origin);
  w.Key("Kind").String(i.kind);
  w.Key("Path").String(i.path);
  w.Key("Error").String(i.error);
  w.EndObject();
  return Sha256Hex(w.str());
}

std::string internal::truncateToolText(std::string_view text) {
  // A text of exactly 8192 bytes is kept whole. One of 10000 keeps bytes 0 to 6143 and those from
  // 7952 on, losing the 1808 between.
  if (text.size() <= kToolTextLimit) return std::string(text);
  // A cut by bytes can split a multi-byte character, so bytes are dropped at the cut until the
  // piece is valid UTF-8. Where the text itself holds invalid bytes, the head ends before the
  // first of them and the tail starts after the last.
  std::string_view head = text.substr(0, kToolHead);
  while (!head.empty() && !ValidUTF8(head)) head.remove_suffix(1);
  std::string_view tail = text.substr(text.size() - kToolTail);
  while (!tail.empty() && !ValidUTF8(tail)) tail.remove_prefix(1);
  std::string out;
  out.reserve(head.size() + kTruncatedMarker.size() + tail.size());
  out.append(head).append(kTruncatedMarker).append(tail);
  return out;
}

// Splits messages into separately searchable documents: one for a user message, one for an
// assistant's text plus one for each of its tool calls, and one or two for a tool result. Messages
// with other roles give none.
std::vector<internal::indexedDocument> internal::documents(const Messages& messages) {
  std::vector<indexedDocument> out;
  auto add = [&](int message, int part, const std::string& role, std::string_view kind, const std::string& tool,
                 std::string_view text) {
    // The terms are joined as they are found: a long answer's list of
    // tokens would take several times the answer.
    indexedDocument d;
    d.count = static_cast<int>(retrieval::AppendJoinedTokens(TrimSpace(text), d.terms));
    // Text without a single token, such as an empty answer beside tool calls, makes no document.
    // The count is stored as token_count, from which the evictor estimates sizes.
    if (d.count == 0) return;
    d.message = message;
    d.part = part;
    d.role = role;
    d.kind = std::string(kind);
    d.tool = tool;
    out.push_back(std::move(d));
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = *messages[i];
    // Skipped messages still use up their index: with message 1 pinned, the documents carry 0 and
    // 2, so an index keeps pointing into the full message list.
    if (agent::IsPinnedContextRevision(m)) continue;
    const int idx = static_cast<int>(i);
    const std::string role(m.role);
    if (role == "user") {
      add(idx, 0, role, "user_text", "", m.content.view());
    } else if (role == "assistant") {
      add(idx, 0, role, "assistant_text", "", m.content.view());
      for (size_t p = 0; p < m.tool_calls.size(); ++p) {
        const provider::ToolCall& call = m.tool_calls[p];
        // Parts count from 0 here although the assistant's text is part 0 too; the kind tells the
        // two apart. The tool's name goes in front of the arguments so that a search for it finds
        // the call.
        add(idx, static_cast<int>(p), role, "tool_input", call.name,
            truncateToolText(call.name + " " + std::string(call.arguments.view())));
      }
    } else if (role == "tool") {
      const std::string text = truncateToolText(m.name + " " + std::string(m.content.view()));
      // Tested on the raw content, because the indexed text starts with the tool's name and the
      // prefixes would not match. A failed result is indexed under both kinds, so a filter on
      // either one finds it.
      if (isToolError(m.content.view())) add(idx, 0, role, "tool_error", m.name, text);
      add(idx, 0, role, "tool_output", m.name, text);
    }
  }
  return out;
}

// When the path has no row the callback does not run and found keeps its default, which the
// callers' comparisons check first.
Result<Catalog::indexedRow> Catalog::readIndexedRow(const Context& ctx, const std::string& session_dir) {
  indexedRow row;
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
  TW_TRY(conn.Query(
      "SELECT content_revision, content_digest, meta_fingerprint, health FROM history_sources WHERE path = ?",
      {session_dir}, [&](const projectiondb::Row& r) -> Error {
        row.found = true;
        // replaceSource stores the unsigned revision as a signed integer, and this cast turns it
        // back into the same value.
        row.content_revision = static_cast<uint64_t>(r.Int(0));
        row.content_digest = r.Text(1);
        row.meta_fingerprint = r.Text(2);
        row.health = r.Text(3);
        return {};
      }));
  return row;
}

// Marks the row as seen without touching its documents. Generation 0 leaves seen_generation alone.
// An evicted row stays evicted, since calling it 'ok' would let CoversCurrent count a session that
// has no documents to find.
Error Catalog::confirmUnchanged(const Context& ctx, const std::string& session_dir, int64_t generation) {
  return db_->Exec(ctx,
                   "UPDATE history_sources SET seen_generation = CASE WHEN ? > 0 THEN ? ELSE seen_generation END, "
                   "missing_since = 0, health = CASE WHEN health = 'evicted' THEN 'evicted' ELSE 'ok' END "
                   "WHERE path = ?",
                   {generation, generation, session_dir});
}

// Brings one session's rows up to date by the cheapest way that holds: the listing record alone,
// then a full read whose digest turns out equal, and last a replacement of its documents.
Error Catalog::indexCurrentSession(const Context& ctx, const std::string& session_dir, int64_t generation,
                                   const Root& root, const RefMap* current_refs) {
  TW_TRY(internal::validateRoot(root));
  // The session must lie directly in the root: with root /a, /a/s1 passes and /a/b/s1 is refused.
  if (CleanPath(Dir(session_dir)) != CleanPath(root.Path)) return Error::New("history: session outside catalog");
  session::SessionRef ref;
  // Points into current_refs, so that map must stay unchanged during the call.
  const session::SessionInfo* listed = nullptr;
  if (current_refs) {
    if (auto it = current_refs->find(session_dir); it != current_refs->end()) {
      ref = it->second.ref;
      listed = &it->second.info;
    }
  }
  // Without a listing entry the store is asked for the id by directory name. A session it no
  // longer knows is purged from the index; any other error leaves the row as it is.
  if (ref.session_id.empty()) {
    Result<session::SessionRef> resolved = root.Query->ResolveSessionID(ctx, Base(session_dir));
    if (!resolved.ok()) {
      if (notFound(resolved.error())) return purge(ctx, session_dir);
      return resolved.error();
    }
    ref = *resolved;
  }
  // The row cannot change meanwhile: every index write holds indexMu.
  TW_ASSIGN_OR_RETURN(indexedRow row, readIndexedRow(ctx, session_dir));

  // A scan reads again only what changed. The listing record proves a
  // session unchanged when the store vouches for its event sequence
  // (metadata "ready": read from the log at the log's present size and
  // time) and the record is the very one the session was indexed with: the
  // same fingerprint (which holds that sequence, the log's time, the title
  // and the other listed fields) at the same content revision. The visible
  // messages are a function of the log up to that sequence, so the digest
  // stands. A queued session is always read whole: searchers queue what they
  // found out of step, and a failed or interrupted read is read again.
  if (listed && row.found && listed->metadata_status == "ready" && listed->error.empty() &&
      (row.health == "ok" || row.health == "evicted" || row.health == "missing") &&
      CleanPath(listed->path) == session_dir && listed->event_sequence == row.content_revision &&
      internal::metaFingerprint(*listed) == row.meta_fingerprint) {
    return confirmUnchanged(ctx, session_dir, generation);
  }

  // Counts only sessions that the listing could not settle. Relaxed order is enough for a counter
  // that guards no other data.
  full_reads_.fetch_add(1, std::memory_order_relaxed);
  Result<Current> cur = ReadCurrent(ctx, *root.Query, ref);
  if (!cur.ok()) {
    // The session may have gone since it was listed or resolved, so this is treated as a removal
    // and not as corruption.
    if (notFound(cur.error())) return purge(ctx, session_dir);
    (void)db_->Exec(ctx, "UPDATE history_sources SET health = 'corrupt', last_error = ? WHERE path = ?",
                    {cur.error().Message(), session_dir});
    // The row is now 'corrupt', which searches skip and which the listing check above does not
    // accept, so the next attempt reads the session whole.
    setError(cur.error());
    return cur.error();
  }
  // Refuses to file one session's content under another's directory.
  if (CleanPath(cur->Info.path) != session_dir) return Error::New("history: catalog identity changed");
  const std::string fingerprint = internal::metaFingerprint(cur->Info);
  // Documents and digest are written in one transaction, so an equal digest means the rows present
  // still fit. A row marked 'stale' or 'corrupt' by an earlier failure thus returns to 'ok'
  // without being rewritten.
  if (row.found && row.content_digest == cur->Digest && row.meta_fingerprint == fingerprint) {
    return confirmUnchanged(ctx, session_dir, generation);
  }
  sourceRecord rec;
  rec.root = &root;
  rec.meta_fingerprint = fingerprint;
  // Borrowed, like root: both must outlive the replaceSource call, which cur and the caller's root
  // do.
  rec.messages = &cur->Messages;
  rec.title = cur->Info.title;
  rec.preview = cur->Info.preview;
  rec.created_at = millis(cur->Info.created_at);
  rec.updated_at = millis(cur->Info.updated_at);
  return replaceSource(ctx, session_dir, generation, cur->Info.event_sequence, cur->Digest, rec);
}

// The 'stale' mark is a statement of its own, outside the transaction. If the transaction then
// fails, the old documents come back but the row stays hidden, and the next scan reads the session
// whole.
Error Catalog::replaceSource(const Context& ctx, const std::string& session_dir, int64_t generation,
                             uint64_t content_revision, const std::string& content_digest, const sourceRecord& rec) {
  // Hidden from searches until the new documents commit.
  TW_TRY(db_->Exec(ctx, "UPDATE history_sources SET health = 'stale', last_error = '' WHERE path = ?", {session_dir}));
  // Tokenising happens before the transaction opens, so the write does not have to wait for it.
  const std::vector<internal::indexedDocument> docs = internal::documents(*rec.messages);
  const Root& root = *rec.root;
  uint64_t rev = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    // The index rows go before the documents, whose ids are the only way to find them.
    TW_TRY(tx.Exec("DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path = ?)",
                   {session_dir}));
    TW_TRY(tx.Exec("DELETE FROM history_documents WHERE source_path = ?", {session_dir}));
    // Inserts or overwrites the row and sets it to 'ok', so an evicted session that has changed
    // becomes searchable again. With a stored seen_generation of 7, a call with generation 0 keeps
    // 7 and one with 8 stores 8.
    TW_TRY(tx.Exec(
        "INSERT INTO history_sources (path, root, source, scope, workspace_root, content_revision, content_digest, "
        "meta_fingerprint, message_count, custom_title, topic_id, topic_title, preview, created_at, last_activity_at, "
        "health, missing_since, seen_generation, last_error) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', ?, ?, ?, 'ok', 0, ?, '') "
        "ON CONFLICT(path) DO UPDATE SET root = excluded.root, source = excluded.source, scope = excluded.scope, "
        "workspace_root = excluded.workspace_root, content_revision = excluded.content_revision, "
        "content_digest = excluded.content_digest, meta_fingerprint = excluded.meta_fingerprint, "
        "message_count = excluded.message_count, custom_title = excluded.custom_title, topic_id = '', "
        "topic_title = '', preview = excluded.preview, created_at = excluded.created_at, "
        "last_activity_at = excluded.last_activity_at, health = 'ok', missing_since = 0, "
        "seen_generation = CASE WHEN excluded.seen_generation > 0 THEN excluded.seen_generation "
        "ELSE history_sources.seen_generation END, last_error = ''",
        {session_dir, root.Path, root.Source, root.Scope, root.WorkspaceRoot, static_cast<int64_t>(content_revision),
         content_digest, rec.meta_fingerprint, static_cast<int64_t>(rec.messages->size()), rec.title, rec.preview,
         rec.created_at, rec.updated_at, generation}));
    for (const internal::indexedDocument& d : docs) {
      // The new id becomes the rowid in history_fts. Search joins the two tables on that equality,
      // and the deletes rely on it.
      TW_ASSIGN_OR_RETURN(
          int64_t id,
          tx.QueryInt("INSERT INTO history_documents (source_path, message_index, part_index, role, kind, tool_name, "
                      "token_count) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                      {session_dir, int64_t{d.message}, int64_t{d.part}, d.role, d.kind, d.tool, int64_t{d.count}}));
      TW_TRY(tx.Exec("INSERT INTO history_fts (rowid, terms) VALUES (?, ?)", {id, d.terms}));
    }
    // Bumped in the same transaction, so the revision moves only together with the documents.
    TW_ASSIGN_OR_RETURN(rev, bump(tx));
    return {};
  }));
  // Published after the commit, so an observer that searches at once finds the new rows.
  publish(rev, {root.Path}, "source-indexed");
  return {};
}

}  // namespace tw::historycatalog
