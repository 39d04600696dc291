#include "session/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "session/frames.h"
#include "session/offset_index.h"

namespace tw::session {

std::string RootForSessionDir(std::string_view sessions_dir) {
  const std::string trimmed(TrimSpace(sessions_dir));
  if (trimmed.empty()) return "";
  const std::string clean = CleanPath(trimmed);
  if (clean == ".") return "";
  if (Base(clean) == "sessions") return JoinPath(Dir(clean), kStoreRootName);
  return JoinPath(clean, kStoreRootName);
}

namespace {

// The identity of the log open at fd, as the offset index records it.
Result<std::string> openLogIdentity(int fd, const std::string& log_path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", log_path, errno);
  return sparseLogIdentity(fd, st);
}

}  // namespace

Result<EventPage> readCommitPageWithCache(const Context& ctx, std::string_view session_dir, std::string_view cache_dir,
                                          uint64_t after, int limit, const PageResume* resume) {
  TW_TRY(ctx.Err());
  if (limit == 0) limit = 100;
  if (limit < 1 || limit > 1000) return Error::New("session: read limit must be 1..1000 commits");
  const std::string log_path = JoinPath(session_dir, kLogFile);
  if (resume && (resume->after != after || resume->log_path != log_path)) resume = nullptr;
  sparseIndexEntry start;
  if (!resume) {
    const std::string index_dir(TrimSpace(cache_dir).empty() ? session_dir : cache_dir);
    TW_ASSIGN_OR_RETURN(sparseIndex idx, loadOrBuildSparseIndex(ctx, session_dir, index_dir));
    if (idx.last_sequence <= after) return EventPage{};
    start = idx.checkpoint(after);
  }
  TW_TRY(readStoredManifest(JoinPath(session_dir, kManifestFile)));
  const int raw = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return ErrnoError("open", log_path, errno);
  fileutil::UniqueFd fd(raw);
  if (resume) {
    TW_ASSIGN_OR_RETURN(std::string identity, openLogIdentity(fd.get(), log_path));
    // A log that is not the one the resume was taken from is read as
    // without it.
    if (identity != resume->log_identity) return readCommitPageWithCache(ctx, session_dir, cache_dir, after, limit);
    start = {after + 1, resume->offset};
  }
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  FdSource src(fd.get());
  // The commits before `after` from the checkpoint on, the page, and the
  // one that shows the page is cut.
  const size_t wanted = static_cast<size_t>(after + 1 > start.first_sequence ? after + 1 - start.first_sequence : 0) +
                        static_cast<size_t>(limit) + 1;
  EventPage page;
  TW_TRY(scanV4CommitFilePage(ctx, src, start.offset, start.first_sequence, &content, wanted,
                              [&](int64_t offset, Commit& c) {
                                if (ctx.Done()) return false;
                                if (c.LastSequence() <= after) return true;
                                if (static_cast<int>(page.commits.size()) >= limit) {
                                  page.truncated = true;
                                  page.resume = PageResume{log_path, "", page.next, offset};
                                  return false;
                                }
                                page.next = c.LastSequence();
                                page.commits.push_back(std::move(c));
                                return true;
                              }));
  TW_TRY(ctx.Err());
  // The identity of the file read (taken after the scan: what a writer
  // appended meanwhile leaves the offset valid); without it, no resume.
  if (page.resume) {
    Result<std::string> identity = openLogIdentity(fd.get(), log_path);
    if (identity.ok()) {
      page.resume->log_identity = std::move(*identity);
    } else {
      page.resume.reset();
    }
  }
  return page;
}

TW_JSON_DEFINE(DurableReceipt);

}  // namespace tw::session
