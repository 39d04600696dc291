/*
 * Turns image sources into stored attachment references, and references back into bytes or model
 * variants. PrepareBatch runs its sources one after another through PrepareSource and stores
 * nothing; CommitBatch then takes that result, puts new bytes in the store and checks the existing
 * attachments again. ReadVerified leads from a reference to its bytes, both when an existing
 * attachment is prepared again and when PrepareVariant has no usable cached result. Services made
 * by WithPolicy share one cache, which supplies the transform slots as well as the variants.
 */
#include "attachment/service.h"

#include "attachment/drafts.h"
#include "attachment/error.h"
#include "fileutil/dir_handle.h"

namespace tw::attachment {
namespace {

tw::Error StoreUnavailable() {
  return Fail(kCodeUnreadable, "attachment store unavailable");
}

// A store with an empty root counts as absent. CommitBatch and ReadVerified ask this first, while
// PrepareBatch can still take new images without a store.
bool HasStore(const sessioncontent::Store& store) {
  return !store.Root().empty();
}

// Adds the one-based position of the image, and its name unless the error already carries one.
tw::Error Indexed(tw::Error err, int index, std::string_view name) {
  Error e = AsError(err);
  e.index = index;
  if (e.name.empty()) e.name = std::string(name);
  return e.ToError();
}

}  // namespace

tw::Error ServiceUnavailable() {
  return Fail(kCodeUnreadable, "attachment service unavailable");
}

std::shared_ptr<Service> Service::New(sessioncontent::Store store, std::shared_ptr<VariantCache> cache) {
  auto s = std::make_shared<Service>();
  s->store_ = std::move(store);
  s->policy_ = Policy{}.WithDefaults();
  s->cache_ = cache ? std::move(cache) : VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots);
  s->drafts_ = std::make_shared<DraftStore>();
  return s;
}

// Copying the Service copies the pointers to cache and drafts, so both services work on the same
// ones; the policy of this one stays as it was.
std::shared_ptr<Service> Service::WithPolicy(const Policy& policy) const {
  auto s = std::make_shared<Service>(*this);
  s->policy_ = policy.WithDefaults();
  return s;
}

// Expects a policy already completed by WithDefaults, because the size check on an existing
// reference uses max_bytes as given. An existing attachment is read from the store and decoded
// again as if it were new.
Result<PreparedImage> Service::PrepareSource(const Context& ctx, const Policy& policy, const Source& source) const {
  // The slot is taken before the guard below is built, so a failed wait returns without giving
  // back a slot it does not hold.
  TW_TRY(cache_->AcquireSlot(ctx));
  struct SlotRelease {
    VariantCache* cache;
    ~SlotRelease() { cache->ReleaseSlot(); }
  } release{cache_.get()};
  // The context may have ended during the wait for the slot.
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  if (!source.existing) return source.Read(ctx, policy);
  const AttachmentRef& ref = *source.existing;
  if (ref.content.bytes > policy.max_bytes) return Fail(kCodeSizeLimit);
  TW_ASSIGN_OR_RETURN(std::string data, ReadVerified(ctx, ref));
  Source fresh;
  fresh.bytes = std::move(data);
  fresh.declared_mime = ref.MIME();
  // This name serves messages about the image; the reference keeps its own display name, and that
  // is the one CommitBatch returns.
  fresh.display_name = source.DisplayName();
  TW_ASSIGN_OR_RETURN(PreparedImage image, fresh.Read(ctx, policy));
  // A reference that claims 5 x 3 for a stored 4 x 3 image is refused here.
  if (image.width != ref.width || image.height != ref.height) return Fail(kCodeCorrupt, "is damaged");
  // With the reference set and no bytes, CommitBatch verifies the stored object instead of writing
  // it again.
  image.bytes.clear();
  image.existing = ref;
  return image;
}

Result<PreparedImages> Service::PrepareBatch(const Context& ctx, const std::vector<Source>& sources) const {
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  const Policy policy = policy_.WithDefaults();
  if (static_cast<int64_t>(sources.size()) > policy.max_count) return Fail(kCodeTooMany);
  PreparedImages out;
  BatchError failures;
  int64_t total = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (tw::Error err = ctx.Err()) return CanceledError(err);
    const int index = static_cast<int>(i) + 1;
    auto image = PrepareSource(ctx, policy, sources[i]);
    if (!image.ok()) {
      // A failure seen once the context has ended may come from the cancellation itself, so it
      // ends the batch instead of being blamed on this image.
      if (tw::Error err = ctx.Err()) return CanceledError(err);
      Error e = AsError(image.error());
      e.index = index;
      if (e.name.empty()) e.name = sources[i].DisplayName();
      failures.errors.push_back(std::move(e));
      continue;
    }
    // The total also keeps the bytes of images refused for the batch size. With a limit of 300 and
    // sizes 100, 100, 100, 100, 10, the third reaches 300 and passes, the fourth makes 400 and
    // fails, and the fifth fails at 410. Images that failed to prepare add nothing.
    total += image->existing ? image->existing->content.bytes : static_cast<int64_t>(image->bytes.size());
    if (total > policy.max_batch_bytes) {
      Error e;
      e.code = std::string(kCodeBatchSize);
      e.name = image->display_name;
      e.index = index;
      failures.errors.push_back(std::move(e));
      continue;
    }
    out.items.push_back(std::move(*image));
  }
  // One failure discards the images that did pass, so the caller gets the whole batch or none of
  // it.
  if (!failures.errors.empty()) return failures.ToError();
  return out;
}

// Returns references in the order of the prepared images. It stops at the first failure, and
// objects put in the store before that are not removed.
Result<std::vector<AttachmentRef>> Service::CommitBatch(const Context& ctx, const PreparedImages& prepared) const {
  if (!HasStore(store_)) return StoreUnavailable();
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  std::vector<AttachmentRef> refs;
  refs.reserve(prepared.items.size());
  for (size_t i = 0; i < prepared.items.size(); ++i) {
    if (tw::Error err = ctx.Err()) return CanceledError(err);
    const PreparedImage& image = prepared.items[i];
    const int index = static_cast<int>(i) + 1;
    if (image.existing) {
      // The object may have changed or gone since it was prepared, so it is checked again before
      // its reference is handed out.
      if (tw::Error err = store_.Verify(ctx, image.existing->content)) {
        return Indexed(Fail(kCodeCorrupt, "is damaged", false, err), index, image.display_name);
      }
      refs.push_back(*image.existing);
      continue;
    }
    auto ref = store_.PutBytes(ctx, image.bytes, sessioncontent::Metadata{image.mime, image.display_name});
    if (!ref.ok()) {
      return Indexed(Fail(kCodeUnreadable, "could not persist the image", true, ref.error()), index,
                     image.display_name);
    }
    refs.push_back(AttachmentRef{1, *ref, image.width, image.height, image.display_name});
  }
  return refs;
}

Result<std::string> Service::ReadVerified(const Context& ctx, const AttachmentRef& ref) const {
  if (!HasStore(store_)) return StoreUnavailable();
  TW_TRY(ref.Validate());
  auto unreadable = [&](tw::Error cause) {
    Error e;
    e.code = std::string(kCodeUnreadable);
    e.message = "could not be read";
    e.name = ref.display_name;
    e.cause = std::move(cause);
    return e.ToError();
  };
  auto fd = store_.Open(ctx, ref.content);
  if (!fd.ok()) return unreadable(fd.error());
  // The limit is one byte above the recorded size, so a file that grew cannot pass the size check
  // below as a prefix of the right length.
  auto data = fileutil::ReadOpenedFileLimited(fd->get(), store_.ObjectPath(ref.Digest()),
                                              static_cast<size_t>(ref.content.bytes) + 1);
  if (!data.ok()) return unreadable(data.error());
  if (static_cast<int64_t>(data->size()) != ref.content.bytes) {
    Error e;
    e.code = std::string(kCodeCorrupt);
    e.message = "is damaged";
    e.name = ref.display_name;
    return e.ToError();
  }
  return std::move(*data);
}

std::vector<ImageInput> Service::InputsFromRefs(const std::vector<AttachmentRef>& refs) const {
  std::vector<ImageInput> out;
  out.reserve(refs.size());
  for (const AttachmentRef& ref : refs) out.push_back(ImageInput{std::string(kKindAttachment), ref, "", ""});
  return out;
}

Result<Variant> Service::PrepareVariant(const Context& ctx, int policy, const AttachmentRef& ref) const {
  if (!cache_) return Fail(kCodeUnreadable, "attachment variant cache unavailable");
  TW_ASSIGN_OR_RETURN(VariantKey key, VariantCacheKeyFromRef(policy, ref));
  Result<sessioncontent::ObjectWitness> probed = store_.Probe(ctx, ref.content);
  if (!probed.ok()) {
    // As an attachment failure of this image (the store's error stays its
    // cause), so that a request can say which of its images is gone.
    if (AsAttachmentError(probed.error()) != nullptr) return probed.error();
    Error e;
    e.code = std::string(Is(probed.error(), kErrNotExist) ? kCodeMissing : kCodeUnreadable);
    e.name = ref.display_name;
    e.cause = probed.error();
    return e.ToError();
  }
  const sessioncontent::ObjectWitness witness = *probed;
  if (auto hit = cache_->GetWithWitness(key)) {
    // A cached variant counts only if the stored object still gives the witness recorded with it
    // and the variant itself verifies against the key. An entry that fails either test is removed
    // before a new one is made.
    if (hit->second.Same(witness) && !VerifyVariant(key, hit->first)) return std::move(hit->first);
    cache_->Remove(key);
  }
  // The work owns a copy of the service, so it does not depend on this object still existing when
  // it runs.
  auto self = std::make_shared<Service>(*this);
  return cache_->ShareWithWitness(ctx, witness, key, [self, policy, ref, key](const Context& tctx) -> Result<Variant> {
    TW_ASSIGN_OR_RETURN(std::string data, self->ReadVerified(tctx, ref));
    // The key is computed again from the bytes just read; if it differs from the one derived from
    // the reference, the result would be filed under a key that does not describe it.
    TW_ASSIGN_OR_RETURN(VariantKey read_key, VariantCacheKey(data, policy, ref));
    if (!(read_key == key)) {
      Error e;
      e.code = std::string(kCodeChanged);
      e.message = "attachment metadata changed during validation";
      e.name = ref.display_name;
      return e.ToError();
    }
    return EncodeVariant(tctx, data, policy, ref);
  });
}

}  // namespace tw::attachment
