/*
 * Keeps, turn by turn, the state files had before they were changed, so that it can be listed,
 * compared and restored later. Begin opens a turn in cur_ and moves the previous one to done_;
 * CaptureBefore or CaptureBeforeFromChange then adds an entry for a path, and CaptureAfter
 * completes it with the state the change left. Changes to a turn are saved as a meta.json plus
 * numbered before-files, which load reads back when New opens the store. The turns are shared
 * under mu_, and the Locked methods rely on their caller holding it, except while New is still
 * building the store.
 */
#include "checkpoint/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/time.h"
#include "checkpoint/confined.h"
#include "diff/diff.h"
#include "evidence/write_scope.h"
#include "fileutil/atomic_write.h"
#include "fileutil/stale_temps.h"
#include "textenc/textenc.h"

namespace tw::checkpoint {
namespace {

// The order of the tests decides the result. An expired payload outranks the rest, and a turn
// without entries is "none" even if it has gaps: two gaps and no entry give "none", one gap and
// one entry give "partial".
void recomputeCoverage(Checkpoint& c) {
  if (c.expired_file_payload) {
    c.coverage = "partial";
  } else if (c.files.empty()) {
    c.coverage = "none";
  } else if (!c.coverage_gaps.empty()) {
    c.coverage = "partial";
  } else {
    c.coverage = "complete";
  }
}

std::string turnDir(const std::string& dir, int64_t turn) {
  return JoinPath(dir, "turns", std::to_string(turn));
}

// The name comes from the entry's position in the record's files, so entries must keep their order
// once saved. The width of four is a minimum: 7 gives "0007.before" and 12345 gives
// "12345.before".
std::string beforeName(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04zu.before", i);
  return buf;
}

// The whole name must be a number that fits, so "12" passes while "12a" and an overflowing number
// are refused. The plus sign is skipped by hand because from_chars does not accept one.
bool parseTurn(const std::string& name, int64_t& out) {
  if (name.empty()) return false;
  const char* b = name.data();
  const char* e = b + name.size();
  if (*b == '+') b++;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// The digest of the file, read in pieces through the confined open; empty
// when it cannot be read.
std::string streamDigest(std::string_view root, std::string_view path) {
  auto f = secureOpenWorkspaceFile(root, path);
  if (!f.ok()) return "";
  Sha256Hasher h;
  // A fixed buffer keeps memory use the same for a file of any size, which matters because
  // CaptureBefore comes here for files over the capture limit.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return HexEncode(h.Finish());
}

// Keeps the raw bytes beside the decoded text, since encoding the text again need not give the
// same bytes back. The bytes are moved last because Detect and Decode still read them.
void setBeforeFromBytes(FileSnap& e, std::string bytes) {
  textenc::Kind kind = textenc::Detect(bytes);
  e.encoding = static_cast<int>(kind);
  e.content = textenc::Decode(bytes, kind);
  e.raw_content = std::move(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and payloads.

std::string NormalizeRelPath(std::string_view root, std::string_view path) {
  // Gives different spellings of a path one form, so that they compare equal: with root "/w", both
  // "a/../b.txt" and "/w/b.txt" become "b.txt".
  if (!root.empty()) {
    std::string joined = IsAbs(path) ? CleanPath(path) : CleanPath(JoinPath(root, path));
    auto rel = RelPath(CleanPath(root), joined);
    // A result that climbs out of the root is not used, and the path is then only cleaned. The
    // test looks for ".." alone or "../" in front, so a file inside the root named "..notes" still
    // counts as inside.
    if (rel.ok() && !rel->empty() && !IsAbs(*rel) && *rel != ".." && rel->rfind("../", 0) != 0) return *rel;
  }
  return CleanPath(path);
}

// Raw bytes come first because they are exact; text is encoded only when there are none. An entry
// without content yields empty bytes rather than an error, so a caller that must tell a missing
// file from an empty one has to check content first, as persistBeforeLocked does.
Result<std::string> v3PayloadBytes(const FileSnap& entry) {
  if (entry.raw_content) return *entry.raw_content;
  if (!entry.content) return std::string();
  if (entry.encoding) return textenc::Encode(*entry.content, static_cast<textenc::Kind>(*entry.encoding));
  return *entry.content;
}

// Raw bytes are used if they match the recorded digest or if none is recorded; otherwise the text
// is encoded again, as UTF-8 when no encoding is known. A revision with neither is an error, so
// lost content is never passed off as an empty file.
Result<std::string> encodeRevisionContent(const FileRevision& rev) {
  if (rev.raw_content && (rev.sha256.empty() || Digest(*rev.raw_content) == rev.sha256)) return *rev.raw_content;
  if (!rev.content) return Errorf("missing payload for %s", rev.path);
  auto kind = rev.encoding ? static_cast<textenc::Kind>(*rev.encoding) : textenc::Kind::kUTF8;
  TW_ASSIGN_OR_RETURN(std::string bytes, textenc::Encode(*rev.content, kind));
  // Decoding may have replaced bytes that the sniffer misread; only bytes
  // with the recorded digest may be written back.
  if (!rev.sha256.empty() && Digest(bytes) != rev.sha256) return Errorf("missing payload for %s", rev.path);
  return bytes;
}

std::vector<FileRevision> revisions(const Checkpoint* record) {
  std::vector<FileRevision> out;
  if (record == nullptr) return out;
  for (const auto& f : record->files) {
    FileRevision r;
    r.path = f.path;
    r.mode = f.mode;
    r.encoding = f.encoding;
    r.sha256 = f.sha256;
    r.capture_source = f.capture_source;
    r.after_sha256 = f.after_sha256;
    r.after_existed = f.after_existed;
    r.after_mode = f.after_mode;
    r.content = f.content;
    r.raw_content = f.raw_content;
    r.existed = f.Existed();
    // Runs before the payload is dropped below, so an expired entry that still had text keeps a
    // digest to compare with.
    if (r.content && r.sha256.empty()) r.sha256 = Digest(*r.content);
    // An expired entry stays in the list with its path, mode and digests but without bytes, and
    // encodeRevisionContent then reports its payload as missing.
    if (f.payload_expired) {
      r.content.reset();
      r.raw_content.reset();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The text is built before the disk is touched, so a record that cannot be encoded leaves any
// existing file as it was. Missing parent directories are created.
Error writeJSONAtomic(std::string_view path, const Checkpoint& value) {
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(value, "", "  "));
  std::error_code ec;
  std::filesystem::create_directories(Dir(path), ec);
  if (ec) return ErrnoError("mkdir", Dir(path), ec.value());
  return fileutil::AtomicWriteFileStrict(path, text, 0644);
}

Result<std::string> readFileBytes(std::string_view path) {
  return ReadWholeFile(std::string(path));
}

Error readJSONFile(std::string_view path, Checkpoint& value) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(std::string(path)));
  if (Error e = json::UnmarshalInto(data, value)) return Errorf("decode %s: %w", Base(path), e);
  return Error();
}

// ---------------------------------------------------------------------------
// Capture of one path.

namespace {

// What a capture reads of a file beyond its metadata.
enum class captureRead {
  // metadata only; the size limit is not applied either
  kNothing,
  kContent,  // the content, its digest and its encoding
  kDigest,   // the digest only, taken as the content streams past
};

// The caller must look at both gap and err. A scratch path sets only gap, a relative path without
// a root sets only err, and the other refusals set both. A file that does not exist sets neither
// and is not marked as existing.
CaptureResult capturePath(std::string_view path, int64_t limit, captureRead what, std::string_view root) {
  CaptureResult r;
  std::string abs;
  if (!path.empty() && path[0] == '/') {
    abs = std::string(path);
  } else if (root.empty()) {
    r.err = Error::New("relative path without workspace root");
    return r;
  } else {
    abs = JoinPath(root, path);
  }
  abs = CleanPath(abs);
  auto gap = [&](std::string reason, std::string detail) {
    r.gap = CoverageGap{std::move(reason), std::move(detail), "", std::string(path)};
  };
  // Tested before the confinement check, so a scratch path outside the root is reported as
  // scratch, without an error, and not as an escape from the workspace.
  if (evidence::ClassifyWriteScope(abs, root) == evidence::WriteScope::kScratch) {
    gap("scratch", "scratch path is not a project file");
    return r;
  }
  if (!root.empty()) {
    auto sp = safePath(root, abs);
    if (!sp.ok()) {
      // Only the symlink error is told apart; every other refusal by safePath is labelled as
      // outside the workspace.
      gap(Is(sp.error(), errWorkspaceSymlink) ? "symlink" : "outside_workspace", sp.error().Message());
      r.err = sp.error();
      return r;
    }
  }
  auto f = secureOpenWorkspaceFile(root, abs);
  if (!f.ok()) {
    // A missing file is a valid state, not a failure. Because no error is set, CaptureAfter can go
    // on to record that a file was deleted.
    if (Is(f.error(), kErrNotExist)) {
      r.fp.abs_path = abs;
      return r;
    }
    gap("unreadable", f.error().Message());
    r.err = f.error();
    return r;
  }
  struct stat st;
  // The open descriptor is examined, not the path, so mode, size and link count belong to the very
  // file that is read below even if the name is replaced meanwhile.
  if (::fstat(f->get(), &st) != 0) {
    r.err = ErrnoError("stat", abs, errno);
    gap("unreadable", r.err.Message());
    return r;
  }
  // Filled in before the refusals that follow, so a refused file still shows as existing, with its
  // path and mode. CaptureBefore depends on this to record such a file without content.
  r.fp.abs_path = abs;
  r.fp.existed = true;
  r.fp.is_dir = S_ISDIR(st.st_mode);
  // Only the permission bits are kept: a mode of 04755 is recorded as 0755.
  r.fp.mode = static_cast<uint32_t>(st.st_mode & 0777);
  r.fp.size = static_cast<int64_t>(st.st_size);
  uint64_t nlink = static_cast<uint64_t>(st.st_nlink);
  if (nlink > 1) {
    r.fp.nlink = nlink;
    gap("hardlink", Sprintf("hard link nlink=%d", nlink));
    r.err = Errorf("hardlink not supported: %s", abs);
    return r;
  }
  if (r.fp.is_dir) {
    gap("capture_failed", "path is a directory");
    r.err = Errorf("path is a directory: %s", abs);
    return r;
  }
  if (what != captureRead::kNothing) {
    // Zero or less stands for the default limit; the store's own captures pass 0.
    if (limit < 1) limit = kDefaultCaptureLimit;
    // Refuses by the reported size first, which saves reading a large file at all.
    if (r.fp.size > limit) {
      gap("oversized", Sprintf("size %d exceeds limit %d", r.fp.size, limit));
      r.err = Errorf("file too large: %s", abs);
      return r;
    }
    const bool keep = what == captureRead::kContent;
    std::string data;
    std::optional<Sha256Hasher> hasher;
    if (keep) {
      data.reserve(static_cast<size_t>(r.fp.size));
    } else {
      hasher.emplace();
    }
    char buf[65536];
    // One byte more than the limit is asked for, because the file may have grown since its size
    // was taken. With a limit of 10, up to 11 bytes are read: 10 are accepted, while an 11th
    // proves the file too large without reading the rest.
    const size_t want = static_cast<size_t>(limit) + 1;
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(f->get(), buf, std::min(sizeof buf, want - got));
      if (n < 0) {
        if (errno == EINTR) continue;
        r.err = ErrnoError("read", abs, errno);
        gap("unreadable", r.err.Message());
        return r;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (keep) {
        data.append(buf, static_cast<size_t>(n));
      } else {
        hasher->Update(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    if (got > static_cast<size_t>(limit)) {
      gap("oversized", Sprintf("size exceeds limit %d", limit));
      r.err = Errorf("file too large: %s", abs);
      return r;
    }
    // In this mode neither content nor encoding is set; the digest is the only result beyond the
    // metadata.
    if (!keep) {
      r.fp.sha256 = HexEncode(hasher->Finish());
      return r;
    }
    r.fp.sha256 = Digest(data);
    r.fp.encoding_kind = static_cast<int>(textenc::Detect(data));
    r.fp.content = std::move(data);
  }
  return r;
}

}  // namespace

CaptureResult CapturePath(std::string_view path, int64_t limit, bool read_content, std::string_view root) {
  return capturePath(path, limit, read_content ? captureRead::kContent : captureRead::kNothing, root);
}

// The gap is checked before the error, so a scratch path, which has a gap but no error, fails here
// as well. A missing file succeeds and is reported as not existing.
Result<Fingerprint> FingerprintPath(std::string_view root, std::string_view path) {
  CaptureResult r = CapturePath(path, 0, true, root);
  if (r.gap) return Errorf("%s: %s", r.gap->reason, r.gap->detail);
  if (r.err) return r.err;
  return std::move(r.fp);
}

// ---------------------------------------------------------------------------
// The store.

Store::Store(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {}

// Options that are not positive leave the built-in limits in place. With an empty dir the store
// lives in memory only: nothing is loaded, recovered or saved.
std::shared_ptr<Store> New(std::string_view dir, std::string_view workspace_root, const Options& options) {
  auto s = std::make_shared<Store>(std::string(dir), std::string(workspace_root));
  if (options.retain_turns > 0) s->retain_n_ = options.retain_turns;
  if (options.max_bytes > 0) s->blob_quota_ = options.max_bytes;
  if (!s->dir_.empty()) {
    s->blobs_ = std::make_shared<BlobStore>(JoinPath(s->dir_, "blobs"));
    s->load();
    // Temporary files of transaction writes that a kill interrupted.
    fileutil::RemoveStaleAtomicTemps(s->txDir(), std::chrono::system_clock::now());
    (void)s->recoverTransactions(nullptr);
    std::lock_guard l(s->mu_);
    s->collectLocked();
  }
  return s;
}

void Store::SetSessionID(std::string_view id) {
  std::lock_guard l(mu_);
  session_id_ = std::string(id);
}

// Returns pointers into done_ and cur_, so they must not be used after mu_ is released or after
// done_ or cur_ changes. The sort is stable: if two records share a turn number, the one from
// done_ comes before cur_, and findLocked returns that first one.
std::vector<Checkpoint*> Store::allLocked() {
  std::vector<Checkpoint*> out;
  for (auto& c : done_) out.push_back(&c);
  if (cur_) out.push_back(&*cur_);
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint* a, const Checkpoint* b) { return a->turn < b->turn; });
  return out;
}

Checkpoint* Store::findLocked(int64_t turn) {
  for (Checkpoint* c : allLocked())
    if (c->turn == turn) return c;
  return nullptr;
}

// Hands out a copy, which stays valid after the lock is released and does not follow later changes
// to the turn.
std::optional<Checkpoint> Store::Record(int64_t turn) {
  std::lock_guard l(mu_);
  Checkpoint* c = findLocked(turn);
  if (c == nullptr) return std::nullopt;
  return *c;
}

void Store::Begin(int64_t turn, std::string_view prompt, int64_t msg_index, std::string_view turn_id) {
  std::lock_guard l(mu_);
  // The finished turn is not saved again here, since each change to it was saved when it was made.
  if (cur_) {
    recomputeCoverage(*cur_);
    done_.push_back(std::move(*cur_));
    cur_.reset();
  }
  Checkpoint c;
  c.schema_version = 3;
  c.turn = turn;
  c.turn_id = std::string(turn_id);
  c.time = FormatRFC3339Nano(RealClock().Now());
  c.prompt = std::string(prompt);
  c.msg_index = msg_index;
  c.session_id = session_id_;
  c.coverage = "none";
  cur_ = std::move(c);
  // A path is captured once per turn, so clearing the set lets the same file get a new before
  // state in this turn.
  seen_.clear();
  last_undo_.reset();
  // Written at once, so that a process killed right after the turn began
  // leaves the turn for rewind and resume.
  persistBestEffortLocked(*cur_);
  collectLocked();
}

// Goes one past the highest number and does not fill holes: turns 0, 1 and 4 give 5. An empty
// store starts at 0.
int64_t Store::NextTurn() {
  std::lock_guard l(mu_);
  auto all = allLocked();
  if (all.empty()) return 0;
  int64_t hi = all.front()->turn;
  for (auto* c : all) hi = std::max(hi, c->turn);
  return hi + 1;
}

std::map<int64_t, int64_t> Store::Bounds() {
  std::lock_guard l(mu_);
  std::map<int64_t, int64_t> out;
  for (auto* c : allLocked()) out[c->turn] = c->msg_index;
  // Should two records share a turn number, the later one in the list wins, which puts cur_ ahead
  // of done_.
  return out;
}

std::vector<Meta> Store::List() {
  std::lock_guard l(mu_);
  std::vector<Meta> out;
  for (auto* c : allLocked()) {
    Meta m;
    m.turn = c->turn;
    m.time = c->time;
    m.prompt = c->prompt;
    for (const auto& f : c->files) m.paths.push_back(f.path);
    m.coverage = c->coverage;
    m.coverage_gaps = c->coverage_gaps;
    m.expired_file_payload = c->expired_file_payload;
    m.active_writers = c->active_writers;
    // An expired turn gets a reason instead of an undo. A turn with partial coverage can still be
    // undone, for the files it did capture.
    if (c->expired_file_payload) {
      m.disabled_reason = "file recovery payload expired";
    } else if (c->coverage != "none") {
      m.can_undo_files = !c->files.empty();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Answers with the file's state before its earliest recorded change, not its latest one. Returns
// false if the path is refused, if no entry matches, or if that earliest payload has expired, even
// when a later turn still holds content.
std::pair<checkpoint::FileState, bool> Store::FileState(std::string_view path) {
  auto want = safePath(root_, path);
  if (!want.ok()) return {{}, false};
  std::lock_guard l(mu_);
  const FileSnap* first = nullptr;
  bool owned = false;
  for (auto* c : allLocked()) {
    for (const auto& f : c->files) {
      // Both sides go through safePath, so different spellings of one file match. An entry whose
      // path is refused now is passed over.
      auto p = safePath(root_, f.path);
      if (!p.ok() || *p != *want) continue;
      if (first == nullptr) first = &f;
      // Overwritten by each match, unlike first. If turns 1 and 3 both hold the file, the content
      // comes from turn 1 and owned says whether turn 3 has an after state.
      owned = !f.after_sha256.empty() || f.after_existed.has_value();
    }
  }
  if (first == nullptr || first->payload_expired) return {{}, false};
  checkpoint::FileState st;
  st.content = first->content;
  st.encoding = first->encoding;
  st.mode = first->mode;
  st.sha256 = first->sha256;
  st.owned = owned;
  return {st, true};
}

Error Store::TruncateFrom(int64_t t) {
  std::lock_guard l(mu_);
  // Numbers are collected rather than pointers, since the records themselves are erased further
  // down.
  std::vector<int64_t> drop;
  for (auto* c : allLocked())
    if (c->turn >= t) drop.push_back(c->turn);
  if (!dir_.empty()) {
    // Directories go before the records in memory. If a removal fails, the early return leaves all
    // the turns in memory, so a repeated call tries the same ones again.
    for (int64_t n : drop) {
      forgetTurnLocked(n);
      std::error_code ec;
      std::filesystem::remove_all(turnDir(dir_, n), ec);
      if (ec) return Errorf("remove checkpoint turn %d: %w", n, ErrnoError("remove", turnDir(dir_, n), ec.value()));
    }
  }
  std::erase_if(done_, [&](const Checkpoint& c) { return c.turn >= t; });
  if (cur_ && cur_->turn >= t) {
    cur_.reset();
    // seen_ describes the current turn and has to go with it. Until the next Begin, no new entry
    // is captured.
    seen_.clear();
  }
  return Error();
}

void Store::InvalidateUndo() {
  std::lock_guard l(mu_);
  last_undo_.reset();
}

std::string Store::LastUndoTransactionID() {
  std::lock_guard l(mu_);
  // A transaction in any other state gives the same empty answer as no transaction.
  if (last_undo_ && last_undo_->state == "committed") return last_undo_->id;
  return "";
}

std::map<int64_t, std::string> Store::TurnIDs() {
  std::lock_guard l(mu_);
  std::map<int64_t, std::string> out;
  for (auto* c : allLocked()) out[c->turn] = c->turn_id;
  return out;
}

// ---------------------------------------------------------------------------
// Persistence.

Error Store::persistLocked(Checkpoint& record) {
  if (dir_.empty()) return Error();
  if (record.schema_version != 3) return Errorf("unsupported checkpoint schema %d", record.schema_version);
  return persistV3Locked(record);
}

// A failed save is logged and the turn goes on from memory. Each save writes the whole record, so
// the next one that succeeds also covers what this one missed.
void Store::persistBestEffortLocked(Checkpoint& record) {
  if (Error e = persistLocked(record)) log::Warn("checkpoint: persist failed", {{"turn", record.turn}, {"err", e}});
}

namespace {

// The stored form of an entry: everything but the before bytes, which live
// in the entry's before-file.
FileSnap storedEntry(const FileSnap& f) {
  // The encoding is left out too; load detects it again from the bytes of the before-file.
  FileSnap out;
  out.path = f.path;
  out.mode = f.mode;
  out.sha256 = f.sha256;
  out.capture_source = f.capture_source;
  out.after_sha256 = f.after_sha256;
  out.after_existed = f.after_existed;
  out.after_mode = f.after_mode;
  out.payload_expired = f.payload_expired;
  return out;
}

// The record without its entries, its gaps, its change summary and its
// prompt: what a line of a record journal carries.
Checkpoint recordFields(const Checkpoint& c) {
  // persistV3Locked builds on this and adds the omitted parts itself. A new field of Checkpoint
  // has to be copied in one of the two, or it is lost at every save.
  Checkpoint out;
  out.recovery = c.recovery;
  out.schema_version = c.schema_version;
  out.turn = c.turn;
  out.turn_id = c.turn_id;
  out.time = c.time;
  out.msg_index = c.msg_index;
  out.session_id = c.session_id;
  out.coverage = c.coverage;
  out.active_writers = c.active_writers;
  out.last_mutation_seq = c.last_mutation_seq;
  out.session_revision = c.session_revision;
  out.expired_file_payload = c.expired_file_payload;
  return out;
}

// One line of a record journal, "turns/<N>/meta.journal", which an earlier
// build kept for the current turn instead of writing meta.json at every
// change: a change to the record whose meta.json bytes have the digest
// `base`. A store folds such a journal into meta.json when it opens.
struct RecordChange {
  std::string base;
  // position of the entry in the record's files; -1 when the change touches no entry
  int64_t index = -1;
  std::optional<FileSnap> file;
  std::optional<Checkpoint> record;
  std::vector<CoverageGap> gaps;  // appended to the record's gaps
};
TW_JSON_FIELDS(RecordChange, TW_JSON_FIELD(base, "base"), TW_JSON_FIELD(index, "index"),
               TW_JSON_FIELD(file, "file", json::OmitEmpty), TW_JSON_FIELD(record, "record", json::OmitEmpty),
               TW_JSON_FIELD(gaps, "gaps", json::OmitEmpty));

constexpr std::string_view kJournalFile = "meta.journal";
}  // namespace

// The index must be the entry's position in the record, because load finds the bytes by that
// number alone. Byte counts are adjusted only for a turn that already has an item in turn_bytes_.
Error Store::persistBeforeLocked(int64_t turn, const std::string& fdir, FileSnap& entry, size_t i) {
  std::string before = JoinPath(fdir, beforeName(i));
  auto sizes = turn_bytes_.find(turn);
  if (!entry.content || entry.payload_expired) {
    // An entry without content must not have a before-file: where no digest is recorded, load
    // would take a leftover for the file's content. A file that is already gone is no error.
    if (::unlink(before.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", before, errno);
    entry.persisted_sha256.clear();
    if (sizes != turn_bytes_.end()) sizes->second.DropBefore(i);
  } else if (entry.sha256.empty() || entry.persisted_sha256 != entry.sha256) {
    // A before-file already on disk with the entry's digest is not
    // written again: its bytes never change within a record.
    TW_ASSIGN_OR_RETURN(std::string bytes, v3PayloadBytes(entry));
    TW_TRY(fileutil::AtomicWriteFile(before, bytes, 0644));
    // The mark is set only when raw bytes were written. Text that was encoded again may not have
    // the recorded digest, so such an entry stays unmarked and is written at each save.
    if (entry.raw_content && !entry.sha256.empty()) entry.persisted_sha256 = entry.sha256;
    if (sizes != turn_bytes_.end()) sizes->second.SetBefore(i, static_cast<int64_t>(bytes.size()));
  }
  return Error();
}

// The before-files are written first and meta.json last. If the process dies in between, the older
// meta.json is still in place and does not name an entry whose bytes are missing.
Error Store::persistV3Locked(Checkpoint& record) {
  std::string tdir = turnDir(dir_, record.turn);
  std::string fdir = JoinPath(tdir, "files");
  std::error_code ec;
  std::filesystem::create_directories(fdir, ec);
  if (ec) return ErrnoError("mkdir", fdir, ec.value());
  Checkpoint copy = recordFields(record);
  copy.schema_version = 3;
  copy.prompt = record.prompt;
  copy.result = record.result;
  copy.coverage_gaps = record.coverage_gaps;
  copy.files.reserve(record.files.size());
  for (size_t i = 0; i < record.files.size(); i++) {
    // The live entry is passed, not the copy, so that its persisted_sha256 is remembered and the
    // next save can skip the bytes.
    TW_TRY(persistBeforeLocked(record.turn, fdir, record.files[i], i));
    copy.files.push_back(storedEntry(record.files[i]));
  }
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(copy));
  // A record of no file restores nothing: it only marks where its turn
  // began, so it is replaced without a flush (a power loss may take it).
  if (record.files.empty()) {
    TW_TRY(fileutil::ReplaceDisposableFile(JoinPath(tdir, "meta.json"), text, 0644));
  } else {
    TW_TRY(fileutil::AtomicWriteFileStrict(JoinPath(tdir, "meta.json"), text, 0644));
  }
  if (auto sizes = turn_bytes_.find(record.turn); sizes != turn_bytes_.end()) {
    sizes->second.meta = static_cast<int64_t>(text.size());
  }
  return Error();
}

// Applies the journal's lines to c in order. True means that a journal was read, even if only its
// first part could be used, and tells load to fold it into meta.json; false means there was none
// to read.
bool Store::replayJournal(const std::string& tdir, std::string_view meta, Checkpoint& c) {
  auto bytes = ReadWholeFile(JoinPath(tdir, kJournalFile));
  if (!bytes.ok()) return false;
  const std::string base = Digest(meta);
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return true;  // torn by a crash: never acknowledged
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    RecordChange change;
    // Replay stops at the first line that does not parse, since later lines build on earlier ones.
    // What was applied so far is kept.
    if (json::UnmarshalInto(line, change)) return true;
    if (change.base != base) continue;  // left behind by an older meta.json
    if (change.record) {
      Checkpoint& r = *change.record;
      // The line's record lacks these parts, so they are moved over from c before it is replaced.
      // Without this, a change of coverage alone would wipe the turn's entries and prompt.
      r.coverage_gaps = std::move(c.coverage_gaps);
      r.files = std::move(c.files);
      r.result = std::move(c.result);
      r.prompt = std::move(c.prompt);
      r.turn = c.turn;
      r.schema_version = c.schema_version;
      c = std::move(r);
    }
    c.coverage_gaps.insert(c.coverage_gaps.end(), change.gaps.begin(), change.gaps.end());
    if (change.index >= 0 && change.file) {
      const size_t i = static_cast<size_t>(change.index);
      // With three entries, index 1 replaces the second and index 3 adds a fourth. Index 5 would
      // leave a hole, so replay ends there.
      if (i < c.files.size()) {
        c.files[i] = std::move(*change.file);
      } else if (i == c.files.size()) {
        c.files.push_back(std::move(*change.file));
      } else {
        return true;
      }
    }
  }
  return true;
}

void Store::load() {
  std::string turns = JoinPath(dir_, "turns");
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(turns, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    int64_t n = 0;
    if (!parseTurn(name, n)) continue;
    std::string tdir = JoinPath(turns, name);
    auto text = textenc::ReadFileUTF8(JoinPath(tdir, "meta.json"));
    if (!text.ok()) continue;
    Checkpoint c;
    if (json::UnmarshalInto(*text, c) || c.schema_version != 3) continue;
    // The directory name decides the turn number, whatever meta.json says, because later saves and
    // removals find the directory by that number.
    c.turn = n;
    const bool journal = replayJournal(tdir, *text, c);
    // Must run before the journal is folded: saving a record removes the before-file of an entry
    // without content, so the bytes have to be in memory first.
    for (size_t k = 0; k < c.files.size(); k++) {
      FileSnap& f = c.files[k];
      if (f.payload_expired) continue;
      auto bytes = ReadWholeFile(JoinPath(tdir, "files", beforeName(k)));
      if (!bytes.ok()) continue;
      std::string d = Digest(*bytes);
      // Bytes that do not match the recorded digest are not taken over. The entry stays, without
      // content, and cannot restore wrong bytes.
      if (!f.sha256.empty() && d != f.sha256) continue;
      setBeforeFromBytes(f, std::move(*bytes));
      // Marks the bytes as already on disk, which spares the next save from writing them again.
      if (!f.sha256.empty()) f.persisted_sha256 = f.sha256;
    }
    if (journal) {
      // The record whole in meta.json, where every reader looks; the journal
      // goes once that is done (until then a later open folds it again).
      if (Error e = persistLocked(c)) {
        log::Warn("checkpoint: persist failed", {{"turn", c.turn}, {"err", e}});
      } else {
        (void)::unlink(JoinPath(tdir, kJournalFile).c_str());
      }
    }
    done_.push_back(std::move(c));
  }
  // Names were sorted as text, which puts "10" before "2"; this puts the turns in numeric order.
  std::stable_sort(done_.begin(), done_.end(),
                   [](const Checkpoint& a, const Checkpoint& b) { return a.turn < b.turn; });
}

// ---------------------------------------------------------------------------
// Capture into the current turn.

void Store::RecordGap(std::string_view reason, std::string_view detail, std::string_view tool, std::string_view path) {
  // Does nothing when no turn is open. A gap equal in all four fields to one already held is
  // dropped, so a repeated failure neither grows the record nor causes another save.
  std::lock_guard l(mu_);
  if (!cur_) return;
  CoverageGap g{std::string(reason), std::string(detail), std::string(tool), std::string(path)};
  for (const auto& have : cur_->coverage_gaps)
    if (have == g) return;
  cur_->coverage_gaps.push_back(std::move(g));
  recomputeCoverage(*cur_);
  persistBestEffortLocked(*cur_);
}

// Reads the file before taking the lock, so slow disk access does not hold up other users of the
// store. The entry is then added only if a turn is open and the path is new to it.
void Store::CaptureBefore(std::string_view path, const CaptureBeforeOpts& opts) {
  if (path.empty()) return;
  std::string norm = NormalizeRelPath(root_, path);
  std::string source = opts.source.empty() ? "before_mutation" : opts.source;
  CaptureResult cr = CapturePath(path, 0, true, root_);
  // RecordGap takes mu_ itself, so it has to be called before the lock below.
  if (cr.gap) RecordGap(cr.gap->reason, cr.gap->detail, "", cr.gap->path);
  FileSnap e;
  e.path = std::string(path);
  e.capture_source = source;
  if (cr.fp.existed && cr.fp.content) {
    e.mode = cr.fp.mode;
    e.sha256 = cr.fp.sha256;
    setBeforeFromBytes(e, std::move(*cr.fp.content));
    // Only the raw copy is dropped for an empty file. Its content stays set to an empty text,
    // which keeps it apart from an entry without content.
    if (e.raw_content->empty()) e.raw_content.reset();
  } else if (cr.fp.existed && !cr.fp.is_dir) {
    // Found but refused (hard links, over the limit): recorded as existing
    // with its digest and no content, never as an empty file, so that no
    // rewind can empty it.
    e.mode = cr.fp.mode;
    e.sha256 = streamDigest(root_, cr.fp.abs_path);
  }
  std::lock_guard l(mu_);
  // The first capture in a turn wins. If a file goes from "a" to "b" to "c" within one turn, the
  // second call reads "b" and discards it, so the entry still holds "a".
  if (!cur_ || seen_.count(norm)) return;
  seen_.insert(norm);
  cur_->files.push_back(std::move(e));
  recomputeCoverage(*cur_);
  persistBestEffortLocked(*cur_);
  collectLocked();
}

void Store::CaptureBeforeFromChange(const CaptureBeforeOpts& opts, const diff::Change& change) {
  if (change.path.empty()) return;
  std::string norm = NormalizeRelPath(root_, change.path);
  FileSnap e;
  e.path = change.path;
  e.capture_source = opts.source.empty() ? "previewer" : opts.source;
  // A created file had no earlier state, so its entry keeps no content, digest or mode.
  if (change.kind != "create") {
    // The text from the change is only a fallback. When the file can be read, its own bytes and
    // their digest replace it below, as a digest of decoded text can differ from that of the bytes
    // on disk.
    e.content = change.old_text;
    e.sha256 = Digest(change.old_text);
    auto sp = safePath(root_, change.path);
    // Called for the mode and for gaps; without content reading, the size limit does not apply
    // here.
    CaptureResult cr = CapturePath(change.path, 0, false, root_);
    if (cr.gap) RecordGap(cr.gap->reason, cr.gap->detail, "", cr.gap->path);
    e.mode = cr.err ? 0 : cr.fp.mode;
    if (sp.ok()) {
      auto bytes = secureReadFile(root_, *sp);
      if (bytes.ok()) {
        e.sha256 = Digest(*bytes);
        setBeforeFromBytes(e, std::move(*bytes));
      }
    }
  }
  std::lock_guard l(mu_);
  if (!cur_ || seen_.count(norm)) return;
  seen_.insert(norm);
  cur_->files.push_back(std::move(e));
  recomputeCoverage(*cur_);
  persistBestEffortLocked(*cur_);
  collectLocked();
}

// Returns whether the file now differs from its before state. False also covers an empty path, a
// failed capture and a path that has no entry.
bool Store::CaptureAfter(std::string_view path, const CaptureAfterOpts& opts) {
  if (path.empty()) return false;
  std::string norm = NormalizeRelPath(root_, path);
  // Only the digest of the content is kept for the after state.
  CaptureResult cr = capturePath(path, 0, captureRead::kDigest, root_);
  if (cr.gap) RecordGap(cr.gap->reason, cr.gap->detail, "", cr.gap->path);
  if (cr.err) return false;
  std::lock_guard l(mu_);
  // Set even if no entry matches the path; in that case it reaches the disk with the next save of
  // this turn.
  if (cur_) cur_->last_mutation_seq = opts.seq;
  Checkpoint* holder = nullptr;
  FileSnap* entry = nullptr;
  auto findIn = [&](Checkpoint& c) {
    for (auto& f : c.files) {
      if (NormalizeRelPath(root_, f.path) == norm) {
        holder = &c;
        entry = &f;
        return true;
      }
    }
    return false;
  };
  // The current turn is searched first, then finished turns from newest to oldest, so a change
  // that ends after the next Begin can still complete the entry of its own turn.
  if (!cur_ || !findIn(*cur_)) {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it)
      if (findIn(*it)) break;
  }
  if (entry == nullptr) return false;
  // A change of mode alone counts: 0644 becoming 0755 with the same bytes returns true.
  bool changed = entry->Existed() != cr.fp.existed || entry->sha256 != cr.fp.sha256 || entry->mode != cr.fp.mode;
  entry->after_existed = cr.fp.existed;
  entry->after_sha256 = cr.fp.sha256;
  entry->after_mode = cr.fp.mode;
  if (cur_ && holder == &*cur_) recomputeCoverage(*cur_);
  persistBestEffortLocked(*holder);
  // The last undo is forgotten whenever an after state is recorded, even one equal to the before
  // state.
  last_undo_.reset();
  return changed;
}

// The given list replaces the earlier one rather than adding to it. With no turn open, only
// active_writers_ changes and nothing is saved.
void Store::SetActiveWriters(const std::vector<ActiveWriter>& writers) {
  std::lock_guard l(mu_);
  active_writers_ = writers;
  if (cur_) {
    cur_->active_writers = writers;
    recomputeCoverage(*cur_);
    persistBestEffortLocked(*cur_);
  }
}

}  // namespace tw::checkpoint
