#pragma once

// Export bundles: a session directory copied without its lock files and
// offset index, with a content store ".content-v1" of every object its log
// and inbox refer to, and "contentRoot": ".content-v1" in its manifest.
// Links and non-regular files are refused; every object is read back
// verified and stored again.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "session/manifest.h"

namespace tw::session {

// What an import may change: the id, and a new header from cwd, parent and
// origin (the kind is accepted and not written).
struct ImportSettings {
  std::string session_id;
  std::string cwd;
  std::string parent_session_id;
  SessionOrigin origin;
  SessionKind kind;
};

Error exportDirectory(const Context& ctx, std::string_view source, std::string_view destination);
Error copyExportContentClosure(const Context& ctx, const std::string& source_dir, const std::string& bundle_dir,
                               const Manifest& m);
// Creates dst exclusively with perm and copies src into it (flushed).
Error copySessionFile(const Context& ctx, const std::string& src, const std::string& dst, mode_t perm);

}  // namespace tw::session
