/*
 * Gives an export a stable view of an inbox: one call takes the transaction lock and hands back
 * its release, the other reads the manifest, any journal and each queued body, and gathers the
 * content references. FrozenContentRefs takes no lock itself, so a caller that needs an unchanging
 * inbox calls it after FreezeSnapshot and before running the release.
 */
#include "sessioninbox/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attachment/collect_refs.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "identitylock/identitylock.h"
#include "sessioninbox/journal.h"
#include "sessioninbox/records.h"
#include "sessioninbox/store.h"

namespace tw::sessioninbox {

Result<std::function<void()>> FreezeSnapshot(const Context& ctx, std::string_view inbox_dir) {
  const std::string dir(inbox_dir);
  struct stat st;
  // lstat looks at the link itself, so a link to a real directory fails the directory check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::function<void()>([] {});
    return ErrnoError("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("sessioninbox: snapshot source is not a directory");
  TW_ASSIGN_OR_RETURN(identitylock::Release release, identitylock::AcquireMode(ctx, JoinPath(dir, "transaction.lock"),
                                                                               identitylock::Mode::kExclusive));
  return std::function<void()>(std::move(release));
}

Result<std::vector<sessioncontent::Ref>> FrozenContentRefs(std::string_view inbox_dir) {
  const std::string dir(inbox_dir);
  auto state = readInboxState(dir);
  if (!state.ok()) {
    if (Is(state.error(), kErrNotExist)) return std::vector<sessioncontent::Ref>{};
    return state.error();
  }
  const manifest& m = state->m;
  // The journal's schema is 4, above kSchemaVersion, and needs its own exception; 5 is refused.
  if (m.schema_version > kSchemaVersion && m.schema_version != kJournalSchema) {
    return Error::New("inbox schema is newer and is read-only");
  }
  std::vector<sessioncontent::Ref> out;
  const std::string blobs = JoinPath(dir, "blobs");
  for (const InboxItemMeta& item : m.items) {
    // The checks of the store's body read, with the default item limit. A
    // body the journal of an earlier build carries is taken from there: that
    // build gave it a file only when it folded the journal into a manifest.
    if (Error err = validatePrivateDir(blobs)) return Errorf("sessioninbox: blobs dir: %w", err);
    // Checked before the name serves as a lookup key or becomes part of a path.
    if (!validBlobStem(item.blob_name)) return Error::New("sessioninbox: invalid blob name");
    Result<std::string> body = std::string();
    if (auto carried = state->bodies.find(item.blob_name); carried != state->bodies.end()) {
      body = carried->second;
    } else {
      body = readRegularFile(JoinPath(blobs, item.blob_name + ".json"), static_cast<int64_t>(kItemLimit));
    }
    if (!body.ok()) return Errorf("sessioninbox: read blob: %w", body.error());
    // An item without a checksum is accepted on its body's decoding alone.
    if (!item.checksum.empty() && sha256Hex(*body) != item.checksum) {
      return Error::New("sessioninbox: blob checksum mismatch");
    }
    auto env = json::Unmarshal<PromptEnvelope>(*body);
    if (!env.ok()) return Errorf("sessioninbox: decode blob: %w", env.error());
    // References are collected from the decoded envelope written out again, not from the stored
    // bytes.
    TW_ASSIGN_OR_RETURN(std::string compact, json::Marshal(*env));
    for (auto& ref : attachment::CollectJSONRefs(compact)) out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace tw::sessioninbox
