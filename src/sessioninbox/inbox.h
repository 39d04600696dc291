#pragma once

// The parts of a session's inbox that a session export needs: freezing the
// inbox directory against changes, and the content references of the
// queued items while it is frozen.

#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sessioncontent/ref.h"

namespace tw::sessioninbox {

// Schema 4 adds the journal beside the manifest (journal.h); schema 3
// manifests are still read, and rewritten as schema 4 by the first change.
inline constexpr int kSchemaVersion = 4;
inline constexpr int kJournalSchema = 4;
inline constexpr size_t kManifestLimit = 8 * 1024 * 1024;
inline constexpr size_t kItemLimit = 4 * 1024 * 1024;

// Takes "transaction.lock" of the inbox directory exclusively (waiting
// within ctx); the result releases it. A missing directory gives a release
// that does nothing; a symbolic link or non-directory fails with
// "sessioninbox: snapshot source is not a directory".
Result<std::function<void()>> FreezeSnapshot(const Context& ctx, std::string_view inbox_dir);

// The content references of every queued item's prompt, in queue order
// (a reference shared by several items appears once per item). No
// "manifest.json": empty. A schema above 4: "inbox schema is newer and is
// read-only". A body that is missing, too large or fails its checksum fails
// the whole call.
Result<std::vector<sessioncontent::Ref>> FrozenContentRefs(std::string_view inbox_dir);

}  // namespace tw::sessioninbox
