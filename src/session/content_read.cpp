// Content reads of Query: granted byte ranges of stored bodies (only in
// their secret-masked form), attachments that belong to the session, and
// the process-wide cache of masked projections.

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/path.h"
#include "base/strings.h"
#include "projectiondb/projectiondb.h"
#include "secrets/mask.h"
#include "secrets/structured.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/manifest.h"
#include "session/query.h"
#include "session/session.h"

namespace tw::session {

namespace {

// The most bytes that one read may return, 1 MiB.
constexpr int64_t kContentReadBudget = 1048576;
// The largest body that is masked, 64 MiB; masking needs the whole body in memory.
constexpr int64_t kProjectionBudget = 67108864;
constexpr size_t kProjectionCacheEntries = 256;
constexpr int64_t kDefaultBlockBytes = 1048576;

// The key of a masked projection. The mask is held, not just its address,
// so a cached entry keeps its mask's data alive and a newer mask can never
// share the identity of an older one.
struct secretHistoryKey {
  std::string root;
  std::string digest;
  std::string index;
  int64_t bytes = 0;
  secrets::Mask mask;

  // Identity is the address of the values, not their content, so an equal set held elsewhere
  // counts as a different mask and gets its own entry.
  const void* maskIdentity() const { return &mask.Values(); }
  // The plain fields decide first and the mask address breaks ties. std::less gives a total order
  // over unrelated pointers, which the built-in < does not promise.
  bool operator<(const secretHistoryKey& o) const {
    return std::tie(root, digest, index, bytes) < std::tie(o.root, o.digest, o.index, o.bytes) ||
           (std::tie(root, digest, index, bytes) == std::tie(o.root, o.digest, o.index, o.bytes) &&
            std::less<const void*>()(maskIdentity(), o.maskIdentity()));
  }
};

// Held for lookups and inserts alone, so a slow read or masking does not hold up other requests.
std::mutex g_projection_mu;
std::map<secretHistoryKey, sessioncontent::Ref> g_projections;  // guarded by g_projection_mu

// Fills in the block size of a reference that has an index but came without one, as rows of the
// history index do. A reference without an index stays as it is.
sessioncontent::Ref withDefaultBlocks(sessioncontent::Ref ref) {
  if (!ref.index_digest.empty() && ref.integrity_block == 0) ref.integrity_block = kDefaultBlockBytes;
  return ref;
}

}  // namespace

// The masked form of a JSON body under the current secret mask (the
// reference itself when there is nothing to mask).
Result<sessioncontent::Ref> projectHistoryContent(const Context& ctx, std::string_view session_dir,
                                                  const sessioncontent::Ref& ref) {
  // Taken once, so that the cache key and the masking below use the same mask even if the current
  // one is replaced meanwhile.
  const secrets::Mask mask = secrets::Masker();
  if (!mask) return ref;
  secretHistoryKey key{std::string(session_dir), ref.digest, ref.index_digest, ref.bytes, mask};
  {
    // The lock ends with this block. Two threads that miss at the same time both build the
    // projection, and the later one overwrites the entry.
    std::lock_guard l(g_projection_mu);
    auto it = g_projections.find(key);
    if (it != g_projections.end()) return it->second;
  }
  const sessioncontent::Store store = contentStoreForSessionDir(session_dir);
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, store.Open(ctx, ref));
  std::string body;
  char buf[65536];
  while (true) {
    // Checked before each chunk of up to 64 KiB, so a cancelled request stops in the middle of a
    // large body.
    TW_TRY(ctx.Err());
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", store.ObjectPath(ref.digest), errno);
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the body can pass the budget by at most one buffer before the
    // call fails. It fails rather than handing back a cut or unmasked body.
    if (static_cast<int64_t>(body.size()) > kProjectionBudget) {
      return Error::New("sensitive history body exceeds the projection budget; no unmasked bytes were returned");
    }
  }
  const std::string masked = secrets::JSON(mask, body);
  sessioncontent::Ref out = ref;
  // A body that masking leaves alone keeps its own reference, and checkSecretContentGrant relies
  // on that equality. A changed body is stored as an object of its own.
  if (masked != body) {
    TW_ASSIGN_OR_RETURN(out, store.PutBytes(ctx, masked, sessioncontent::Metadata{"application/json", ""}));
  }
  std::lock_guard l(g_projection_mu);
  // A full cache is emptied as a whole. That costs repeated masking but no correctness, since
  // callers hold copies of the references.
  if (g_projections.size() >= kProjectionCacheEntries) g_projections.clear();
  g_projections[key] = out;
  return out;
}

Error Query::checkSecretContentGrant(const Context& ctx, std::string_view, std::string_view session_id,
                                     const sessioncontent::Ref& ref) {
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(sessioncontent::Ref projected, projectHistoryContent(ctx, dir, ref));
  // A reference passes only if it is its own projection. One to a body that still holds a masked
  // value projects to another reference and is refused, while a masked body passes as long as
  // masking it again changes nothing.
  if (!(projected == ref)) {
    return Error::New("stale_secret_projection: reload the history page before reading its content");
  }
  return {};
}

Result<std::string> Query::ReadContent(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                       int64_t offset, int64_t length, const sessioncontent::Ref& ref) {
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: content reads require filesystem persistence");
  // The range must lie inside the body: for 100 bytes, offset 90 with length 10 passes and length
  // 11 is refused. Unlike the attachment read, nothing is shortened to fit.
  if (offset < 0 || length < 0 || length > kContentReadBudget || offset > ref.bytes || offset + length > ref.bytes) {
    return Error::New("session: invalid or oversized content range");
  }
  // The reference comes from the caller, so its digest, size and index digest are matched against
  // the session before any content is opened.
  if (!contentAuthorized(session_id, ref.digest, ref.bytes, ref.index_digest)) {
    return Error::New("session: content reference is not authorized for this session");
  }
  TW_TRY(checkSecretContentGrant(ctx, host_id, session_id, ref));
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  return contentStoreForSessionDir(dir).ReadRange(ctx, offset, length, ref);
}

Result<Query::AttachmentRead> Query::ReadSessionAttachment(const Context& ctx, std::string_view host_id,
                                                           std::string_view session_id, std::string_view digest_arg,
                                                           int64_t offset, int64_t length) {
  TW_TRY(ctx.Err());
  TW_TRY(validate(host_id, session_id));
  std::string digest(TrimSpace(digest_arg));
  // Lowering the case first lets upper-case digests through the check below and makes them match
  // the stored form. The unsigned char parameter matters, as tolower is undefined for negative
  // values.
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(),
                                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return Error::New("session: attachment digest is invalid");
  }
  if (!persistence_) return Error::New("session: content reads require filesystem persistence");
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  // The caller names just a digest; size and index come from the session's own records, so the
  // range can be checked only after this lookup.
  TW_ASSIGN_OR_RETURN(std::optional<sessioncontent::Ref> found,
                      lookupAuthorizedAttachment(ctx, session_id, dir, digest));
  if (!found) return Error::New("session: attachment is not authorized for this session");
  const sessioncontent::Ref ref = *found;
  if (offset < 0 || length < 0 || length > kContentReadBudget || offset > ref.bytes) {
    return Error::New("session: invalid or oversized attachment range");
  }
  AttachmentRead out;
  out.total = ref.bytes;
  // Reading at the very end is no error: the empty result with its total tells a client that pages
  // through the attachment that it is done.
  if (offset == ref.bytes) return out;
  // Length 0 asks for the rest, up to the budget, and a range past the end is shortened. With
  // 1500000 bytes, offset 1000000 and length 0 give 500000, while offset 0 and length 0 give
  // 1048576.
  if (length == 0 || offset + length > ref.bytes) length = std::min(ref.bytes - offset, kContentReadBudget);
  TW_ASSIGN_OR_RETURN(out.bytes, contentStoreForSessionDir(dir).ReadRange(ctx, offset, length, ref));
  return out;
}

Result<std::optional<sessioncontent::Ref>> Query::lookupAuthorizedAttachment(const Context& ctx,
                                                                             std::string_view session_id,
                                                                             const std::string& session_dir,
                                                                             const std::string& digest) {
  // Sources are tried in turn: history index, live projection, inbox. A failure here ends the
  // lookup, whereas a failed snapshot or inbox scan counts as not found.
  TW_ASSIGN_OR_RETURN(std::optional<sessioncontent::Ref> history, lookupHistoryAttachment(ctx, session_id, digest));
  if (history) return history;
  if (auto live = lookupLiveAttachment(ctx, session_id, digest)) return live;
  auto inbox = collectInboxContentRefsChecked(ctx, session_dir);
  if (inbox.ok()) {
    for (const sessioncontent::Ref& ref : *inbox) {
      if (ref.digest == digest) return std::optional<sessioncontent::Ref>(withDefaultBlocks(ref));
    }
  }
  return std::optional<sessioncontent::Ref>();
}

Result<std::optional<sessioncontent::Ref>> Query::lookupHistoryAttachment(const Context& ctx,
                                                                          std::string_view session_id,
                                                                          const std::string& digest) {
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  {
    // Keeps requests for the same session from updating its index at the same time; the lock is
    // released before the index is opened for the query.
    auto lock = projectionLock("history", session_id);
    std::lock_guard l(*lock);
    TW_TRY(ensureHistoryIndex(ctx, *persistence_, session_id, path));
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> db, openHistoryIndex(ctx, path));
  std::optional<sessioncontent::Ref> found;
  // Errors are kept here instead of returned at once, so that the database is closed on each path.
  // The inner block also gives the connection back before that close.
  Error err;
  {
    auto conn = db->Acquire(ctx);
    if (!conn.ok()) {
      err = conn.error();
    } else {
      err = conn->Query("SELECT bytes, index_digest FROM content_refs WHERE digest=? LIMIT 1",
                        {projectiondb::Value(digest)}, [&](const projectiondb::Row& r) -> Error {
                          sessioncontent::Ref ref;
                          ref.digest = digest;
                          ref.bytes = r.Int(0);
                          ref.index_digest = r.Text(1);
                          // Runs for one row at most because of the LIMIT; with no row, found
                          // stays empty and the caller moves on to the next source.
                          found = withDefaultBlocks(ref);
                          return {};
                        });
    }
  }
  (void)db->Close();
  TW_TRY(err);
  return found;
}

std::optional<sessioncontent::Ref> Query::lookupLiveAttachment(const Context& ctx, std::string_view session_id,
                                                               const std::string& digest) {
  auto snap = Snapshot(ctx, host_id_, session_id);
  // Without a snapshot the answer is simply not found, which lets the lookup go on to the inbox.
  if (!snap.ok()) return std::nullopt;
  for (const auto& m : snap->projection.messages) {
    // The message list can hold null entries, which have to be skipped before their inputs are
    // read.
    if (!m) continue;
    for (const auto& in : m->image_inputs) {
      if (in.kind == "attachment" && in.attachment && !in.attachment->content.digest.empty() &&
          in.attachment->content.digest == digest) {
        return withDefaultBlocks(in.attachment->content);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tw::session
