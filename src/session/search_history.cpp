// SearchHistory of the query handle: the search index of a session is built
// in the background when missing, brought up to date before each search,
// and read at a snapshot.

#include <sys/stat.h>

#include "base/strings.h"
#include "session/query.h"
#include "session/search_index.h"

namespace tw::session {

Result<SearchHistoryPage> Query::SearchHistory(const Context& ctx, std::string_view host_id,
                                               std::string_view session_id, std::string_view query,
                                               std::string_view cursor, int limit) {
  TW_TRY(validate(host_id, session_id));
  // The trimmed text is what gets searched, so a query made only of blanks is refused here, before
  // the index is looked for.
  const std::string_view q = TrimSpace(query);
  if (q.empty()) return Error::New("session: history search query is required");
  if (!persistence_) return Error::New("session: history search requires filesystem persistence");
  const std::string path = searchIndexPath(persistence_->Root(), session_id);
  struct stat st{};
  // Any stat failure counts as a missing index. While the preparation is still running the caller
  // gets a page with nothing but the status "preparing" and has to ask again; a finished one
  // either returns its error or falls through to the normal search below.
  if (::stat(path.c_str(), &st) != 0) {
    std::shared_ptr<indexPreparation> prep = prepareSearchIndex(session_id, path, ctx);
    SearchHistoryPage page;
    if (!prep->done.HasBeenNotified()) {
      page.status = "preparing";
      return page;
    }
    if (prep->err) return prep->err;
  }
  {
    // The lock is held while the index is checked and extended or rebuilt, and released before the
    // page is read, so a slow read does not hold up the next update.
    auto lock = projectionLock("search", session_id);
    std::lock_guard l(*lock);
    TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
    TW_TRY(ensureSearchIndex(ctx, dir, session_id, path));
  }
  return readSearchPage(ctx, path, session_id, q, cursor, limit);
}

// --- Session readers ---

Error Query::StreamSession(const Context& ctx, std::string_view host_id, std::string_view session_id,
                           const SessionCommitVisitor& visitor) {
  if (!persistence_ || !visitor) return Error::New("session: stream requires query and visitor");
  TW_TRY(validate(host_id, session_id));
  return streamStoredSession(ctx, *persistence_, session_id, visitor);
}

// The reference is filled in before the first check, so even a refused call returns an inspection
// that names the requested session. Callers must look at the error before they use the other
// fields.
std::pair<SessionInspection, Error> Query::InspectSession(const Context& ctx, std::string_view host_id,
                                                          std::string_view session_id) {
  SessionInspection in;
  in.session = SessionRef{std::string(host_id), std::string(session_id)};
  if (Error err = validate(host_id, session_id)) return {in, err};
  if (!persistence_) return {in, Error::New("session: stream requires query and visitor")};
  Error err = inspectStoredSession(ctx, *persistence_, session_id, in);
  return {in, err};
}

}  // namespace tw::session
