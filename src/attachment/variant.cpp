/*
 * Scales and re-encodes images and lets callers share the outcome. Prepare derives a key, tries
 * the cache and otherwise enters ShareWithWitness, which joins a running transform or starts a
 * thread that takes a slot, runs EncodeVariant and reports through Finish. Finish stores the
 * variant and wakes the waiters; each then passes through Leave, where the last one cancels the
 * transform's context. The lock mu_ guards the cache list, both maps and the waiter counts, and is
 * not held while an image is transformed.
 */
#include "attachment/variant.h"

#include <thread>

#include "attachment/error.h"
#include "base/crypto.h"
#include "base/process_threads.h"
#include "imagecodec/imagecodec.h"

namespace tw::attachment {
namespace {

tw::Error NamedFail(std::string_view code, std::string_view message, std::string_view name, tw::Error cause = {}) {
  Error e;
  e.code = std::string(code);
  e.message = std::string(message);
  e.name = std::string(name);
  e.cause = std::move(cause);
  return e.ToError();
}

// Both accepted policies lead to the same cache entry, since KeyFor and EncodeVariant write
// version 1 for either.
tw::Error CheckPolicy(int policy, const AttachmentRef& ref) {
  if (policy == 0 || policy == 1) return tw::Error();
  return NamedFail(kCodeUnsupportedFormat, "unsupported image transform policy", ref.display_name);
}

// An 800x600 image gets 800, 600, "original" and quality 0; a 3000x2000 JPEG gets 1568, 1045,
// "jpeg" and 85. Version and size must agree with what EncodeVariant stores in the Variant, or
// VerifyVariant would reject the cached copy.
VariantKey KeyFor(const AttachmentRef& ref, int w, int h) {
  auto [tw_, th] = ScaledDims(w, h, kVariantMaxSide);
  VariantKey key{ref.content.digest, 1, tw_, th, "", 0};
  if (tw_ == w && th == h) {
    key.format = "original";
  } else if (ref.content.media_type == "image/jpeg") {
    key.format = "jpeg";
    key.quality = kVariantJPEGQuality;
  } else {
    key.format = "png";
  }
  return key;
}

Variant Copy(const Variant& v) {
  return v;
}

}  // namespace

// The longer side becomes the limit and the other follows by integer division: 3000x2000 with
// limit 1568 gives 2000 * 1568 / 3000 = 1045 for the height. A 4000x1 strip would get height 0,
// which is raised to 1. A limit below 1 turns scaling off.
std::pair<int, int> ScaledDims(int w, int h, int limit) {
  if (w < 1 || h < 1 || limit < 1 || (w <= limit && h <= limit)) return {std::max(w, 1), std::max(h, 1)};
  int64_t nw, nh;
  if (h > w) {
    // Needs 64 bits: 2000000 * 1568 is 3136000000, more than a 32-bit int holds.
    nw = static_cast<int64_t>(w) * limit / h;
    nh = limit;
  } else {
    nw = limit;
    nh = static_cast<int64_t>(h) * limit / w;
  }
  return {static_cast<int>(std::max<int64_t>(nw, 1)), static_cast<int>(std::max<int64_t>(nh, 1))};
}

Result<VariantKey> VariantCacheKeyFromRef(int policy, const AttachmentRef& ref) {
  TW_TRY(CheckPolicy(policy, ref));
  TW_TRY(ref.Validate());
  return KeyFor(ref, ref.width, ref.height);
}

Result<VariantKey> VariantCacheKey(std::string_view data, int policy, const AttachmentRef& ref) {
  TW_TRY(CheckPolicy(policy, ref));
  auto header = imagecodec::ReadHeader(data);
  if (!header.ok()) return NamedFail(kCodeCorrupt, "is damaged", ref.display_name, header.error());
  return KeyFor(ref, header->width, header->height);
}

Result<Variant> EncodeVariant(const Context& ctx, std::string_view data, int policy, const AttachmentRef& ref) {
  TW_TRY(CheckPolicy(policy, ref));
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  auto header = imagecodec::ReadHeader(data);
  if (!header.ok()) return NamedFail(kCodeCorrupt, "is damaged", ref.display_name, header.error());
  auto [tw_, th] = ScaledDims(header->width, header->height, kVariantMaxSide);
  Variant v;
  v.source_width = header->width;
  v.source_height = header->height;
  v.policy_version = 1;
  if (tw_ == header->width && th == header->height) {
    v.bytes = std::string(data);
    v.mime = ref.content.media_type;
    v.width = header->width;
    v.height = header->height;
    v.digest = Sha256Hex(v.bytes);
    return v;
  }
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  // The pixel count was bounded when the image was stored; the cap here
  // only keeps a forged reference from asking for an unbounded decode.
  auto image = imagecodec::Decode(data, kDefaultMaxImagePixels);
  if (!image.ok()) return NamedFail(kCodeCorrupt, "is damaged", ref.display_name, image.error());
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  auto scaled = imagecodec::Resize(*image, tw_, th);
  if (!scaled.ok())
    return NamedFail(kCodeCorrupt, "could not encode the image variant", ref.display_name, scaled.error());
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  Result<std::string> encoded = std::string();
  // JPEG has no alpha channel, so a picture with one goes to PNG whatever type its reference
  // declares.
  if (ref.content.media_type == "image/jpeg" && !imagecodec::HasAlpha(*image)) {
    encoded = imagecodec::EncodeJPEG(*scaled, kVariantJPEGQuality);
    v.mime = "image/jpeg";
  } else {
    encoded = imagecodec::EncodePNG(*scaled);
    v.mime = "image/png";
  }
  if (!encoded.ok()) {
    return NamedFail(kCodeCorrupt, "could not encode the image variant", ref.display_name, encoded.error());
  }
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  v.bytes = std::move(*encoded);
  v.width = tw_;
  v.height = th;
  v.digest = Sha256Hex(v.bytes);
  return v;
}

// Hashes all the bytes on each call. key.digest comes from the source image and v.digest from the
// variant's bytes, so the two are not compared with each other.
tw::Error VerifyVariant(const VariantKey& key, const Variant& v) {
  if (v.bytes.empty() || v.digest.empty()) return tw::Error::New("empty variant");
  if (Sha256Hex(v.bytes) != v.digest) return tw::Error::New("variant digest mismatch");
  if (key.version != v.policy_version || key.width != v.width || key.height != v.height) {
    return tw::Error::New("variant identity mismatch");
  }
  return tw::Error();
}

// What the transform's thread shares with the callers: its own context and
// the outcome behind a one-shot signal.
struct VariantCache::TransformState {
  Context ctx;
  std::function<void()> cancel;
  Notification done;
  Variant result;  // set before done
  tw::Error err;   // set before done
};

// One transform in flight. Held by `inflight_` and by each waiting caller;
// the last holder joins the thread (unless it is the thread itself, which is
// then at its very end and is joined by the process).
struct VariantCache::Transform {
  std::shared_ptr<TransformState> state;
  sessioncontent::ObjectWitness witness;
  int waiters = 0;  // guarded by the cache's mu_
  std::thread thread;

  // Destroying a joinable std::thread terminates the process, and a thread cannot join itself,
  // hence the two ways out. The destroying thread must not hold mu_, because the joined thread may
  // still need it in Finish.
  ~Transform() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      AdoptProcessThread(std::move(thread));
    } else {
      thread.join();
    }
  }
};

std::shared_ptr<VariantCache> VariantCache::New(int64_t max_bytes, int slots) {
  return std::shared_ptr<VariantCache>(new VariantCache(max_bytes, slots));
}

VariantCache::VariantCache(int64_t max_bytes, int slots)
    : max_bytes_(max_bytes > 0 ? max_bytes : kProcessVariantCacheBytes),
      slots_(slots > 0 ? slots : 1, "attachment.VariantCache.transforms", LockRank::kAttachmentTransformSlots) {}

VariantCache::~VariantCache() = default;

int64_t VariantCache::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int64_t VariantCache::TransformsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

int VariantCache::Waiting(const VariantKey& key) const {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(key);
  return it == inflight_.end() ? 0 : it->second->waiters;
}

// Draws on the same semaphore as the transform threads. A caller that keeps a slot while waiting
// in ShareWithWitness may hold the very slot its transform needs; if all slots are held that way,
// nothing advances until a context ends.
tw::Error VariantCache::AcquireSlot(const Context& ctx) {
  if (tw::Error err = slots_.Acquire(ctx)) return CanceledError(err);
  return tw::Error();
}

void VariantCache::ReleaseSlot() {
  slots_.Release();
}

std::optional<std::pair<Variant, sessioncontent::ObjectWitness>> VariantCache::GetWithWitness(const VariantKey& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // splice relinks the node without moving it, so the iterator kept in entries_ stays valid.
  order_.splice(order_.end(), order_, it->second);
  return std::make_pair(Copy(it->second->result), it->second->witness);
}

void VariantCache::Remove(const VariantKey& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  used_ -= it->second->size;
  order_.erase(it->second);
  entries_.erase(it);
}

// Call with mu_ held. With a budget of 10 and entries of 4 and 5, adding 3 makes 12, evicts the 4
// and ends at 8. A variant larger than the whole budget pushes out everything and then itself, so
// its callers get it but it is not kept.
void VariantCache::PutLocked(const VariantKey& key, const Variant& v, const sessioncontent::ObjectWitness& witness) {
  if (entries_.count(key) != 0) return;
  const int64_t size = static_cast<int64_t>(v.bytes.size());
  order_.push_back(Entry{key, size, v, witness});
  entries_[key] = std::prev(order_.end());
  used_ += size;
  while (used_ > max_bytes_ && !order_.empty()) {
    used_ -= order_.front().size;
    entries_.erase(order_.front().key);
    order_.pop_front();
  }
}

// Runs on the transform's thread. Storing, waking and clearing inflight_ happen under one lock, so
// no newcomer can slip in between and start the same work again.
void VariantCache::Finish(const VariantKey& key, const std::shared_ptr<TransformState>& state,
                          Result<Variant> outcome) {
  std::shared_ptr<Transform> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(key);
    // False when Leave gave the transform up or one with another witness took over the key. The
    // outcome is then not cached, and a newer entry under the key is left alone.
    const bool current = it != inflight_.end() && it->second->state == state;
    // PutLocked copies the variant, so it has to come before the move below.
    if (outcome.ok() && current && it->second->waiters > 0) PutLocked(key, *outcome, it->second->witness);
    if (outcome.ok()) {
      state->result = std::move(*outcome);
    } else {
      state->err = outcome.error();
    }
    // Waiters read result and err without the lock, so both must be final before this signal.
    state->done.Notify();
    if (current) {
      // While callers wait, each holds the transform and the last of them
      // joins this thread; only a transform nobody waits for is let go of
      // here, after the lock, by this thread itself (which then detaches).
      if (it->second->waiters == 0) dropped = std::move(it->second);
      inflight_.erase(it);
    }
  }
}

void VariantCache::Leave(const VariantKey& key, const std::shared_ptr<Transform>& t) {
  std::shared_ptr<Transform> dropped;
  std::lock_guard lock(mu_);
  if (--t->waiters > 0) return;
  auto it = inflight_.find(key);
  // Finish may have removed the entry already, or the key may belong to another transform by now,
  // so the pointer is compared and not just the key.
  if (it != inflight_.end() && it->second == t) {
    dropped = std::move(it->second);
    inflight_.erase(it);
  }
  // Stops an unfinished transform nobody waits for; `dropped` goes after
  // the lock (declared before it).
  t->state->cancel();
}

// Waits under the caller's own context. The last holder of the transform joins its thread on
// return, so a caller that gives up last still waits until fn has reacted to the cancellation.
Result<Variant> VariantCache::ShareWithWitness(const Context& ctx, const sessioncontent::ObjectWitness& witness,
                                               const VariantKey& key, TransformFn fn) {
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  std::shared_ptr<Transform> t;
  std::shared_ptr<Transform> stale;
  {
    std::lock_guard lock(mu_);
    auto hit = entries_.find(key);
    if (hit != entries_.end()) {
      order_.splice(order_.end(), order_, hit->second);
      return Copy(hit->second->result);
    }
    auto it = inflight_.find(key);
    // Two valid but different witnesses mean that the running transform works on other content, so
    // it is replaced. If either is not valid there is nothing to compare, and the caller joins the
    // running one.
    if (it != inflight_.end() && witness.Valid() && it->second->witness.Valid() && !witness.Same(it->second->witness)) {
      stale = std::move(it->second);
      inflight_.erase(it);
      stale->state->cancel();
      it = inflight_.end();
    }
    if (it == inflight_.end()) {
      t = std::make_shared<Transform>();
      t->state = std::make_shared<TransformState>();
      auto [tctx, cancel] = WithCancel(Background());
      t->state->ctx = tctx;
      t->state->cancel = cancel;
      t->witness = witness;
      inflight_[key] = t;
      ++started_;
      std::shared_ptr<VariantCache> self = shared_from_this();
      // The thread captures the state and not the Transform, which owns the thread; otherwise the
      // thread would keep its own owner alive.
      std::shared_ptr<TransformState> state = t->state;
      t->thread = std::thread([self, state, key, fn = std::move(fn)]() {
        Result<Variant> outcome = Variant();
        if (tw::Error err = self->slots_.Acquire(state->ctx)) {
          outcome = CanceledError(err);
        } else if (tw::Error done = state->ctx.Err()) {
          self->slots_.Release();
          outcome = CanceledError(done);
        } else {
          outcome = fn(state->ctx);
          // The picture is freed; what the transform left in the free
          // lists of the allocator goes back too, so that the process
          // returns to its baseline plus the cache.
          imagecodec::ReleaseFreedMemory();
          self->slots_.Release();
          if (outcome.ok()) {
            // A result that arrives after the cancellation counts as canceled, which keeps Finish
            // from caching it.
            if (tw::Error err = state->ctx.Err()) outcome = CanceledError(err);
          }
        }
        self->Finish(key, state, std::move(outcome));
      });
    } else {
      t = it->second;
    }
    // Counted under the same lock that published the transform, so even a very fast thread finds
    // at least one waiter in Finish.
    ++t->waiters;
  }
  // The stale transform is joined here, outside the lock, unless its waiters
  // still hold it.
  stale.reset();
  tw::Error waited = t->state->done.Wait(ctx);
  Result<Variant> out = Variant();
  // The caller's own cancellation wins even over a finished result. The state is not read here, as
  // the thread may still be writing it.
  if (waited || ctx.Err()) {
    out = CanceledError(waited ? waited : ctx.Err());
  } else if (t->state->err) {
    out = t->state->err;
  } else {
    out = Copy(t->state->result);
  }
  Leave(key, t);
  return out;
}

Result<Variant> VariantCache::Prepare(const Context& ctx, std::string_view data, int policy, const AttachmentRef& ref) {
  TW_TRY(CheckPolicy(policy, ref));
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  TW_ASSIGN_OR_RETURN(VariantKey key, VariantCacheKey(data, policy, ref));
  if (auto hit = GetWithWitness(key)) {
    // An empty error means the copy is whole. A failing one must be removed first, or
    // ShareWithWitness would find that same entry and return it.
    if (!VerifyVariant(key, hit->first)) return std::move(hit->first);
    Remove(key);
  }
  // The transform runs on another thread and can outlive this call while others wait for it, so it
  // owns its bytes instead of using the caller's view.
  std::string bytes(data);
  return ShareWithWitness(
      ctx, sessioncontent::ObjectWitness{}, key,
      [bytes = std::move(bytes), policy, ref](const Context& tctx) { return EncodeVariant(tctx, bytes, policy, ref); });
}

std::shared_ptr<VariantCache> ProcessVariantCache() {
  static const std::shared_ptr<VariantCache> cache =
      VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots);
  return cache;
}

}  // namespace tw::attachment
