#pragma once

// The one session service per store root of this process: every command
// that opens, lists, resumes or renames sessions shares it, since the
// service owns the live writers, their idle pool and the store's query
// handle.

#include <memory>
#include <string_view>
#include <vector>

namespace tw::session {
class Service;
}
namespace tw::history {
struct Source;
}

namespace tw::cli {

// The service of the store root of a sessions directory (the sibling
// "sessions-v4" of a directory named "sessions", else "sessions-v4" inside
// it), made at its first use (host "local", file-system store) and kept for
// the life of the process; none for a blank directory or "." and when the
// service cannot be made (a later call tries again). Any thread.
std::shared_ptr<session::Service> cliSessionService(std::string_view sessions_dir);

// The services made from now on list their stores from stats and reads
// alone, without change notifications: for a process that lists a store a
// few times at most (a one-shot run). A watch pays off over many listings,
// and an inotify instance holding watches closes, at the latest at the
// process's exit, only after the kernel's grace period for its marks (up
// to ~15 ms here, in a third of the runs). Call it before the first service.
void ListSessionStoresWithoutWatching();

// The history sources of the command-line program: exactly one, the global
// sessions directory's query under the scope "global" (no query handle
// without a data home).
std::vector<history::Source> cliHistorySources();

}  // namespace tw::cli
