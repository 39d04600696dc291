#include "session/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "session/errors.h"
#include "session/parallel_for.h"
#include "session/payload_content.h"
#include "session/zstd_codec.h"

namespace tw::session {
namespace {

constexpr int64_t kZeroFillBlock = 4096;

// Bytes stored Base64 (standard, padded) in a JSON string. A record being
// written refers to the bytes of the event it is made from (`view`) instead
// of copying them; one read back holds its own (`bytes`).
struct Base64Bytes {
  std::string bytes;
  std::string_view view;
  std::string_view written() const { return view.empty() ? std::string_view(bytes) : view; }
};
void WriteJson(json::Writer& w, const Base64Bytes& b) {
  w.Base64String(b.written());
}
Error ReadJson(const json::Value& v, Base64Bytes& b) {
  if (v.IsNull()) {
    b.bytes.clear();
    return {};
  }
  if (!v.IsString()) return json::TypeMismatch(v, "[]byte");
  TW_ASSIGN_OR_RETURN(b.bytes, Base64Decode(v.AsString()));
  return {};
}
bool IsEmptyJson(const Base64Bytes& b) {
  return b.written().empty();
}

struct V4Event {
  std::string id;
  uint64_t sequence = 0;
  std::string kind;
  bool optional = false;
  bool required = false;
  Base64Bytes payload;
  std::optional<sessioncontent::Ref> payload_ref;
};
TW_JSON_FIELDS(V4Event, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(sequence, "seq"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(optional, "optional", json::OmitEmpty),
               TW_JSON_FIELD(required, "required", json::OmitEmpty), TW_JSON_FIELD(payload, "payload", json::OmitEmpty),
               TW_JSON_FIELD(payload_ref, "payloadRef", json::OmitEmpty));

struct V4Record {
  int schema_version = 0;
  std::string codec;
  std::string record_type;
  std::string commit_id;
  std::string operation_id;
  std::string operation_hash;
  uint64_t first_sequence = 0;
  int64_t event_count = 0;
  std::string turn_id;
  uint64_t writer_generation = 0;
  Time created_at;
  std::optional<V4Event> event;
  std::string sha256;
};
TW_JSON_FIELDS(V4Record, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(codec, "codec"),
               TW_JSON_FIELD(record_type, "recordType"), TW_JSON_FIELD(commit_id, "commitId", json::OmitEmpty),
               TW_JSON_FIELD(operation_id, "operationId", json::OmitEmpty),
               TW_JSON_FIELD(operation_hash, "operationHash", json::OmitEmpty),
               TW_JSON_FIELD(first_sequence, "firstSeq", json::OmitEmpty),
               TW_JSON_FIELD(event_count, "eventCount", json::OmitEmpty),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty),
               TW_JSON_FIELD(writer_generation, "writerGeneration", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(event, "event", json::OmitEmpty),
               TW_JSON_FIELD(sha256, "sha256", json::OmitEmpty));

constexpr std::string_view kBegin = "batch/begin";
constexpr std::string_view kEventRecord = "batch/event";
constexpr std::string_view kEnd = "batch/end";

uint32_t GetBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Counts what passes through to another writer.
class CountingWriter : public LogWriter {
 public:
  explicit CountingWriter(LogWriter& inner) : inner_(inner) {}
  Result<size_t> Write(std::string_view data) override {
    auto n = inner_.Write(data);
    if (n.ok()) count += static_cast<int64_t>(*n);
    return n;
  }
  void Reserve(size_t n) override { inner_.Reserve(n); }
  int64_t count = 0;

 private:
  LogWriter& inner_;
};

// Writes the frame of a record of `raw` bytes compressed to `packed`.
Error WritePackedFrame(const Context& ctx, LogWriter& w, std::string_view packed, size_t raw) {
  if (raw == 0 || raw > kFrameBudget) {
    return Errorf("sessionv4: physical record size %d exceeds frame budget %d", raw, kFrameBudget);
  }
  if (packed.empty() || packed.size() > kFrameBudget) {
    return Errorf("sessionv4: compressed frame size %d exceeds frame budget %d", packed.size(), kFrameBudget);
  }
  char header[kFrameHeaderBytes];
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), header);
  PutBE32(header + 4, static_cast<uint32_t>(packed.size()));
  PutBE32(header + 8, static_cast<uint32_t>(raw));
  TW_TRY(writeAllContext(ctx, w, std::string_view(header, sizeof header)));
  return writeAllContext(ctx, w, packed);
}

Error WriteFrame(const Context& ctx, LogWriter& w, Compressor& comp, std::string_view json_record) {
  TW_TRY(ctx.Err());
  if (json_record.empty() || json_record.size() > kFrameBudget) {
    return Errorf("sessionv4: physical record size %d exceeds frame budget %d", json_record.size(), kFrameBudget);
  }
  TW_ASSIGN_OR_RETURN(std::string packed, comp.Compress(json_record));
  return WritePackedFrame(ctx, w, packed, json_record.size());
}

Result<std::string> EncodeRecord(const V4Record& r) {
  json::Writer w;
  // A record with its payload inline is written into room made once for
  // it: a tool's output grows the text by a third again as base64, and
  // regrowing would hold twice that while the frame is made.
  if (r.event)
    w.Reserve(1024 + r.event->id.size() + r.event->kind.size() + (r.event->payload.written().size() + 2) / 3 * 4);
  w.Write(r);
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

Error WriteDigestRecord(const Context& ctx, LogWriter& w, Compressor& comp, Sha256Hasher& digest, const V4Record& r) {
  TW_ASSIGN_OR_RETURN(std::string text, EncodeRecord(r));
  digest.Update(text);
  digest.Update(std::string_view("\0", 1));
  return WriteFrame(ctx, w, comp, text);
}

Result<size_t> ReadFull(LogSource& src, int64_t off, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    TW_ASSIGN_OR_RETURN(size_t got, src.ReadAt(off + static_cast<int64_t>(done), buf + done, n - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Whether the frame at `offset`, which failed to verify, is the start of a
// zero-filled tail: the log from the frame (or from a 4 KiB block boundary
// inside the frame's declared extent) to its end is nothing but zero bytes.
Result<bool> ZeroFilledTail(LogSource& src, int64_t offset, int64_t extent_end) {
  TW_ASSIGN_OR_RETURN(int64_t size, src.Size());
  if (size <= offset) return false;
  // Walk back from the end to the start of the trailing run of zeros.
  int64_t zero_start = size;
  std::string buf(65536, '\0');
  while (zero_start > offset) {
    const int64_t from = std::max(offset, zero_start - static_cast<int64_t>(buf.size()));
    const size_t n = static_cast<size_t>(zero_start - from);
    TW_ASSIGN_OR_RETURN(size_t got, ReadFull(src, from, buf.data(), n));
    if (got != n) return false;
    size_t i = n;
    while (i > 0 && buf[i - 1] == '\0') --i;
    if (i > 0) {
      zero_start = from + static_cast<int64_t>(i);
      break;
    }
    zero_start = from;
  }
  if (zero_start <= offset) return true;
  const int64_t block = (zero_start + kZeroFillBlock - 1) / kZeroFillBlock * kZeroFillBlock;
  return block < size && block < extent_end;
}

// A frame of the log decoded ahead of the scan that verifies it.
struct DecodedFrame {
  FrameRead fr;
  V4Record rec;
  Error decoded;  // what decoding the record's JSON reported
  // Set on the "batch/begin" frame of a commit whose frames (begin, its
  // events, end) were all decoded ahead: its digest was computed there and
  // is carried by the commit's end frame in `commit_digest`; the frames'
  // JSON is not kept.
  bool hashed_ahead = false;
  std::string commit_digest;
};

// Reads the log in blocks and decodes the frames that lie whole in a block
// on several threads (each frame is its own Zstandard frame and JSON
// record, so they decode independently), while the scan verifies the block
// before in order. Only frames that decode cleanly are delivered: a block
// stops before the first frame with a bad header, a short body or anything
// its decoding reports, and that frame is left to readV4Frame, which says
// what it is (damage or a torn tail). Blocks start small and grow, so a scan
// that stops early decodes little ahead of it, and nothing is decoded ahead
// of a block whose read reached the end of the log. The source is read by one
// thread at a time: the block ahead is waited for before anything else
// reads it.
class FrameReadAhead {
 public:
  // With `keep_frames`, every delivered frame keeps its compressed bytes.
  FrameReadAhead(const Context& ctx, LogSource& src, bool keep_frames = false)
      : ctx_(ctx), src_(src), keep_frames_(keep_frames) {}
  ~FrameReadAhead() { Wait(); }

  // Replaces `out` with the decoded frames from `offset` on (none when the
  // frame at `offset` is not one of them), and starts decoding the block
  // after them. `wanted_bytes` is how much of the log from `offset` on the
  // scan may still need (SIZE_MAX: all of it): a block read here is no
  // larger, and the block ahead covers only what the delivered frames leave
  // of it (nothing when they cover it).
  Error Next(int64_t offset, std::vector<DecodedFrame>& out, size_t wanted_bytes = SIZE_MAX);
  // Waits for the block being decoded ahead, if any.
  void Wait() {
    if (ahead_.joinable()) ahead_.join();
  }

 private:
  static constexpr size_t kFirstBlock = 65536;
  static constexpr size_t kMaxBlock = size_t{4} << 20;
  // What the frames of one block may decode to at most (as their headers
  // declare it, which their decoding checks).
  static constexpr size_t kMaxDecodedBytes = size_t{32} << 20;
  static constexpr size_t kFramesPerWorker = 256;
  struct Span {
    size_t at = 0;  // of the header, in buf_
    uint32_t packed = 0;
    uint32_t raw = 0;
  };
  struct Block {
    int64_t offset = -1;
    int64_t end = 0;          // after its last delivered frame
    bool short_read = false;  // the read reached the end of the log
    std::vector<DecodedFrame> frames;
    Error err;
  };
  // Decodes one frame; false when it is not a clean frame.
  bool decode(std::string_view packed, uint32_t raw, Decompressor& dec, DecodedFrame& out) const;
  void fill(int64_t offset, Block& out, size_t cap = SIZE_MAX);
  // Digests the commits that lie whole in `frames` (see DecodedFrame).
  static void hashWholeCommits(std::vector<DecodedFrame>& frames, size_t workers);

  const Context& ctx_;
  LogSource& src_;
  const bool keep_frames_;
  size_t block_ = kFirstBlock;
  std::string buf_;
  std::vector<Span> spans_;
  std::vector<Decompressor> decs_;
  Block next_;
  std::jthread ahead_;
};

void FrameReadAhead::hashWholeCommits(std::vector<DecodedFrame>& frames, size_t workers) {
  // [begin, end] frame positions of each commit lying whole in the block.
  std::vector<std::pair<size_t, size_t>> commits;
  size_t begin = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    const DecodedFrame& f = frames[i];
    const std::string& type = f.rec.record_type;
    if (f.decoded || f.fr.damage) {
      begin = frames.size();
    } else if (type == kBegin) {
      begin = i;
    } else if (type == kEnd) {
      if (begin < i) commits.emplace_back(begin, i);
      begin = frames.size();
    } else if (type != kEventRecord) {
      begin = frames.size();
    }
  }
  parallelFor(commits.size(), workers, [&](size_t k, size_t) {
    auto [first, last] = commits[k];
    Sha256Hasher digest;
    for (size_t i = first; i < last; ++i) {
      digest.Update(frames[i].fr.json);
      digest.Update(std::string_view("\0", 1));
    }
    frames[first].hashed_ahead = true;
    frames[last].commit_digest = HexEncode(digest.Finish());
    for (size_t i = first; i <= last; ++i) frames[i].fr.json = std::string();
  });
}

bool FrameReadAhead::decode(std::string_view packed, uint32_t raw, Decompressor& dec, DecodedFrame& out) const {
  Error checksum;
  auto text = dec.Decompress(packed, raw, &checksum);
  if (checksum || !text.ok() || text->size() != raw) return false;
  if (keep_frames_) {
    out.fr.packed = std::string(packed);
    out.fr.raw = raw;
  }
  out.fr.json = std::move(*text);
  out.fr.consumed = static_cast<int64_t>(packed.size()) + static_cast<int64_t>(kFrameHeaderBytes);
  out.fr.found = true;
  out.decoded = json::UnmarshalInto(out.fr.json, out.rec);
  return true;
}

Error FrameReadAhead::Next(int64_t offset, std::vector<DecodedFrame>& out, size_t wanted_bytes) {
  Wait();
  Block got;
  if (next_.offset == offset) {
    got = std::move(next_);
  } else {
    fill(offset, got, wanted_bytes);
  }
  next_ = Block{};
  out = std::move(got.frames);
  if (got.err) return got.err;
  const size_t delivered = static_cast<size_t>(got.end - offset);
  if (!out.empty() && !got.short_read && wanted_bytes > delivered) {
    const size_t ahead_bytes = wanted_bytes == SIZE_MAX ? SIZE_MAX : wanted_bytes - delivered;
    ahead_ = std::jthread([this, end = got.end, ahead_bytes] { fill(end, next_, ahead_bytes); });
  }
  return {};
}

void FrameReadAhead::fill(int64_t offset, Block& out, size_t cap) {
  out.offset = offset;
  out.end = offset;
  out.frames.clear();
  if ((out.err = ctx_.Err())) return;
  const size_t want = std::min(block_, std::max(cap, kFrameHeaderBytes + size_t{4096}));
  if (buf_.size() < want) buf_.resize(want);
  auto read = ReadFull(src_, offset, buf_.data(), want);
  if (!read.ok()) {
    out.err = read.error();
    return;
  }
  const size_t got = *read;
  out.short_read = got < want;
  spans_.clear();
  size_t pos = 0;
  size_t decoded_bytes = 0;
  while (pos + kFrameHeaderBytes <= got) {
    const char* h = buf_.data() + pos;
    const uint32_t c = GetBE32(h + 4);
    const uint32_t r = GetBE32(h + 8);
    if (std::string_view(h, 4) != kFrameMagic || c < 1 || c > kFrameBudget || r < 1 || r > kFrameBudget) break;
    if (pos + kFrameHeaderBytes + c > got) break;
    // Frames that decode to much more than they take stop the block early.
    if (!spans_.empty() && decoded_bytes + r > kMaxDecodedBytes) break;
    decoded_bytes += r;
    spans_.push_back(Span{pos, c, r});
    pos += kFrameHeaderBytes + c;
  }
  if (spans_.empty()) return;
  std::vector<DecodedFrame>& frames = out.frames;
  frames.resize(spans_.size());
  const size_t workers = parallelWorkers(spans_.size(), kFramesPerWorker);
  while (decs_.size() < workers) {
    auto dec = Decompressor::New();
    if (!dec.ok()) {
      out.err = Errorf("sessionv4: create decoder: %w", dec.error());
      frames.clear();
      return;
    }
    decs_.push_back(std::move(*dec));
  }
  // The first frame that is not clean; frames after it are not delivered.
  std::atomic<size_t> first_bad{spans_.size()};
  parallelFor(spans_.size(), workers, [&](size_t i, size_t worker) {
    if (i >= first_bad.load(std::memory_order_relaxed)) return;
    const Span& s = spans_[i];
    if (decode(std::string_view(buf_.data() + s.at + kFrameHeaderBytes, s.packed), s.raw, decs_[worker], frames[i])) {
      return;
    }
    size_t bad = first_bad.load(std::memory_order_relaxed);
    while (i < bad && !first_bad.compare_exchange_weak(bad, i, std::memory_order_relaxed)) {
    }
  });
  frames.resize(first_bad.load());
  if (frames.empty()) return;
  hashWholeCommits(frames, workers);
  const Span& last = spans_[frames.size() - 1];
  out.end = offset + static_cast<int64_t>(last.at + kFrameHeaderBytes + last.packed);
  block_ = std::min(block_ * 4, kMaxBlock);
}

struct OpenCommit {
  Commit commit;
  std::vector<StoredEventFrame> frames;  // when the scan keeps them
  int64_t begin_offset = 0;
  Sha256Hasher digest;
  bool hashed_ahead = false;  // the digest comes with the end frame
  Error damage;               // the first frame of the commit whose checksum failed
};

}  // namespace

Result<size_t> FdSource::readDirect(int64_t off, char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::pread(fd_, buf, n, off);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return ErrnoError("read", "", errno);
  }
}

Result<size_t> FdSource::ReadAt(int64_t off, char* buf, size_t n) {
  if (n >= kReadAhead || off < 0) return readDirect(off, buf, n);
  if (off < ahead_off_ || off >= ahead_off_ + static_cast<int64_t>(ahead_len_)) {
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
    ahead_len_ = 0;
    TW_ASSIGN_OR_RETURN(ahead_len_, readDirect(off, ahead_.get(), kReadAhead));
    ahead_off_ = off;
    if (ahead_len_ == 0) return size_t{0};
  }
  const size_t at = static_cast<size_t>(off - ahead_off_);
  const size_t k = std::min(n, ahead_len_ - at);
  std::memcpy(buf, ahead_.get() + at, k);
  return k;
}

Result<int64_t> FdSource::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat", "", errno);
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> BytesSource::ReadAt(int64_t off, char* buf, size_t n) {
  if (off < 0 || static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  const size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::copy_n(data_.data() + off, k, buf);
  return k;
}

Result<size_t> FdWriter::Write(std::string_view data) {
  while (true) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("write", "", errno);
  }
}

Error writeAllContext(const Context& ctx, LogWriter& w, std::string_view data) {
  while (!data.empty()) {
    TW_TRY(ctx.Err());
    TW_ASSIGN_OR_RETURN(size_t n, w.Write(data));
    if (n == 0) return Error::New("short write");
    data.remove_prefix(std::min(n, data.size()));
  }
  return {};
}

Error writeV4RawRecord(const Context& ctx, LogWriter& w, std::string_view json_record) {
  auto comp = Compressor::New();
  if (!comp.ok()) return Errorf("sessionv4: create encoder: %w", comp.error());
  return WriteFrame(ctx, w, *comp, json_record);
}

namespace {

// Where an event's payload is kept: the reference it is stored under, or
// nothing when it is stored inline. A large inline payload is put into
// `content` here, a referenced one verified there.
Result<std::optional<sessioncontent::Ref>> storedPayloadRef(const Context& ctx, const sessioncontent::Store* content,
                                                            const Event& e) {
  if (e.payload_ref) {
    if (!e.payload.empty() || content == nullptr || content->Root().empty()) {
      return Error::New("sessionv4: referenced payload must have one available content store");
    }
    if (Error err = content->Verify(ctx, *e.payload_ref)) {
      return Errorf("sessionv4: verify event %s payload: %w", e.id, err);
    }
    return e.payload_ref;
  }
  if (e.payload.str().size() <= kInlinePayloadLimit) return std::optional<sessioncontent::Ref>();
  if (content == nullptr || content->Root().empty()) {
    return Error::New("sessionv4: content store is required for a large payload");
  }
  auto ref = putEventPayload(ctx, *content, e.payload.str());
  if (!ref.ok()) return Errorf("sessionv4: store event %s payload: %w", e.id, ref.error());
  return std::optional<sessioncontent::Ref>(std::move(*ref));
}

// Encodes one commit; ref_of(i) is where its event i's payload is kept, and
// `stored` (when not null) the frames its events were read from.
template <typename RefOf>
Error encodeV4Commit(const Context& ctx, LogWriter& w, Compressor& comp, const Commit& c, RefOf&& ref_of,
                     const std::vector<StoredEventFrame>* stored = nullptr, Decompressor* dec = nullptr) {
  TW_TRY(ctx.Err());
  if (c.schema_version != kManifestSchemaVersion || !IsFramedCodec(c.codec)) {
    return Errorf("%w: v4 commit codec", ErrUnsupportedStorageVersion);
  }
  // Every record of a commit names the schema, its codec and its type.
  auto record = [&](std::string_view type) {
    V4Record r;
    r.schema_version = kManifestSchemaVersion;
    r.codec = c.codec;
    r.record_type = std::string(type);
    return r;
  };
  Sha256Hasher digest;
  V4Record begin = record(kBegin);
  begin.commit_id = c.id;
  begin.operation_id = c.operation_id;
  begin.operation_hash = c.operation_hash;
  begin.first_sequence = c.first_sequence;
  begin.event_count = c.event_count;
  begin.turn_id = c.turn_id;
  begin.writer_generation = c.writer_generation;
  begin.created_at = c.created_at;
  TW_TRY(WriteDigestRecord(ctx, w, comp, digest, begin));
  for (size_t i = 0; i < c.events.size(); ++i) {
    const Event& e = c.events[i];
    V4Record rec = record(kEventRecord);
    V4Event ev;
    ev.id = e.id;
    ev.sequence = e.sequence;
    ev.kind = e.kind;
    ev.optional = e.optional;
    ev.required = e.required;
    TW_ASSIGN_OR_RETURN(std::optional<sessioncontent::Ref> ref, ref_of(i));
    if (!ref && stored && dec && i < stored->size() && !(*stored)[i].packed.empty()) {
      // Kept inline as its stored record has it: that record, in the frame
      // it was read from, is this event's record (a frame that does not
      // decode as it did is encoded anew).
      const StoredEventFrame& f = (*stored)[i];
      TW_TRY(ctx.Err());
      auto record = dec->Decompress(f.packed, f.raw);
      if (record.ok() && record->size() == f.raw) {
        digest.Update(*record);
        digest.Update(std::string_view("\0", 1));
        TW_TRY(WritePackedFrame(ctx, w, f.packed, f.raw));
        continue;
      }
    }
    if (ref) {
      ev.payload_ref = std::move(ref);
    } else {
      ev.payload.view = e.payload.text().view();
    }
    rec.event = std::move(ev);
    TW_TRY(WriteDigestRecord(ctx, w, comp, digest, rec));
  }
  V4Record end = record(kEnd);
  end.commit_id = c.id;
  end.first_sequence = c.first_sequence;
  end.event_count = c.event_count;
  end.sha256 = HexEncode(digest.Finish());
  TW_ASSIGN_OR_RETURN(std::string end_text, EncodeRecord(end));
  return WriteFrame(ctx, w, comp, end_text);
}

// Commits per thread from which encoding spreads over several threads.
constexpr size_t kCommitsPerEncoder = 128;

}  // namespace

Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& out, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits) {
  return encodeV4Commits(ctx, out, content, commits, CommitEventFrames());
}

namespace {

// The commits one after another through one compressor.
Result<std::vector<int64_t>> encodeInOrder(const Context& ctx, LogWriter& out, const sessioncontent::Store* content,
                                           const std::vector<Commit>& commits, Compressor& comp,
                                           const CommitEventFrames& stored, Decompressor* dec) {
  std::vector<int64_t> sizes;
  sizes.reserve(commits.size());
  for (const Commit& c : commits) {
    CountingWriter w(out);
    const size_t k = sizes.size();
    TW_TRY(encodeV4Commit(
        ctx, w, comp, c, [&](size_t i) { return storedPayloadRef(ctx, content, c.events[i]); },
        k < stored.size() ? &stored[k] : nullptr, dec));
    sizes.push_back(w.count);
  }
  return sizes;
}

}  // namespace

Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& out, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits, Compressor& encoder) {
  TW_TRY(ctx.Err());
  return encodeInOrder(ctx, out, content, commits, encoder, CommitEventFrames(), nullptr);
}

Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& out, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits, const CommitEventFrames& stored) {
  TW_TRY(ctx.Err());
  auto stored_of = [&](size_t k) { return k < stored.size() ? &stored[k] : nullptr; };
  const size_t workers = parallelWorkers(commits.size(), kCommitsPerEncoder);
  std::vector<Compressor> comps;
  std::vector<Decompressor> decs;  // for stored frames
  for (size_t t = 0; t < workers; ++t) {
    auto comp = Compressor::New();
    if (!comp.ok()) return Errorf("sessionv4: create encoder: %w", comp.error());
    comps.push_back(std::move(*comp));
    if (stored.empty()) continue;
    auto dec = Decompressor::New();
    if (!dec.ok()) return Errorf("sessionv4: create decoder: %w", dec.error());
    decs.push_back(std::move(*dec));
  }
  auto dec_of = [&](size_t worker) { return worker < decs.size() ? &decs[worker] : nullptr; };
  if (workers <= 1) return encodeInOrder(ctx, out, content, commits, comps[0], stored, dec_of(0));
  std::vector<int64_t> sizes;
  sizes.reserve(commits.size());
  // Many commits (a fork's inherited log): the content store is consulted
  // first, in order, then the commits are encoded side by side and written
  // in order; the bytes are those of one encoder.
  std::vector<size_t> first_event(commits.size() + 1, 0);
  for (size_t k = 0; k < commits.size(); ++k) first_event[k + 1] = first_event[k] + commits[k].events.size();
  std::vector<std::optional<sessioncontent::Ref>> refs(first_event.back());
  for (size_t k = 0; k < commits.size(); ++k) {
    const Commit& c = commits[k];
    if (c.schema_version != kManifestSchemaVersion || !IsFramedCodec(c.codec)) break;
    for (size_t i = 0; i < c.events.size(); ++i) {
      TW_ASSIGN_OR_RETURN(refs[first_event[k] + i], storedPayloadRef(ctx, content, c.events[i]));
    }
  }
  std::vector<StringWriter> encoded(commits.size());
  std::vector<Error> failed(commits.size());
  parallelFor(commits.size(), workers, [&](size_t k, size_t worker) {
    failed[k] = encodeV4Commit(
        ctx, encoded[k], comps[worker], commits[k],
        [&](size_t i) -> Result<std::optional<sessioncontent::Ref>> { return refs[first_event[k] + i]; }, stored_of(k),
        dec_of(worker));
  });
  size_t total = 0;
  for (size_t k = 0; k < commits.size() && !failed[k]; ++k) total += encoded[k].out.size();
  out.Reserve(total);
  for (size_t k = 0; k < commits.size(); ++k) {
    if (failed[k]) return failed[k];
    TW_TRY(writeAllContext(ctx, out, encoded[k].out));
    sizes.push_back(static_cast<int64_t>(encoded[k].out.size()));
    encoded[k].out = std::string();
  }
  return sizes;
}

Result<FrameRead> readV4Frame(const Context& ctx, LogSource& src, int64_t offset, Decompressor& dec) {
  TW_TRY(ctx.Err());
  FrameRead fr;
  char header[kFrameHeaderBytes];
  TW_ASSIGN_OR_RETURN(size_t got, ReadFull(src, offset, header, sizeof header));
  if (got < sizeof header) return fr;
  const uint32_t c = GetBE32(header + 4);
  const uint32_t r = GetBE32(header + 8);
  auto damaged = [&](Error err, int64_t extent_end) -> Result<FrameRead> {
    TW_ASSIGN_OR_RETURN(bool zero_tail, ZeroFilledTail(src, offset, extent_end));
    if (zero_tail) return FrameRead{};
    return err;
  };
  if (std::string_view(header, 4) != kFrameMagic) {
    return damaged(Errorf("%w: invalid v4 frame magic", ErrDamagedStore), offset + 12);
  }
  if (c < 1 || c > kFrameBudget || r < 1 || r > kFrameBudget) {
    return damaged(Errorf("%w: invalid v4 frame sizes compressed=%d raw=%d", ErrDamagedStore, c, r), offset + 12);
  }
  std::string packed(c, '\0');
  TW_ASSIGN_OR_RETURN(got, ReadFull(src, offset + 12, packed.data(), c));
  if (got < c) return fr;
  TW_TRY(ctx.Err());
  const int64_t extent_end = offset + 12 + c;
  Error checksum;
  auto text = dec.Decompress(packed, r, &checksum);
  if (checksum) {
    // Zeros from inside the frame to the end of the log are a torn tail,
    // even when only the checksum's bytes were lost.
    TW_ASSIGN_OR_RETURN(bool zero_tail, ZeroFilledTail(src, offset, extent_end));
    if (zero_tail) return FrameRead{};
    fr.damage = Errorf("%w: decode v4 frame: %w", ErrDamagedStore, checksum);
  }
  if (!text.ok()) return damaged(Errorf("%w: decode v4 frame: %w", ErrDamagedStore, text.error()), extent_end);
  if (text->size() != r) {
    return damaged(Errorf("%w: v4 frame decoded %d bytes, expected %d", ErrDamagedStore, text->size(), r), extent_end);
  }
  fr.json = std::move(*text);
  fr.packed = std::move(packed);
  fr.raw = r;
  fr.consumed = static_cast<int64_t>(c) + 12;
  fr.found = true;
  return fr;
}

namespace {

// The scan of scanV4CommitFileMode and scanV4CommitFileFrames: `frames_visit`
// when set is the visitor, and the events' stored frames are kept for it.
Error scanV4Commits(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                    const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                    bool resolve_payloads, const CommitVisitor& visit, const CommitFramesVisitor* frames_visit,
                    ScanEnd* end, size_t commits_wanted = 0) {
  const bool keep_frames = frames_visit != nullptr;
  if (kinds == nullptr) kinds = &knownEventKinds();
  auto dec = Decompressor::New();
  if (!dec.ok()) return Errorf("sessionv4: create decoder: %w", dec.error());
  int64_t offset = start_offset;
  uint64_t expected = first_sequence;
  std::optional<OpenCommit> open;
  std::string first_codec;
  std::unordered_map<std::string, std::string> operations;
  if (end) *end = ScanEnd{start_offset, first_sequence > 0 ? first_sequence - 1 : 0, 0};
  FrameReadAhead reader(ctx, src, keep_frames);
  std::vector<DecodedFrame> ahead;
  size_t next_ahead = 0;
  size_t commits_read = 0;
  // How much of the log from `offset` on to decode: all of it, or as far as
  // the commits still wanted reach at the size of those read so far (a
  // sixteenth more, for commits of other sizes: what falls short is read by
  // the next call, a block of about the size still missing).
  const auto wanted_bytes = [&]() -> size_t {
    if (commits_wanted == 0) return SIZE_MAX;
    if (commits_read >= commits_wanted) return 0;
    if (commits_read == 0) return SIZE_MAX;
    const size_t per_commit = static_cast<size_t>(offset - start_offset) / commits_read + 1;
    return (commits_wanted - commits_read) * per_commit * 17 / 16;
  };
  while (true) {
    if (next_ahead == ahead.size()) {
      next_ahead = 0;
      TW_TRY(reader.Next(offset, ahead, wanted_bytes()));
    }
    DecodedFrame cur;
    if (next_ahead < ahead.size()) {
      cur = std::move(ahead[next_ahead++]);
    } else {
      reader.Wait();
      TW_ASSIGN_OR_RETURN(cur.fr, readV4Frame(ctx, src, offset, *dec));
      if (cur.fr.found) cur.decoded = json::UnmarshalInto(cur.fr.json, cur.rec);
    }
    FrameRead& fr = cur.fr;
    if (!fr.found) {
      // A damaged commit stays damage even when the log ends inside it.
      if (open && open->damage) return open->damage;
      return {};
    }
    V4Record& rec = cur.rec;
    Error& decoded = cur.decoded;
    if (fr.damage) {
      // A changed frame inside a commit is carried to the commit's end, whose
      // digest then names the commit and what the bytes hash to; anything
      // else is reported as the frame's own damage.
      const bool inside = rec.record_type == kEventRecord || rec.record_type == kEnd;
      if (decoded || rec.schema_version != kManifestSchemaVersion ||
          (first_codec.empty() ? !IsFramedCodec(rec.codec) : rec.codec != first_codec) ||
          (inside ? !open : (open || rec.record_type != kBegin))) {
        return fr.damage;
      }
    }
    if (decoded) return Errorf("%w: decode v4 record at %d: %w", ErrDamagedStore, offset, decoded);
    if (first_codec.empty()) first_codec = rec.codec;
    if (rec.schema_version != kManifestSchemaVersion || !IsFramedCodec(rec.codec) || rec.codec != first_codec) {
      return Errorf("%w: v4 physical record at %d", ErrUnsupportedStorageVersion, offset);
    }
    if (rec.record_type == kBegin) {
      if (open) return Errorf("%w: nested v4 batch at %d", ErrDamagedStore, offset);
      if (rec.commit_id.empty() || rec.operation_id.empty() || rec.operation_hash.empty() ||
          rec.writer_generation == 0 || rec.first_sequence != expected || rec.event_count < 1) {
        return Errorf("%w: invalid v4 batch boundary at sequence %d", ErrDamagedStore, expected);
      }
      open.emplace();
      Commit& c = open->commit;
      c.schema_version = rec.schema_version;
      c.codec = rec.codec;
      c.record_type = kCommitRecordType;
      c.id = std::move(rec.commit_id);
      c.operation_id = std::move(rec.operation_id);
      c.operation_hash = std::move(rec.operation_hash);
      c.first_sequence = rec.first_sequence;
      c.event_count = rec.event_count;
      c.turn_id = std::move(rec.turn_id);
      c.writer_generation = rec.writer_generation;
      c.created_at = rec.created_at;
      open->begin_offset = offset;
      open->damage = fr.damage;
      open->hashed_ahead = cur.hashed_ahead;
      if (!open->hashed_ahead) {
        open->digest.Update(fr.json);
        open->digest.Update(std::string_view("\0", 1));
      }
    } else if (rec.record_type == kEventRecord) {
      if (!open || !rec.event || static_cast<int64_t>(open->commit.events.size()) >= open->commit.event_count) {
        return Errorf("%w: v4 event outside batch at %d", ErrDamagedStore, offset);
      }
      if (!open->damage) open->damage = fr.damage;
      Commit& c = open->commit;
      V4Event& ev = *rec.event;
      const uint64_t want = c.first_sequence + c.events.size();
      if (ev.id.empty() || TrimSpace(ev.kind).empty() || ev.sequence != want ||
          (!ev.payload.bytes.empty() && ev.payload_ref)) {
        return Errorf("%w: invalid v4 event at sequence %d", ErrDamagedStore, want);
      }
      Event e;
      e.id = std::move(ev.id);
      e.sequence = ev.sequence;
      e.kind = std::move(ev.kind);
      e.optional = ev.optional;
      e.required = ev.required;
      if (ev.payload_ref && resolve_payloads) {
        auto bytes = resolveContentPayload(ctx, content, *ev.payload_ref);
        if (!bytes.ok()) return Errorf("%w: read v4 event %s payload: %w", ErrDamagedStore, e.id, bytes.error());
        e.payload = json::RawMessage(std::move(*bytes));
      } else if (ev.payload_ref) {
        e.payload_ref = ev.payload_ref;
      } else {
        e.payload = json::RawMessage(std::move(ev.payload.bytes));
      }
      c.events.push_back(std::move(e));
      if (!open->hashed_ahead) {
        open->digest.Update(fr.json);
        open->digest.Update(std::string_view("\0", 1));
      }
      if (keep_frames) {
        StoredEventFrame& kept = open->frames.emplace_back();
        if (!ev.payload_ref && !fr.packed.empty()) {
          kept.raw = fr.raw;
          kept.packed = std::move(fr.packed);
        }
      }
    } else if (rec.record_type == kEnd) {
      if (!open || open->commit.id != rec.commit_id || open->commit.first_sequence != rec.first_sequence ||
          open->commit.event_count != rec.event_count ||
          static_cast<int64_t>(open->commit.events.size()) != rec.event_count) {
        return Errorf("%w: invalid v4 batch end at %d", ErrDamagedStore, offset);
      }
      if (!open->damage) open->damage = fr.damage;
      const std::string computed = open->hashed_ahead ? cur.commit_digest : HexEncode(open->digest.Finish());
      if (computed != rec.sha256) {
        return Errorf("%w: v4 batch %s checksum is %s, expected %s", ErrDamagedStore, rec.commit_id, rec.sha256,
                      computed);
      }
      if (open->damage) return open->damage;
      Commit commit = std::move(open->commit);
      std::vector<StoredEventFrame> frames = std::move(open->frames);
      const int64_t begin_offset = open->begin_offset;
      open.reset();
      auto [it, inserted] = operations.emplace(commit.operation_id, commit.operation_hash);
      if (!inserted && it->second != commit.operation_hash) {
        return Errorf("%w: conflicting operation %q", ErrDamagedStore, commit.operation_id);
      }
      for (const Event& e : commit.events) {
        if (!e.optional && kinds->find(e.kind) == kinds->end()) {
          return Errorf("%w: unknown required event %q", ErrUnsupportedStorageVersion, e.kind);
        }
      }
      expected = commit.LastSequence() + 1;
      ++commits_read;
      if (end) {
        end->durable_end = offset + fr.consumed;
        end->last_sequence = commit.LastSequence();
        end->commits++;
      }
      if (frames_visit ? !(*frames_visit)(begin_offset, commit, frames) : (visit && !visit(begin_offset, commit))) {
        return {};
      }
    } else {
      return Errorf("%w: unknown v4 physical record %q", ErrUnsupportedStorageVersion, rec.record_type);
    }
    offset += fr.consumed;
  }
}

}  // namespace

Error scanV4CommitFileMode(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                           const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                           bool resolve_payloads, const CommitVisitor& visit, ScanEnd* end) {
  return scanV4Commits(ctx, src, start_offset, first_sequence, content, kinds, resolve_payloads, visit, nullptr, end);
}

Error scanV4CommitFilePage(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                           const sessioncontent::Store* content, size_t commits_wanted, const CommitVisitor& visit) {
  return scanV4Commits(ctx, src, start_offset, first_sequence, content, nullptr, true, visit, nullptr, nullptr,
                       std::max<size_t>(commits_wanted, 1));
}

Error scanV4CommitFileFrames(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                             const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                             const CommitFramesVisitor& visit, ScanEnd* end) {
  return scanV4Commits(ctx, src, start_offset, first_sequence, content, kinds, true, nullptr, &visit, end);
}

Result<LogResync> resyncAfterDamage(const Context& ctx, LogSource& src, int64_t from, uint64_t next_sequence) {
  LogResync out;
  TW_ASSIGN_OR_RETURN(int64_t size, src.Size());
  auto dec = Decompressor::New();
  if (!dec.ok()) return Errorf("sessionv4: create decoder: %w", dec.error());
  std::set<std::string, std::less<>> kept;
  std::map<std::string, std::string, std::less<>> begun;  // commit id -> turn id, of skipped begins
  std::set<std::string, std::less<>> ended;               // commit ids of skipped ends
  constexpr size_t kBlock = size_t{1} << 20;
  std::string buf;
  int64_t pos = from;
  while (pos + static_cast<int64_t>(kFrameHeaderBytes) <= size) {
    TW_TRY(ctx.Err());
    // The next frame magic at or after pos.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - pos));
    buf.resize(want);
    TW_ASSIGN_OR_RETURN(size_t got, ReadFull(src, pos, buf.data(), want));
    buf.resize(got);
    const size_t at = buf.find(kFrameMagic);
    if (at == std::string::npos) {
      if (got < kFrameMagic.size()) break;
      pos += static_cast<int64_t>(got - (kFrameMagic.size() - 1));
      continue;
    }
    pos += static_cast<int64_t>(at);
    // A header whose frame would not fit in the log is no frame here.
    char header[kFrameHeaderBytes];
    TW_ASSIGN_OR_RETURN(size_t head, ReadFull(src, pos, header, sizeof header));
    const uint32_t c = GetBE32(header + 4);
    const uint32_t r = GetBE32(header + 8);
    if (head < sizeof header || c < 1 || c > kFrameBudget || r < 1 || r > kFrameBudget ||
        pos + static_cast<int64_t>(kFrameHeaderBytes + c) > size) {
      ++pos;
      continue;
    }
    auto fr = readV4Frame(ctx, src, pos, *dec);
    V4Record rec;
    if (!fr.ok() || !fr->found || fr->damage || json::UnmarshalInto(fr->json, rec) ||
        rec.schema_version != kManifestSchemaVersion || !IsFramedCodec(rec.codec)) {
      TW_TRY(ctx.Err());
      ++pos;
      continue;
    }
    if (rec.record_type == kEnd) {
      ended.insert(rec.commit_id);
    } else if (rec.record_type == kBegin) {
      begun.emplace(rec.commit_id, rec.turn_id);
    }
    if (rec.record_type != kBegin || rec.first_sequence < next_sequence) {
      pos += fr->consumed;
      continue;
    }
    ScanEnd end;
    LogResync::Run run;
    Error scan = scanV4CommitFileRefs(
        ctx, src, pos, rec.first_sequence, nullptr, nullptr,
        [&](int64_t, Commit& c) {
          kept.insert(c.id);
          return true;
        },
        &end);
    TW_TRY(ctx.Err());
    if (end.commits == 0) {
      pos += fr->consumed;
      continue;
    }
    run.begin = pos;
    run.end = end.durable_end;
    run.first_sequence = rec.first_sequence;
    run.last_sequence = end.last_sequence;
    out.runs.push_back(run);
    next_sequence = end.last_sequence + 1;
    pos = end.durable_end;
    if (!scan) break;  // the log ends there (a torn tail is no damage)
  }
  for (const auto& [id, turn] : begun) {
    if (!kept.count(id) && !turn.empty()) out.lost_turns.insert(turn);
  }
  for (const std::string& id : ended) {
    if (!kept.count(id) && !begun.count(id)) ++out.lost_unnamed;
  }
  return out;
}

Error validateStoredLogCodec(const Context& ctx, std::string_view session_dir, const Manifest& m) {
  if (!IsFramedCodec(m.codec)) return {};
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir, fileutil::DirHandle::Open(session_dir));
  auto fd = dir.OpenFile(kLogFile, O_RDONLY);
  if (!fd.ok()) {
    if (Is(fd.error(), kErrNotExist)) return {};
    return fd.error();
  }
  auto dec = Decompressor::New();
  if (!dec.ok()) return Errorf("sessionv4: create decoder: %w", dec.error());
  FdSource src(fd->get());
  TW_ASSIGN_OR_RETURN(FrameRead fr, readV4Frame(ctx, src, 0, *dec));
  if (!fr.found) return {};
  if (fr.damage) return fr.damage;
  V4Record rec;
  if (Error e = json::UnmarshalInto(fr.json, rec)) return Errorf("%w: decode v4 codec: %w", ErrDamagedStore, e);
  if (rec.schema_version != kManifestSchemaVersion || rec.codec != m.codec) {
    return Errorf("%w: manifest and v4 log codecs disagree", ErrUnsupportedStorageVersion);
  }
  return {};
}

Result<std::string> resolveContentPayload(const Context& ctx, const sessioncontent::Store* content,
                                          const sessioncontent::Ref& ref) {
  if (content == nullptr) return Error::New("sessionv4: content store is required to resolve a payload reference");
  if (ref.bytes < 0) return Errorf("sessionv4: payload size %d cannot be materialized by this process", ref.bytes);
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, content->Open(ctx, ref));
  std::string out(static_cast<size_t>(ref.bytes), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (n == 0) return Error::New("unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return expandStoredPayload(ctx, *content, ref, std::move(out));
}

}  // namespace tw::session
