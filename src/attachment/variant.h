#pragma once

// Image variants for model requests: a stored image scaled so that neither
// side exceeds 1568 pixels and re-encoded (JPEG at quality 85 for an opaque
// JPEG, PNG otherwise), or the stored bytes themselves when the image fits.
//
// One VariantCache per process keeps finished variants under a byte budget
// (least recently used evicted first) and runs at most `slots` transforms at
// a time; callers that ask for the same variant at once share one transform,
// which runs on a thread of its own under a context of its own, so one
// caller giving up does not stop the work others wait for. A cached variant
// is tied to a witness of the stored object and never served for content
// that changed since. The slots are also taken by batch preparation (one per
// image read and decoded), so at most `slots` images are decoded at once.
//
// Every Variant handed out is a private copy. Thread-safe.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "attachment/types.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "sessioncontent/store.h"

namespace tw::attachment {

inline constexpr int kVariantMaxSide = 1568;
inline constexpr int kVariantJPEGQuality = 85;
inline constexpr int64_t kProcessVariantCacheBytes = 512LL << 20;
inline constexpr int kProcessTransformSlots = 2;

struct Variant {
  std::string bytes;
  std::string mime;  // "image/jpeg" or "image/png", or the declared type of kept bytes
  int width = 0;
  int height = 0;
  int source_width = 0;
  int source_height = 0;
  int policy_version = 0;
  std::string digest;  // SHA-256 of bytes, lowercase hexadecimal
};

// The identity of a variant.
struct VariantKey {
  std::string digest;
  int version = 0;
  int width = 0;
  int height = 0;
  std::string format;  // "original", "jpeg" or "png"
  int quality = 0;

  auto Tie() const { return std::tie(digest, version, width, height, format, quality); }
  bool operator<(const VariantKey& o) const { return Tie() < o.Tie(); }
  bool operator==(const VariantKey& o) const { return Tie() == o.Tie(); }
};

// The size that fits `limit` on both sides, keeping the aspect ratio
// (truncating, each side at least 1); a fitting size is kept.
std::pair<int, int> ScaledDims(int w, int h, int limit);
// The key of a reference's variant from its stored size and media type.
// Policy 0 counts as 1; any other fails "unsupported image transform policy".
Result<VariantKey> VariantCacheKeyFromRef(int policy, const AttachmentRef& ref);
// The same from the pixel size in the header of the bytes.
Result<VariantKey> VariantCacheKey(std::string_view data, int policy, const AttachmentRef& ref);
// The transform itself: the stored bytes when the image fits, else decoded,
// scaled and encoded. The context is tested between the steps.
Result<Variant> EncodeVariant(const Context& ctx, std::string_view data, int policy, const AttachmentRef& ref);
// Empty when a cached variant is whole and belongs to the key.
tw::Error VerifyVariant(const VariantKey& key, const Variant& v);

class VariantCache : public std::enable_shared_from_this<VariantCache> {
 public:
  // A cache with a budget of max_bytes and `slots` transform slots (at least 1).
  static std::shared_ptr<VariantCache> New(int64_t max_bytes, int slots);
  ~VariantCache();
  VariantCache(const VariantCache&) = delete;
  VariantCache& operator=(const VariantCache&) = delete;

  // The variant of image bytes already in memory; `ref` gives the digest,
  // the declared media type and the name for errors.
  Result<Variant> Prepare(const Context& ctx, std::string_view data, int policy, const AttachmentRef& ref);
  // The bytes held by cached variants.
  int64_t Used() const;

  // A cached variant and its witness, moved to the most recent end.
  std::optional<std::pair<Variant, sessioncontent::ObjectWitness>> GetWithWitness(const VariantKey& key);
  void Remove(const VariantKey& key);
  using TransformFn = std::function<Result<Variant>(const Context&)>;
  // The variant of the key from the cache, or from a transform shared with
  // other callers of the same key (one with a different witness replaces it).
  Result<Variant> ShareWithWitness(const Context& ctx, const sessioncontent::ObjectWitness& witness,
                                   const VariantKey& key, TransformFn fn);

  // One transform slot, waited for until the context ends (the cancellation
  // error then); give it back with ReleaseSlot.
  tw::Error AcquireSlot(const Context& ctx);
  void ReleaseSlot();

  // The number of transforms started so far, and the callers waiting for the
  // transform of a key (for tests and benchmarks).
  int64_t TransformsStarted() const;
  int Waiting(const VariantKey& key) const;

 private:
  VariantCache(int64_t max_bytes, int slots);
  struct Transform;
  struct TransformState;
  struct Entry {
    VariantKey key;
    int64_t size = 0;
    Variant result;
    sessioncontent::ObjectWitness witness;
  };
  void PutLocked(const VariantKey& key, const Variant& v, const sessioncontent::ObjectWitness& witness);
  void Finish(const VariantKey& key, const std::shared_ptr<TransformState>& state, Result<Variant> outcome);
  void Leave(const VariantKey& key, const std::shared_ptr<Transform>& t);

  mutable Mutex mu_{"attachment.VariantCache.mu", LockRank::kAttachmentVariantCache};
  const int64_t max_bytes_;
  int64_t used_ = 0;                                           // guarded by mu_
  std::list<Entry> order_;                                     // guarded by mu_; least recent first
  std::map<VariantKey, std::list<Entry>::iterator> entries_;   // guarded by mu_
  std::map<VariantKey, std::shared_ptr<Transform>> inflight_;  // guarded by mu_
  int64_t started_ = 0;                                        // guarded by mu_
  Semaphore slots_;
};

// The one cache of the process (512 MiB, 2 transform slots).
std::shared_ptr<VariantCache> ProcessVariantCache();

}  // namespace tw::attachment
