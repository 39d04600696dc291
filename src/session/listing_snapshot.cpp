// The listing snapshot: the settled part of a persistence's metadata read
// cache, kept in the store's query cache (.query-cache/.listing-snapshot)
// so that a new process (each shell completion and `run --resume` is one)
// answers a listing from stats alone, as the process that read the
// sessions' files would, instead of opening and decoding three small files
// per session. It is disposable: a missing, damaged or foreign snapshot is
// ignored and the files are read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "session/names.h"
#include "session/persistence.h"

namespace tw::session {

namespace {

// Beside the sessions' own cache directories, named so that no session id
// (which never starts with a dot) can take the name.
constexpr std::string_view kListingSnapshotFile = ".listing-snapshot";
// The first line. Another layout of the cached records (or of their
// stamps) is another version; a snapshot of another version is ignored.
constexpr std::string_view kListingSnapshotMagic = "tarnwick listing snapshot 1";
// Far more than the entries the cache keeps would take.
constexpr size_t kListingSnapshotBudget = 64u << 20;
// The fields of a record after its stamps.
constexpr size_t kInfoFields = 17;
constexpr size_t kStampFields = 7;

// One line per record, its fields separated by tabs: a text field holds no
// tab, newline or lone backslash.
void appendField(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\t');
}

void appendNumber(std::string& out, int64_t n) {
  out += std::to_string(n);
  out.push_back('\t');
}

bool unescape(std::string_view field, std::string& out) {
  out.clear();
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      default:
        return false;
    }
  }
  return true;
}

template <class Int>
bool number(std::string_view field, Int& out) {
  const char* end = field.data() + field.size();
  auto [p, ec] = std::from_chars(field.data(), end, out);
  return ec == std::errc() && p == end && !field.empty();
}

// A time as its count of system clock ticks since the epoch; "-" when unset.
bool timeField(std::string_view field, Time& out) {
  if (field == "-") {
    out.value.reset();
    return true;
  }
  // "<ticks>" or "<ticks>@<offset seconds>".
  out.offset_seconds.reset();
  if (const size_t at = field.find('@'); at != std::string_view::npos) {
    int32_t offset = 0;
    if (!number(field.substr(at + 1), offset)) return false;
    out.offset_seconds = offset;
    field = field.substr(0, at);
  }
  WallTime::rep ticks = 0;
  if (!number(field, ticks)) return false;
  out.value = WallTime(WallTime::duration(ticks));
  return true;
}

void appendTime(std::string& out, const Time& t) {
  if (!t.value) {
    out += "-\t";
    return;
  }
  out += std::to_string(t.value->time_since_epoch().count());
  if (t.offset_seconds) out += "@" + std::to_string(*t.offset_seconds);
  out.push_back('\t');
}

std::string snapshotPath(const std::string& root) {
  return JoinPath(JoinPath(root, kQueryCacheDir), kListingSnapshotFile);
}

// The snapshot's bytes; empty when there is none or it cannot be read.
std::string readSnapshot(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return {};
  fileutil::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kListingSnapshotBudget) {
    return {};
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return out;
}

Error damaged() {
  return Error::New("session: listing snapshot is damaged");
}

// One record line; false when it is not one.
bool decodeRecord(std::string_view line, std::string_view root, listingSnapshotRecord& r) {
  thread_local std::vector<std::string_view> f;
  f.clear();
  while (true) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    f.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  // Every field ends with its tab.
  if (!line.empty() || f.size() < 3) return false;
  size_t stamps = 0;
  if (!number(f[2], stamps) || stamps == 0 || stamps > 8 || f.size() != 3 + stamps * kStampFields + kInfoFields) {
    return false;
  }
  SessionInfo& info = r.info;
  if (!unescape(f[0], info.session_id) || info.session_id.empty() || info.session_id == "." ||
      info.session_id == ".." || info.session_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return false;
  }
  Result<std::string> fp = HexDecode(f[1]);
  if (!fp.ok()) return false;
  r.fingerprint = std::move(*fp);
  r.stamps.resize(stamps);
  size_t k = 3;
  for (listingStamp& st : r.stamps) {
    int exists = 0;
    if (!number(f[k], exists) || exists < 0 || exists > 1 || !number(f[k + 1], st.dev) || !number(f[k + 2], st.ino) ||
        !number(f[k + 3], st.nlink) || !number(f[k + 4], st.size) || !number(f[k + 5], st.mtime_ns) ||
        !number(f[k + 6], st.ctime_ns)) {
      return false;
    }
    st.exists = exists == 1;
    k += kStampFields;
  }
  // The session's own directory was there when it was read.
  if (!r.stamps.front().exists) return false;
  const std::string_view* g = f.data() + k;
  if (!unescape(g[0], info.ref) || !unescape(g[1], info.codec) || !unescape(g[2], info.title) ||
      !number(g[3], info.title_sequence) || !unescape(g[4], info.model_ref) || !unescape(g[5], info.model_identity) ||
      !number(g[6], info.turns) || !timeField(g[7], info.created_at) || !timeField(g[8], info.updated_at) ||
      !number(g[9], info.event_sequence) || !number(g[10], info.result_sequence) || !unescape(g[11], info.preview) ||
      !unescape(g[12], info.metadata_status) || !unescape(g[13], info.cwd) ||
      !unescape(g[14], info.parent_session_id) || !unescape(g[15], info.origin) || !unescape(g[16], info.kind)) {
    return false;
  }
  // JoinPath(root, id) for a clean root and an id without separators.
  info.path.reserve(root.size() + 1 + info.session_id.size());
  info.path.assign(root);
  if (info.path.empty() || info.path.back() != '/') info.path.push_back('/');
  info.path += info.session_id;
  return true;
}

}  // namespace

Result<std::vector<listingSnapshotRecord>> decodeListingSnapshot(std::string_view data, std::string_view root) {
  auto line = [&data]() -> std::optional<std::string_view> {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    return l;
  };
  std::optional<std::string_view> magic = line();
  if (!magic || *magic != kListingSnapshotMagic) return Error::New("session: listing snapshot of another version");
  std::optional<std::string_view> root_line = line();
  std::string snap_root;
  if (!root_line || !unescape(*root_line, snap_root)) return damaged();
  if (snap_root != root) return Error::New("session: listing snapshot of another store");
  std::vector<listingSnapshotRecord> out;
  while (!data.empty()) {
    std::optional<std::string_view> l = line();
    listingSnapshotRecord r;
    if (!l || !decodeRecord(*l, root, r)) return damaged();
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> encodeListingSnapshot(const std::vector<listingSnapshotRecord>& records, std::string_view root) {
  std::string out;
  out.reserve(64 + records.size() * 320);
  out.append(kListingSnapshotMagic).push_back('\n');
  appendField(out, root);
  out.back() = '\n';
  for (const listingSnapshotRecord& r : records) {
    const SessionInfo& i = r.info;
    if (r.stamps.empty() || r.stamps.size() > 8) return Error::New("session: listing record without its stamps");
    appendField(out, i.session_id);
    appendField(out, HexEncode(r.fingerprint));
    appendNumber(out, static_cast<int64_t>(r.stamps.size()));
    for (const listingStamp& st : r.stamps) {
      appendNumber(out, st.exists ? 1 : 0);
      out += std::to_string(st.dev) + '\t' + std::to_string(st.ino) + '\t' + std::to_string(st.nlink) + '\t';
      appendNumber(out, st.size);
      appendNumber(out, st.mtime_ns);
      appendNumber(out, st.ctime_ns);
    }
    appendField(out, i.ref);
    appendField(out, i.codec);
    appendField(out, i.title);
    out += std::to_string(i.title_sequence) + '\t';
    appendField(out, i.model_ref);
    appendField(out, i.model_identity);
    appendNumber(out, i.turns);
    appendTime(out, i.created_at);
    appendTime(out, i.updated_at);
    out += std::to_string(i.event_sequence) + '\t' + std::to_string(i.result_sequence) + '\t';
    appendField(out, i.preview);
    appendField(out, i.metadata_status);
    appendField(out, i.cwd);
    appendField(out, i.parent_session_id);
    appendField(out, i.origin);
    appendField(out, i.kind);
    out.push_back('\n');
  }
  return out;
}

void FilesystemPersistence::loadListingSnapshot() {
  {
    std::lock_guard l(mu_);
    if (snapshot_loaded_) return;
    snapshot_loaded_ = true;
  }
  const std::string data = readSnapshot(snapshotPath(root_));
  if (data.empty()) return;
  Result<std::vector<listingSnapshotRecord>> records = decodeListingSnapshot(data, root_);
  if (!records.ok()) return;
  std::lock_guard l(mu_);
  for (listingSnapshotRecord& r : *records) {
    if (entries_.size() >= kCachedListingInfos) break;
    const std::string id = r.info.session_id;
    // What this process read itself is at least as new.
    if (entries_.count(id)) continue;
    entries_[id] = metadataRead{std::move(r.fingerprint), std::move(r.info), ++clock_, std::move(r.stamps), true};
  }
}

void FilesystemPersistence::saveListingSnapshot() {
  std::set<std::string> listed;
  {
    std::lock_guard l(names_mu_);
    if (!names_) return;
    listed.insert(names_->names.begin(), names_->names.end());
  }
  std::vector<listingSnapshotRecord> records;
  {
    std::lock_guard l(mu_);
    if (!snapshot_dirty_) return;
    snapshot_dirty_ = false;
    for (const auto& [id, e] : entries_) {
      // Unsettled entries are read again anyway; sessions no longer in the
      // store's listing are left out.
      if (!e.settled || !listed.count(id)) continue;
      records.push_back(listingSnapshotRecord{e.fingerprint, e.stamps, e.info});
    }
  }
  Result<std::string> text = encodeListingSnapshot(records, root_);
  if (!text.ok()) return;
  const std::string dir = JoinPath(root_, kQueryCacheDir);
  if (makeDirs(dir)) return;
  (void)fileutil::ReplaceDisposableFile(snapshotPath(root_), *text, 0600);
}

}  // namespace tw::session
