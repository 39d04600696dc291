/*
 * Compresses byte strings into single Zstandard frames and decodes them under fixed limits. Each
 * class owns one library context, configured once in New() and reused by its later calls.
 * Decompress runs DecodeFrame and, if only the checksum failed and the caller asked, runs it again
 * with the check off. The compressor's window and the decompressor's window limit must stay in
 * step.
 */
#include "session/zstd_codec.h"

#include "base/mapped_memory.h"

// For ZSTD_d_forceIgnoreChecksum, a parameter of the shared library that
// zstd.h still lists among its advanced ones.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace tw::session {
namespace {

constexpr size_t kMaxDecoded = 8u << 20;

Error ZstdError(size_t code) {
  return Error::New(ZSTD_getErrorName(code));
}

}  // namespace

// The context is freed here, so an early return from New() does not leak it; the library accepts
// null.
struct Compressor::State {
  ZSTD_CCtx* cctx = nullptr;
  ~State() { ZSTD_freeCCtx(cctx); }
};

Compressor::Compressor(std::unique_ptr<State> s) : state_(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it. A moved-from object has no state and may only be assigned to or destroyed.
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

Result<Compressor> Compressor::New() {
  auto s = std::make_unique<State>();
  s->cctx = ZSTD_createCCtx_advanced(ZSTD_customMem{MapWorkBlock, UnmapWorkBlock, nullptr});
  if (s->cctx == nullptr) return Error::New("zstd: out of memory");
  // These settings stay with the context for every later frame. A windowLog above 20 would make
  // frames that the decompressor refuses; the stored content size lets DecodeFrame reject a large
  // frame before decoding it.
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 1}, std::pair{ZSTD_c_windowLog, 20},
                              std::pair{ZSTD_c_checksumFlag, 1}, std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    const size_t rc = ZSTD_CCtx_setParameter(s->cctx, param, value);
    if (ZSTD_isError(rc)) return ZstdError(rc);
  }
  return Compressor(std::move(s));
}

Result<std::string> Compressor::Compress(std::string_view data) {
  // Room for the worst case, as data that does not compress grows slightly; the excess is cut off
  // afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(state_->cctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return ZstdError(n);
  out.resize(n);
  return out;
}

struct Decompressor::State {
  ZSTD_DCtx* dctx = nullptr;
  ~State() { ZSTD_freeDCtx(dctx); }
};

Decompressor::Decompressor(std::unique_ptr<State> s) : state_(std::move(s)) {}
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;
Decompressor::~Decompressor() = default;

Result<Decompressor> Decompressor::New() {
  auto s = std::make_unique<State>();
  s->dctx = ZSTD_createDCtx();
  if (s->dctx == nullptr) return Error::New("zstd: out of memory");
  // A window larger than the encoder's 1 MiB is refused rather than allocated.
  const size_t rc = ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, 20);
  if (ZSTD_isError(rc)) return ZstdError(rc);
  return Decompressor(std::move(s));
}

Result<std::string> Decompressor::Decompress(std::string_view data, size_t max_out, Error* checksum_mismatch) {
  // Set only for errors from the library's decoding. It stays 0 for this class's own errors, such
  // as a truncated frame, so those never start the second pass.
  size_t code = 0;
  auto out = DecodeFrame(data, max_out, &code);
  if (out.ok() || checksum_mismatch == nullptr || ZSTD_getErrorCode(code) != ZSTD_error_checksum_wrong) {
    return out;
  }
  // The frame decodes but its content checksum differs: decode it once more
  // without the check so that the caller can say what changed.
  ZSTD_DCtx_reset(state_->dctx, ZSTD_reset_session_only);
  // The setting can only change between frames, hence the reset after the failed pass. It outlasts
  // session resets, so it must be put back below.
  size_t rc = ZSTD_DCtx_setParameter(state_->dctx, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
  if (ZSTD_isError(rc)) return out;
  auto unchecked = DecodeFrame(data, max_out, &code);
  ZSTD_DCtx_reset(state_->dctx, ZSTD_reset_session_only);
  rc = ZSTD_DCtx_setParameter(state_->dctx, ZSTD_d_forceIgnoreChecksum, ZSTD_d_validateChecksum);
  // Fails even though content may have been decoded, since the check could not be turned on again
  // for later frames.
  if (ZSTD_isError(rc)) return ZstdError(rc);
  // The caller gets the checksum error of the first pass, not that of the second.
  if (!unchecked.ok()) return out;
  *checksum_mismatch = out.error();
  return unchecked;
}

Result<std::string> Decompressor::DecodeFrame(std::string_view data, size_t max_out, size_t* code) {
  max_out = std::min(max_out, kMaxDecoded);
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Error::New("zstd: not a valid frame");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out) {
    return Error::New("zstd: frame content larger than allowed");
  }
  // Clears what a failed decode left behind but keeps the window limit and the checksum setting.
  ZSTD_DCtx_reset(state_->dctx, ZSTD_reset_session_only);
  // The spare byte exposes a frame that is too long. With max_out 4, content of 4 bytes ends at
  // position 4 and passes, while longer content reaches 5 and is refused. The cap above keeps the
  // addition from overflowing.
  std::string out(max_out + 1, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (true) {
    const size_t rc = ZSTD_decompressStream(state_->dctx, &ob, &in);
    if (ZSTD_isError(rc)) {
      *code = rc;
      return ZstdError(rc);
    }
    if (ob.pos > max_out) return Error::New("zstd: frame content larger than allowed");
    if (rc == 0) {
      // A return of 0 ends one frame, so a second frame behind it also counts as trailing bytes.
      if (in.pos != in.size) return Error::New("zstd: trailing bytes after frame");
      break;
    }
    // The decoder wants more input and none is left.
    if (in.pos == in.size && ob.pos < ob.size) return Error::New("zstd: truncated frame");
  }
  out.resize(ob.pos);
  return out;
}

}  // namespace tw::session
