#pragma once

// The walk and the content hash by which a skill store's roots are watched:
// the scope and hash functions it gives the skill-watch service, and the
// directories its own watcher adds.

#include <string>
#include <utility>
#include <vector>

#include "skill/skillwatch/service.h"

namespace tw {
class Context;
}

namespace tw::skill {

// The directories to watch for `root` down to `depth`, leaving out what
// discovery skips; a missing root gives its nearest existing ancestor
// alone. False only when ctx ended.
std::pair<std::vector<std::string>, bool> watchScopeDirectories(const Context& ctx, const std::string& root, int depth);
// The same walk leaving out nothing: what the store's own watcher adds.
std::pair<std::vector<std::string>, bool> watchDirectoriesContext(const Context& ctx, const std::string& root,
                                                                  int depth);
// A digest of the names, sizes, modification times and modes of the
// entries of every scope directory (file contents are not read).
skillwatch::HashResult rootWatchHash(const Context& ctx, const std::string& root, int depth);

}  // namespace tw::skill
