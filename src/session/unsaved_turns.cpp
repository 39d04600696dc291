/*
 * Keeps one marker file per unsaved turn and matches the markers against a session's projection.
 * Marking and forgetting build the file name through markPath, which refuses ids that plainTurnID
 * rejects; listing applies the same test to the names it finds. ReconcileUnsavedTurns lists the
 * marks, drops those of completed turns and numbers the rest. No state is kept in memory: the
 * directory is the only record.
 */
#include "session/unsaved_turns.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "session/projection.h"

namespace tw::session {

namespace {

// Without '/' and '.', an id can neither leave the directory nor name a parent. The limit of 200
// keeps the file name short: 13 bytes of prefix and 200 of id make 213, under the usual 255.
bool plainTurnID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
  });
}

Result<std::string> markPath(const std::string& session_dir, std::string_view turn_id) {
  if (!plainTurnID(turn_id)) return Errorf("session: unsaved turn mark: turn id %q is not a plain name", turn_id);
  return JoinPath(session_dir, std::string(kUnsavedTurnPrefix) + std::string(turn_id));
}

}  // namespace

Error MarkUnsavedTurn(const std::string& session_dir, std::string_view turn_id) {
  TW_ASSIGN_OR_RETURN(std::string path, markPath(session_dir, turn_id));
  // Without O_EXCL an existing mark opens as well, so marking twice succeeds. O_NOFOLLOW refuses a
  // symbolic link in the mark's place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("create unsaved turn mark", path, errno);
  ::close(fd);
  // The mark matters only once this process is gone: its directory entry
  // is made durable too.
  const int dir = ::open(session_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Error();
}

Error ForgetUnsavedTurn(const std::string& session_dir, std::string_view turn_id) {
  TW_ASSIGN_OR_RETURN(std::string path, markPath(session_dir, turn_id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove unsaved turn mark", path, errno);
  return Error();
}

std::vector<std::string> UnsavedTurns(const std::string& session_dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(session_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kUnsavedTurnPrefix)) continue;
    const std::string_view id = name.substr(kUnsavedTurnPrefix.size());
    if (plainTurnID(id)) out.emplace_back(id);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<UnsavedTurn> ReconcileUnsavedTurns(const std::string& session_dir, const Projection& p) {
  std::vector<UnsavedTurn> out;
  for (const std::string& id : UnsavedTurns(session_dir)) {
    UnsavedTurn u{id, 0};
    bool completed = false;
    int n = 0;
    for (const TurnBoundary& b : p.turns) {
      ++n;
      if (b.turn_id != id) continue;
      // The first boundary with this id decides. If none matches, n ends as the count of logged
      // turns, which the open turn's number builds on.
      u.number = n;
      completed = b.status == kTurnCompleted;
      break;
    }
    // A turn still open in the log comes after every ended one.
    if (u.number == 0 && !p.turn_id.empty() && p.turn_id == id) u.number = n + 1;
    // The result of the removal is ignored: a mark that stays is found completed and skipped again
    // on the next call.
    if (completed) {
      (void)ForgetUnsavedTurn(session_dir, id);
      continue;
    }
    out.push_back(std::move(u));
  }
  // The first number after the logged turns and the open one, if there is one. Three logged turns
  // and an open turn, which is number 4, give 3 + 2 = 5; without an open turn it is 4.
  int next = static_cast<int>(p.turns.size()) + (p.turn_id.empty() ? 1 : 2);
  for (UnsavedTurn& u : out) {
    if (u.number == 0) u.number = next++;
  }
  // Until here the list is in id order: "a" numbered 5 may stand before "b" numbered 2.
  std::stable_sort(out.begin(), out.end(),
                   [](const UnsavedTurn& a, const UnsavedTurn& b) { return a.number < b.number; });
  return out;
}

}  // namespace tw::session
