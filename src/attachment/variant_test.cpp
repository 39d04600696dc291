/*
 * Checks how image variants are scaled, encoded, cached and evicted, at two levels. The fixture
 * tests commit real encoded images to a store in a temporary folder and ask a Service for
 * variants, while the cache tests call VariantCache directly, mostly with hand-made transforms.
 * The fixture gives the service the same cache it keeps itself, so a test can read the cache's
 * counters after a service call.
 */
#include "attachment/variant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "attachment/error.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "imagecodec/imagecodec.h"
#include "testing/temp_home.h"

namespace tw::attachment {
namespace {

// The width is cast to size_t before multiplying so that neither the buffer size nor the pixel
// offset is computed in int. The red and green bytes wrap at 256, so column 300 has red 44.
imagecodec::Image Gradient(int w, int h, uint8_t alpha = 255) {
  imagecodec::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 90;
      p[3] = alpha;
    }
  }
  return img;
}

// The digest is computed from the bytes, so the variant is consistent in itself, and n is the
// amount the cache counts against its budget.
Variant Sized(size_t n) {
  Variant v;
  v.bytes = std::string(n, 'v');
  v.digest = Sha256Hex(v.bytes);
  v.policy_version = 1;
  v.width = v.height = 1;
  return v;
}

// Every field but the digest is fixed, so two keys differ exactly when their digest strings do.
VariantKey Key(std::string digest) {
  return VariantKey{std::move(digest), 1, 1, 1, "png", 0};
}

TEST(VariantTest, ScalingRule) {
  struct Case {
    int w, h, ow, oh;
  } cases[] = {{3000, 1000, 1568, 522},
               {1000, 3000, 522, 1568},
               {4000, 4000, 1568, 1568},
               {1, 5000, 1, 1568},
               {1568, 1568, 1568, 1568},
               {20, 10, 20, 10},
               {0, 5, 1, 5},
               {100000, 1, 1568, 1}};
  // The longer side is capped at 1568 and the other follows in proportion, rounded down: 1000 *
  // 1568 / 3000 = 522.67 gives 522. A side never drops below 1, as in 1x5000 and 0x5, and small
  // images are not enlarged.
  for (const Case& c : cases) {
    EXPECT_EQ(ScaledDims(c.w, c.h, kVariantMaxSide), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

class StoredVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = VariantCache::New(64 << 20, 2);
    service_ = Service::New(sessioncontent::Store(dir_.Join("store")), cache_);
  }
  // Runs both steps, prepare then commit, for a batch of one source. It returns a value, so it
  // uses EXPECT, because the ASSERT macros need a function returning void.
  AttachmentRef Commit(const std::string& bytes) {
    Source s;
    s.bytes = bytes;
    s.display_name = "pic";
    auto prepared = service_->PrepareBatch(Background(), {s});
    EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
    auto refs = service_->CommitBatch(Background(), *prepared);
    EXPECT_TRUE(refs.ok());
    return (*refs)[0];
  }

  // Declared first so that it is destroyed last, after the service and the cache.
  tw::testing::TempDir dir_;
  std::shared_ptr<VariantCache> cache_;
  std::shared_ptr<Service> service_;
};

TEST_F(StoredVariantTest, LargeJpegBecomesAScaledJpegAndFittingImagesKeepTheirBytes) {
  const AttachmentRef jpeg = Commit(*imagecodec::EncodeJPEG(Gradient(4000, 3000), 90));
  auto key = VariantCacheKeyFromRef(1, jpeg);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->format, "jpeg");
  EXPECT_EQ(key->quality, 85);
  auto v = service_->PrepareVariant(Background(), 1, jpeg);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->mime, "image/jpeg");
  EXPECT_EQ(v->width, 1568);
  // 3000 * 1568 / 4000 = 1176 exactly.
  EXPECT_EQ(v->height, 1176);
  EXPECT_EQ(v->source_width, 4000);
  EXPECT_EQ(v->digest, Sha256Hex(v->bytes));
  auto header = imagecodec::ReadHeader(v->bytes);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->format, "jpeg");
  EXPECT_EQ(header->width, 1568);
  // A second request is served from the cache.
  ASSERT_TRUE(service_->PrepareVariant(Background(), 0, jpeg).ok());
  // The count stays at 1 although the second request passed policy 0 instead of 1, so both values
  // lead to the same cached entry.
  EXPECT_EQ(cache_->TransformsStarted(), 1);

  // Exactly 1568 on both sides still counts as fitting, so the bytes come back without
  // re-encoding.
  const std::string png = *imagecodec::EncodePNG(Gradient(1568, 1568));
  const AttachmentRef fits = Commit(png);
  EXPECT_EQ(VariantCacheKeyFromRef(0, fits)->format, "original");
  auto same = service_->PrepareVariant(Background(), 1, fits);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->bytes, png);
  EXPECT_EQ(same->mime, "image/png");

  // An unknown policy is refused even for an image that needs no scaling.
  auto refused = service_->PrepareVariant(Background(), 2, fits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(AsError(refused.error()).code, "unsupported_format");
  EXPECT_EQ(AsError(refused.error()).message, "unsupported image transform policy");
}

TEST_F(StoredVariantTest, StoredSizeThatDisagreesWithTheBytesIsAChange) {
  const AttachmentRef real = Commit(*imagecodec::EncodePNG(Gradient(50, 50)));
  AttachmentRef lying = real;
  // The digest still matches the stored bytes; only the claimed size, 100x100 for a 50x50 image,
  // is wrong.
  lying.width = lying.height = 100;
  auto v = service_->PrepareVariant(Background(), 1, lying);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(AsError(v.error()).code, "changed");
  EXPECT_EQ(AsError(v.error()).message, "attachment metadata changed during validation");
  EXPECT_EQ(cache_->Used(), 0);
}

TEST_F(StoredVariantTest, AReplacedStoredObjectIsTransformedAgain) {
  const AttachmentRef ref = Commit(*imagecodec::EncodePNG(Gradient(2000, 10)));
  ASSERT_TRUE(service_->PrepareVariant(Background(), 1, ref).ok());
  const std::string path = service_->Store().ObjectPath(ref.Digest());
  // ObjectPath includes the temporary folder's path, while the helpers here are given the part
  // after it; the extra 1 skips the slash.
  const std::string bytes = dir_.ReadFile(path.substr(dir_.path().size() + 1));
  std::filesystem::remove(path);
  dir_.WriteFile(path.substr(dir_.path().size() + 1), bytes, 0600);
  ASSERT_TRUE(service_->PrepareVariant(Background(), 1, ref).ok());
  // The content and digest are unchanged, so the second transform shows that a cache hit also
  // depends on the stored file itself.
  EXPECT_EQ(cache_->TransformsStarted(), 2);
}

TEST(VariantCacheTest, JpegWithTransparencyIsEncodedAsPng) {
  auto cache = VariantCache::New(1 << 20, 1);
  // The reference says JPEG while the bytes are a PNG with alpha 128. The key takes its format
  // from the reference, but the result must be PNG to keep the transparency. The height is 20 *
  // 1568 / 2000 = 15.68, cut to 15.
  AttachmentRef ref{1, {}, 2000, 20, "x"};
  ref.content.digest = "d";
  ref.content.bytes = 1;
  ref.content.media_type = "image/jpeg";
  const std::string png = *imagecodec::EncodePNG(Gradient(2000, 20, 128));
  auto key = VariantCacheKey(png, 1, ref);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->format, "jpeg");
  auto v = cache->Prepare(Background(), png, 1, ref);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->mime, "image/png");
  EXPECT_EQ(v->width, 1568);
  EXPECT_EQ(v->height, 15);
}

TEST(VariantCacheTest, ConcurrentCallersShareOneTransformAndGetTheirOwnCopies) {
  auto cache = VariantCache::New(1 << 20, 2);
  Notification release;
  std::atomic<int> runs{0};
  auto fn = [&](const Context&) -> Result<Variant> {
    ++runs;
    release.Wait();
    return Sized(5);
  };
  Result<Variant> a = Variant(), b = Variant();
  // Each thread is seen waiting before the test goes on, and the transform is held until both are.
  // Otherwise the second caller could arrive after the end and merely hit the cache.
  std::thread first([&] { a = cache->ShareWithWitness(Background(), {}, Key("k"), fn); });
  while (cache->Waiting(Key("k")) < 1) std::this_thread::yield();
  std::thread second([&] { b = cache->ShareWithWitness(Background(), {}, Key("k"), fn); });
  while (cache->Waiting(Key("k")) < 2) std::this_thread::yield();
  release.Notify();
  first.join();
  second.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_NE(a->bytes.data(), b->bytes.data());
  EXPECT_EQ(cache->Used(), 5);
}

TEST(VariantCacheTest, ACancelledSoleWaiterCancelsTheTransformAndNothingIsCached) {
  auto cache = VariantCache::New(1 << 20, 2);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> saw_cancel{false};
  auto slow = [&](const Context& tctx) -> Result<Variant> {
    // Cancels the only caller from inside its own transform, then blocks until the cancellation
    // reaches the transform's context.
    cancel();
    tctx.Wait();
    saw_cancel = true;
    return Sized(3);
  };
  auto r = cache->ShareWithWitness(ctx, {}, Key("k"), slow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error()).code, "canceled");
  EXPECT_TRUE(AsError(r.error()).retry);
  EXPECT_TRUE(saw_cancel.load());
  // The transform did return a good variant, yet it must not be stored once its last waiter has
  // gone.
  EXPECT_FALSE(cache->GetWithWitness(Key("k")).has_value());
  auto again =
      cache->ShareWithWitness(Background(), {}, Key("k"), [](const Context&) -> Result<Variant> { return Sized(3); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(cache->TransformsStarted(), 2);
}

TEST(VariantCacheTest, TheBudgetEvictsTheLeastRecentlyUsed) {
  auto put = [](VariantCache& c, std::string k, size_t n) {
    return c.ShareWithWitness(Background(), {}, Key(k), [n](const Context&) -> Result<Variant> { return Sized(n); });
  };
  auto tiny = VariantCache::New(10, 1);
  // A variant larger than the whole budget is still returned to the caller, just not kept.
  ASSERT_TRUE(put(*tiny, "big", 11).ok());
  EXPECT_EQ(tiny->Used(), 0);
  ASSERT_TRUE(put(*tiny, "a", 6).ok());
  ASSERT_TRUE(put(*tiny, "b", 6).ok());
  EXPECT_FALSE(tiny->GetWithWitness(Key("a")).has_value());
  EXPECT_TRUE(tiny->GetWithWitness(Key("b")).has_value());

  auto cache = VariantCache::New(12, 1);
  ASSERT_TRUE(put(*cache, "a", 6).ok());
  ASSERT_TRUE(put(*cache, "b", 6).ok());
  // This lookup makes "a" the most recently used, so adding "c" (18 bytes against 12) evicts "b".
  // The remaining 12 bytes fill the budget exactly, which is allowed.
  EXPECT_TRUE(cache->GetWithWitness(Key("a")).has_value());
  ASSERT_TRUE(put(*cache, "c", 6).ok());
  EXPECT_TRUE(cache->GetWithWitness(Key("a")).has_value());
  EXPECT_FALSE(cache->GetWithWitness(Key("b")).has_value());
  EXPECT_EQ(cache->Used(), 12);
  // An error converts to true when it is set, so false means the variant passed, even though the
  // key's digest "a" is not the variant's.
  EXPECT_FALSE(VerifyVariant(Key("a"), Sized(2)));
  Variant broken = Sized(2);
  broken.bytes[0] = 'x';
  EXPECT_EQ(VerifyVariant(Key("a"), broken).Message(), "variant digest mismatch");
}

}  // namespace
}  // namespace tw::attachment
