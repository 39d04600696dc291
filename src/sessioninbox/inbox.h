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

// The schema every commit writes. An earlier build of this program wrote
// schema 4, a manifest with "manifest.journal" beside it (journal.h): such
// an inbox is read once, its journal folded in, and written again as schema
// 3. Any other schema above 3 is newer and makes the inbox read-only.
inline constexpr int kSchemaVersion = 3;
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
// "manifest.json": empty. A schema above 3 other than the journal's (whose
// journal is read with it): "inbox schema is newer and is read-only". A body
// that is missing, too large or fails its checksum fails the whole call.
Result<std::vector<sessioncontent::Ref>> FrozenContentRefs(std::string_view inbox_dir);

}  // namespace tw::sessioninbox
