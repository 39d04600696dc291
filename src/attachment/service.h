#pragma once

// The attachment service: images from bytes, files, data URLs or earlier
// attachments become verified attachment references in a session's content
// store, in two steps so that a whole submission is checked before anything
// is written: PrepareBatch reads and verifies every source against the
// policy and reports every failing image at once; CommitBatch stores the
// prepared images. ReadVerified reads a stored attachment back after
// checking it against its reference; PrepareVariant gives the model variant
// of a stored attachment through the shared variant cache.
//
// A Service never changes after it is made and may be used from any number
// of threads. Preparing one source holds a transform slot of the variant
// cache, so across the process at most two images are read and decoded at
// once. Failures are attachment::Error (one image) or BatchError values.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment/image.h"
#include "attachment/types.h"
#include "attachment/variant.h"
#include "base/context.h"
#include "base/result.h"
#include "sessioncontent/store.h"

namespace tw::attachment {

class DraftStore;

// Where one image comes from: exactly one of bytes, path and data_url, or an
// existing reference.
struct Source {
  std::string display_name;
  std::string declared_mime;
  std::string bytes;
  std::string path;            // absolute, or relative to workspace_root
  std::string workspace_root;  // resolves and confines path
  // When not empty, a folder relative to workspace_root that the file must lie
  // in; every lookup then goes through a handle of the root that no lookup
  // can leave.
  std::string confine;
  std::string data_url;  // "data:<type>;base64,<payload>"
  std::optional<AttachmentRef> existing;

  // The source without the batch rules.
  Result<struct PreparedImage> Read(const Context& ctx, const Policy& policy) const;
  // The normalised display name, else that of the path's last element, else "image".
  std::string DisplayName() const;
};

struct PreparedImage {
  std::string display_name;
  std::string mime;
  int width = 0;
  int height = 0;
  std::string bytes;                      // the verified bytes; empty with `existing`
  std::optional<AttachmentRef> existing;  // the image is already stored
};

struct PreparedImages {
  std::vector<PreparedImage> items;
};

class Service {
 public:
  // A service over `store` with the default policy, the given cache (a new
  // one of 512 MiB and 2 slots when null) and a new empty draft store.
  static std::shared_ptr<Service> New(sessioncontent::Store store, std::shared_ptr<VariantCache> cache = nullptr);
  // A service sharing store, cache and drafts, with `policy` completed.
  std::shared_ptr<Service> WithPolicy(const Policy& policy) const;

  const sessioncontent::Store& Store() const { return store_; }
  const std::shared_ptr<DraftStore>& Drafts() const { return drafts_; }
  const std::shared_ptr<VariantCache>& Cache() const { return cache_; }
  const Policy& policy() const { return policy_; }

  Result<PreparedImages> PrepareBatch(const Context& ctx, const std::vector<Source>& sources) const;
  Result<std::vector<AttachmentRef>> CommitBatch(const Context& ctx, const PreparedImages& prepared) const;
  Result<std::string> ReadVerified(const Context& ctx, const AttachmentRef& ref) const;
  std::vector<ImageInput> InputsFromRefs(const std::vector<AttachmentRef>& refs) const;
  // The model variant of a stored attachment; the attachment is read only
  // when no valid cached variant exists.
  Result<Variant> PrepareVariant(const Context& ctx, int policy, const AttachmentRef& ref) const;

 private:
  Result<PreparedImage> PrepareSource(const Context& ctx, const Policy& policy, const Source& source) const;

  sessioncontent::Store store_;
  Policy policy_;
  std::shared_ptr<VariantCache> cache_;
  std::shared_ptr<DraftStore> drafts_;
};

// "attachment service unavailable" ("unreadable"): the failure of an absent service.
tw::Error ServiceUnavailable();

// The safe read of an image file of the workspace attachment folder
// (".tarnwick/attachments", at most 64 MiB).
Result<std::string> ReadWorkspaceImageBytes(std::string_view workspace_root, std::string_view path);

// The safe read of a file: resolved against the root, confined to
// root/confine when confine is set, no symbolic link, a regular file of 1 to
// max_bytes bytes, and the same file with the same size and modification
// time before and after the read ("changed" otherwise). Errors carry no name.
Result<std::string> ReadPathBytes(std::string_view workspace_root, std::string_view path, std::string_view confine,
                                  int64_t max_bytes);

namespace internal {
// Called by ReadPathBytes after the file is opened and checked ("opened") and
// after it is read ("read"), so a test can swap the file at those points.
void SetReadHookForTest(std::function<void(std::string_view stage)> hook);
}  // namespace internal

}  // namespace tw::attachment
