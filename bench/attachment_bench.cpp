// Image attachments on their way to a model: refusing a header that declares
// too many pixels, verifying a 12 MP photograph, making the 1568-pixel
// variant of a 4000 x 3000 JPEG, serving a cached variant, and the variants
// of five cached images of one request with their data URLs. The memory
// benchmark asks for six different variants from six threads at once: at
// most two are decoded at a time, and afterwards the process holds its
// baseline plus the cache (it prints both, the cache's bytes and whether
// the aim is met).
// Aims: header refusal < 1 ms; 12 MP verification < 250 ms; 4000 x 3000
// variant < 400 ms; cache hit < 2 ms; five cached images < 10 ms plus base64;
// six concurrent variants: RSS afterwards within baseline + cache + 4 MiB,
// peak growth within two transforms' peak + 8 MiB.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "attachment/service.h"
#include "attachment/variant.h"
#include "imagecodec/imagecodec.h"

namespace {

using namespace tw;
using namespace tw::attachment;

std::string TempDir() {
  char dir[] = "/tmp/attachment-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

// A photograph-like image: smooth gradients with some texture.
std::string Photo(int w, int h, int seed) {
  imagecodec::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>((x * 255 / w + seed) & 0xff);
      p[1] = static_cast<uint8_t>((y * 255 / h) ^ ((x * y) & 15));
      p[2] = static_cast<uint8_t>(((x + y) / 8 + seed * 7) & 0xff);
      p[3] = 255;
    }
  }
  return *imagecodec::EncodeJPEG(img, 90);
}

uint32_t Crc(std::string_view d) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : d) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

const std::string& Jpeg12MP() {
  static const std::string jpeg = Photo(4000, 3000, 1);
  return jpeg;
}

struct Stored {
  std::shared_ptr<Service> service;
  std::vector<AttachmentRef> refs;
};

// A service over a fresh store holding `n` different 4000 x 3000 JPEGs.
Stored StoreJpegs(int n, std::shared_ptr<VariantCache> cache) {
  Stored s;
  s.service = Service::New(sessioncontent::Store(TempDir()), std::move(cache));
  std::vector<Source> sources;
  for (int i = 0; i < n; ++i) {
    Source src;
    src.bytes = i == 0 ? Jpeg12MP() : Photo(4000, 3000, i + 1);
    sources.push_back(std::move(src));
  }
  auto prepared = s.service->PrepareBatch(Background(), sources);
  s.refs = *s.service->CommitBatch(Background(), *prepared);
  return s;
}

void BM_RefuseHugeHeader(benchmark::State& state) {
  const std::string body = "IHDR" + Be32(10000) + Be32(5001) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string png = std::string("\x89PNG\r\n\x1a\n") + Be32(13) + body + Be32(Crc(body)) +
                          std::string(1 << 20, '\0');  // data that must not be looked at
  for (auto _ : state) {
    auto r = ValidateImage(png, "", Policy{});
    if (r.ok()) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefuseHugeHeader)->Unit(benchmark::kMicrosecond);

void BM_Verify12MPJpeg(benchmark::State& state) {
  const std::string& jpeg = Jpeg12MP();
  for (auto _ : state) {
    auto r = ValidateImage(jpeg, "image/jpeg", Policy{});
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_Verify12MPJpeg)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Variant4000x3000(benchmark::State& state) {
  const std::string& jpeg = Jpeg12MP();
  AttachmentRef ref{1, {}, 4000, 3000, "photo.jpg"};
  ref.content.digest = "d";
  ref.content.bytes = static_cast<int64_t>(jpeg.size());
  ref.content.media_type = "image/jpeg";
  for (auto _ : state) {
    auto v = EncodeVariant(Background(), jpeg, 1, ref);
    if (!v.ok() || v->width != 1568) state.SkipWithError("no variant");
  }
}
BENCHMARK(BM_Variant4000x3000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CachedVariant(benchmark::State& state) {
  Stored s = StoreJpegs(1, VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots));
  (void)s.service->PrepareVariant(Background(), 1, s.refs[0]);
  for (auto _ : state) {
    auto v = s.service->PrepareVariant(Background(), 1, s.refs[0]);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.counters["transforms"] = static_cast<double>(s.service->Cache()->TransformsStarted());
  std::filesystem::remove_all(s.service->Store().Root());
}
BENCHMARK(BM_CachedVariant)->Unit(benchmark::kMicrosecond);

void BM_FiveCachedImagesPerRequest(benchmark::State& state) {
  Stored s = StoreJpegs(5, VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots));
  for (const AttachmentRef& ref : s.refs) (void)s.service->PrepareVariant(Background(), 1, ref);
  const bool with_base64 = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const AttachmentRef& ref : s.refs) {
      auto v = s.service->PrepareVariant(Background(), 1, ref);
      if (!v.ok()) {
        state.SkipWithError(v.error().Message().c_str());
        break;
      }
      bytes = v->bytes.size();
      if (with_base64) benchmark::DoNotOptimize(DataURL(v->mime, v->bytes));
    }
  }
  state.counters["variant_kib"] = static_cast<double>(bytes) / 1024.0;
  std::filesystem::remove_all(s.service->Store().Root());
}
BENCHMARK(BM_FiveCachedImagesPerRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The resident size and its peak since the last ResetPeakRss, in KiB.
int64_t StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}
int64_t RssKiB() {
  return StatusKiB("VmRSS");
}
int64_t PeakRssKiB() {
  return StatusKiB("VmHWM");
}
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double MiB(int64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

// Six different variants from six threads at once. The aims: afterwards the
// process holds its baseline plus the cache's bytes (and the allocator's
// bookkeeping, a few pages an arena and the cached thread stacks, kSlackKiB),
// and while they ran it grew by no more than two transforms at once do,
// measured here as twice the peak of one transform on its own.
void BM_SixConcurrentVariantsMemory(benchmark::State& state) {
  constexpr int64_t kSlackKiB = 4 << 10;
  for (auto _ : state) {
    state.PauseTiming();
    Stored one = StoreJpegs(1, VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots));
    auto cache = VariantCache::New(kProcessVariantCacheBytes, kProcessTransformSlots);
    Stored s = StoreJpegs(6, cache);
    const int64_t one_before = RssKiB();
    ResetPeakRss();
    (void)one.service->PrepareVariant(Background(), 1, one.refs[0]);
    const int64_t one_peak = PeakRssKiB() - one_before;
    const int64_t baseline = RssKiB();
    ResetPeakRss();
    state.ResumeTiming();
    std::vector<std::thread> callers;
    for (const AttachmentRef& ref : s.refs) {
      callers.emplace_back([&s, ref] { (void)s.service->PrepareVariant(Background(), 1, ref); });
    }
    for (std::thread& t : callers) t.join();
    state.PauseTiming();
    const int64_t after = RssKiB();
    const int64_t peak = PeakRssKiB() - baseline;
    const int64_t cache_kib = cache->Used() / 1024;
    const bool held_met = after - baseline <= cache_kib + kSlackKiB;
    const bool peak_met = peak <= 2 * one_peak + 2 * kSlackKiB;
    state.counters["baseline_mib"] = MiB(baseline);
    state.counters["after_mib"] = MiB(after);
    state.counters["cache_mib"] = MiB(cache_kib);
    state.counters["held_mib"] = MiB(after - baseline - cache_kib);
    state.counters["peak_growth_mib"] = MiB(peak);
    state.counters["one_transform_peak_mib"] = MiB(one_peak);
    state.counters["aim_met"] = held_met && peak_met ? 1 : 0;
    char label[200];
    std::snprintf(label, sizeof label,
                  "baseline %.1f MiB, after %.1f MiB, cache %.2f MiB, peak +%.1f MiB (one transform +%.1f): %s",
                  MiB(baseline), MiB(after), MiB(cache_kib), MiB(peak), MiB(one_peak),
                  held_met && peak_met ? "aim met"
                  : held_met           ? "aim missed (more than two transforms' memory at once)"
                                       : "aim missed (memory held beyond the cache)");
    state.SetLabel(label);
    std::filesystem::remove_all(s.service->Store().Root());
    std::filesystem::remove_all(one.service->Store().Root());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SixConcurrentVariantsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
