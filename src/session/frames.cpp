#include "session/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "session/errors.h"
#include "session/payload_content.h"
#include "session/zstd_codec.h"

namespace tw::session {
namespace {

constexpr int64_t kZeroFillBlock = 4096;

// Bytes stored Base64 (standard, padded) in a JSON string.
struct Base64Bytes {
  std::string bytes;
};
void WriteJson(json::Writer& w, const Base64Bytes& b) {
  w.String(Base64Encode(b.bytes));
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
  return b.bytes.empty();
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
  int64_t count = 0;

 private:
  LogWriter& inner_;
};

Error WriteFrame(const Context& ctx, LogWriter& w, Compressor& comp, std::string_view json_record) {
  TW_TRY(ctx.Err());
  if (json_record.empty() || json_record.size() > kFrameBudget) {
    return Errorf("sessionv4: physical record size %d exceeds frame budget %d", json_record.size(), kFrameBudget);
  }
  TW_ASSIGN_OR_RETURN(std::string packed, comp.Compress(json_record));
  if (packed.empty() || packed.size() > kFrameBudget) {
    return Errorf("sessionv4: compressed frame size %d exceeds frame budget %d", packed.size(), kFrameBudget);
  }
  char header[kFrameHeaderBytes];
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), header);
  PutBE32(header + 4, static_cast<uint32_t>(packed.size()));
  PutBE32(header + 8, static_cast<uint32_t>(json_record.size()));
  TW_TRY(writeAllContext(ctx, w, std::string_view(header, sizeof header)));
  return writeAllContext(ctx, w, packed);
}

Result<std::string> EncodeRecord(const V4Record& r) {
  return json::Marshal(r);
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

struct OpenCommit {
  Commit commit;
  int64_t begin_offset = 0;
  Sha256Hasher digest;
  Error damage;  // the first frame of the commit whose checksum failed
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
    if (ahead_.empty()) ahead_.resize(kReadAhead);
    ahead_len_ = 0;
    TW_ASSIGN_OR_RETURN(ahead_len_, readDirect(off, ahead_.data(), ahead_.size()));
    ahead_off_ = off;
    if (ahead_len_ == 0) return size_t{0};
  }
  const size_t at = static_cast<size_t>(off - ahead_off_);
  const size_t k = std::min(n, ahead_len_ - at);
  std::memcpy(buf, ahead_.data() + at, k);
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

Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& out, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits) {
  TW_TRY(ctx.Err());
  auto comp = Compressor::New();
  if (!comp.ok()) return Errorf("sessionv4: create encoder: %w", comp.error());
  std::vector<int64_t> sizes;
  sizes.reserve(commits.size());
  for (const Commit& c : commits) {
    TW_TRY(ctx.Err());
    if (c.schema_version != kManifestSchemaVersion || !IsFramedCodec(c.codec)) {
      return Errorf("%w: v4 commit codec", ErrUnsupportedStorageVersion);
    }
    CountingWriter w(out);
    Sha256Hasher digest;
    V4Record begin;
    begin.schema_version = kManifestSchemaVersion;
    begin.codec = c.codec;
    begin.record_type = kBegin;
    begin.commit_id = c.id;
    begin.operation_id = c.operation_id;
    begin.operation_hash = c.operation_hash;
    begin.first_sequence = c.first_sequence;
    begin.event_count = c.event_count;
    begin.turn_id = c.turn_id;
    begin.writer_generation = c.writer_generation;
    begin.created_at = c.created_at;
    TW_TRY(WriteDigestRecord(ctx, w, *comp, digest, begin));
    for (const Event& e : c.events) {
      V4Record rec;
      rec.schema_version = kManifestSchemaVersion;
      rec.codec = c.codec;
      rec.record_type = kEventRecord;
      V4Event ev;
      ev.id = e.id;
      ev.sequence = e.sequence;
      ev.kind = e.kind;
      ev.optional = e.optional;
      ev.required = e.required;
      if (e.payload_ref) {
        if (!e.payload.empty() || content == nullptr || content->Root().empty()) {
          return Error::New("sessionv4: referenced payload must have one available content store");
        }
        if (Error err = content->Verify(ctx, *e.payload_ref)) {
          return Errorf("sessionv4: verify event %s payload: %w", e.id, err);
        }
        ev.payload_ref = e.payload_ref;
      } else if (e.payload.str().size() <= kInlinePayloadLimit) {
        ev.payload.bytes = e.payload.str();
      } else {
        if (content == nullptr || content->Root().empty()) {
          return Error::New("sessionv4: content store is required for a large payload");
        }
        auto ref = putEventPayload(ctx, *content, e.payload.str());
        if (!ref.ok()) return Errorf("sessionv4: store event %s payload: %w", e.id, ref.error());
        ev.payload_ref = *ref;
      }
      rec.event = std::move(ev);
      TW_TRY(WriteDigestRecord(ctx, w, *comp, digest, rec));
    }
    V4Record end;
    end.schema_version = kManifestSchemaVersion;
    end.codec = c.codec;
    end.record_type = kEnd;
    end.commit_id = c.id;
    end.first_sequence = c.first_sequence;
    end.event_count = c.event_count;
    end.sha256 = HexEncode(digest.Finish());
    TW_ASSIGN_OR_RETURN(std::string end_text, EncodeRecord(end));
    TW_TRY(WriteFrame(ctx, w, *comp, end_text));
    sizes.push_back(w.count);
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
  fr.consumed = static_cast<int64_t>(c) + 12;
  fr.found = true;
  return fr;
}

Error scanV4CommitFileMode(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                           const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                           bool resolve_payloads, const CommitVisitor& visit, ScanEnd* end) {
  if (kinds == nullptr) kinds = &knownEventKinds();
  auto dec = Decompressor::New();
  if (!dec.ok()) return Errorf("sessionv4: create decoder: %w", dec.error());
  int64_t offset = start_offset;
  uint64_t expected = first_sequence;
  std::optional<OpenCommit> open;
  std::string first_codec;
  std::unordered_map<std::string, std::string> operations;
  if (end) *end = ScanEnd{start_offset, first_sequence > 0 ? first_sequence - 1 : 0, 0};
  while (true) {
    TW_ASSIGN_OR_RETURN(FrameRead fr, readV4Frame(ctx, src, offset, *dec));
    if (!fr.found) {
      // A damaged commit stays damage even when the log ends inside it.
      if (open && open->damage) return open->damage;
      return {};
    }
    V4Record rec;
    Error decoded = json::UnmarshalInto(fr.json, rec);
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
      c.id = rec.commit_id;
      c.operation_id = rec.operation_id;
      c.operation_hash = rec.operation_hash;
      c.first_sequence = rec.first_sequence;
      c.event_count = rec.event_count;
      c.turn_id = rec.turn_id;
      c.writer_generation = rec.writer_generation;
      c.created_at = rec.created_at;
      open->begin_offset = offset;
      open->damage = fr.damage;
      open->digest.Update(fr.json);
      open->digest.Update(std::string_view("\0", 1));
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
      e.id = ev.id;
      e.sequence = ev.sequence;
      e.kind = ev.kind;
      e.optional = ev.optional;
      e.required = ev.required;
      if (ev.payload_ref && resolve_payloads) {
        auto bytes = resolveContentPayload(ctx, content, *ev.payload_ref);
        if (!bytes.ok()) return Errorf("%w: read v4 event %s payload: %w", ErrDamagedStore, ev.id, bytes.error());
        e.payload = json::RawMessage(std::move(*bytes));
      } else if (ev.payload_ref) {
        e.payload_ref = ev.payload_ref;
      } else {
        e.payload = json::RawMessage(std::move(ev.payload.bytes));
      }
      c.events.push_back(std::move(e));
      open->digest.Update(fr.json);
      open->digest.Update(std::string_view("\0", 1));
    } else if (rec.record_type == kEnd) {
      if (!open || open->commit.id != rec.commit_id || open->commit.first_sequence != rec.first_sequence ||
          open->commit.event_count != rec.event_count ||
          static_cast<int64_t>(open->commit.events.size()) != rec.event_count) {
        return Errorf("%w: invalid v4 batch end at %d", ErrDamagedStore, offset);
      }
      if (!open->damage) open->damage = fr.damage;
      const std::string computed = HexEncode(open->digest.Finish());
      if (computed != rec.sha256) {
        return Errorf("%w: v4 batch %s checksum is %s, expected %s", ErrDamagedStore, rec.commit_id, rec.sha256,
                      computed);
      }
      if (open->damage) return open->damage;
      Commit commit = std::move(open->commit);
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
      if (end) {
        end->durable_end = offset + fr.consumed;
        end->last_sequence = commit.LastSequence();
        end->commits++;
      }
      if (visit && !visit(begin_offset, commit)) return {};
    } else {
      return Errorf("%w: unknown v4 physical record %q", ErrUnsupportedStorageVersion, rec.record_type);
    }
    offset += fr.consumed;
  }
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
