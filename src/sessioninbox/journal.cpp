/*
 * Converts between journal lines and manifest changes. readInboxState is the reading path: it
 * decodes the manifest and, for schema 4, hands the journal's bytes to foldJournal, which checks
 * each line with readLine, builds the next manifest with applyRecord and adopts it only once it
 * validates. encodeJournalLine goes the other way and finds the differences with diffMap.
 * liveJournalBodies shares the line check but needs no manifest. Failing to read a file is an
 * error, while a bad line merely ends the journal.
 */
#include "sessioninbox/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "sessioninbox/inbox.h"
#include "sessioninbox/store.h"

namespace tw::sessioninbox {
namespace {

// One change to the queue. The settings and the order are stated in full, while items, keys and
// receipts are only differences from the manifest before, so a record means nothing without that
// manifest.
struct journalRecord {
  int64_t revision = 0;
  Time updated_at;
  std::string run_id;
  bool paused = false;
  bool recovered = false;
  int recovered_count = 0;
  // Every id left in the queue. A removed item has no entry elsewhere: it is simply absent here.
  std::vector<std::string> order;
  std::vector<InboxItemMeta> put;
  std::map<std::string, std::string> idempotency;
  std::map<std::string, std::string> idempotency_hashes;
  std::vector<std::string> idempotency_dropped;
  std::vector<std::string> idempotency_hashes_dropped;
  std::map<std::string, idempotencyReceipt> receipts;
  std::vector<std::string> receipts_dropped;
  std::string body_blob;
  Bytes body;
};
TW_JSON_FIELDS(journalRecord, TW_JSON_FIELD(revision, "revision"), TW_JSON_FIELD(updated_at, "updatedAt"),
               TW_JSON_FIELD(run_id, "runId", json::OmitEmpty), TW_JSON_FIELD(paused, "paused"),
               TW_JSON_FIELD(recovered, "recovered"), TW_JSON_FIELD(recovered_count, "recoveredCount", json::OmitEmpty),
               TW_JSON_FIELD(order, "order"), TW_JSON_FIELD(put, "put", json::OmitEmpty),
               TW_JSON_FIELD(idempotency, "idempotency", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_hashes, "idempotencyHashes", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_dropped, "idempotencyDropped", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_hashes_dropped, "idempotencyHashesDropped", json::OmitEmpty),
               TW_JSON_FIELD(receipts, "receipts", json::OmitEmpty),
               TW_JSON_FIELD(receipts_dropped, "receiptsDropped", json::OmitEmpty),
               TW_JSON_FIELD(body_blob, "bodyBlob", json::OmitEmpty), TW_JSON_FIELD(body, "body", json::OmitEmpty));

// The entries of after that before lacks or holds differently go to set,
// the keys only before holds to dropped.
template <class V>
void diffMap(const std::map<std::string, V>& before, const std::map<std::string, V>& after,
             std::map<std::string, V>& set, std::vector<std::string>* dropped) {
  // Walks both maps in step, which works because both are sorted by key. Before {a:1, b:2} and
  // after {b:3, c:4} give dropped a and set b:3, c:4; a key equal in both maps is left out.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      if (dropped) dropped->push_back(b->first);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      set.insert(*a);
      ++a;
    } else {
      if (!(a->second == b->second)) set.insert(*a);
      ++a;
      ++b;
    }
  }
}

template <class V>
void applyMap(std::map<std::string, V>& m, std::map<std::string, V>& set, const std::vector<std::string>& dropped) {
  // Drops come first, so a key both dropped and set ends up set. The values are moved out of set,
  // which leaves the record used up.
  for (const std::string& key : dropped) m.erase(key);
  for (auto& [key, value] : set) m[key] = std::move(value);
}

// Applies r to a copy of m; false when it does not fit m.
bool applyRecord(const manifest& m, journalRecord& r, manifest& out) {
  std::map<std::string_view, const InboxItemMeta*> current;
  for (const InboxItemMeta& it : m.items) current.emplace(it.id, &it);
  std::map<std::string_view, InboxItemMeta*> given;
  for (InboxItemMeta& it : r.put) given.emplace(it.id, &it);
  // The record carries no schema, so the manifest's is kept. Everything is built in out: m stays
  // untouched when the record turns out not to fit.
  out.schema_version = m.schema_version;
  out.revision = r.revision;
  out.run_id = r.run_id;
  out.paused = r.paused;
  out.recovered = r.recovered;
  out.recovered_count = r.recovered_count;
  out.updated_at = r.updated_at;
  out.items.reserve(r.order.size());
  // The order decides membership too: with a and b in m, order b, c and c in put, the result is b,
  // c and a is gone.
  for (const std::string& id : r.order) {
    if (auto g = given.find(id); g != given.end()) {
      out.items.push_back(std::move(*g->second));
    } else if (auto c = current.find(id); c != current.end()) {
      out.items.push_back(*c->second);
    } else {
      // An id found in neither place means the record was made from another manifest.
      return false;
    }
  }
  out.idempotency = m.idempotency;
  out.idempotency_hashes = m.idempotency_hashes;
  out.receipts = m.receipts;
  applyMap(out.idempotency, r.idempotency, r.idempotency_dropped);
  applyMap(out.idempotency_hashes, r.idempotency_hashes, r.idempotency_hashes_dropped);
  applyMap(out.receipts, r.receipts, r.receipts_dropped);
  return true;
}

}  // namespace

Result<std::string> encodeJournalLine(const manifest& before, const manifest& after, std::string_view body_blob,
                                      std::string_view body_bytes) {
  journalRecord r;
  r.revision = after.revision;
  r.updated_at = after.updated_at;
  r.run_id = after.run_id;
  r.paused = after.paused;
  r.recovered = after.recovered;
  r.recovered_count = after.recovered_count;
  std::map<std::string_view, const InboxItemMeta*> old;
  for (const InboxItemMeta& it : before.items) old.emplace(it.id, &it);
  r.order.reserve(after.items.size());
  for (const InboxItemMeta& it : after.items) {
    r.order.push_back(it.id);
    auto o = old.find(it.id);
    // Unchanged items are named in order only; the reader takes them from its own manifest.
    if (o == old.end() || !(*o->second == it)) r.put.push_back(it);
  }
  diffMap(before.idempotency, after.idempotency, r.idempotency, &r.idempotency_dropped);
  diffMap(before.idempotency_hashes, after.idempotency_hashes, r.idempotency_hashes, &r.idempotency_hashes_dropped);
  diffMap(before.receipts, after.receipts, r.receipts, &r.receipts_dropped);
  if (!body_blob.empty()) {
    r.body_blob = std::string(body_blob);
    r.body.data = std::string(body_bytes);
  }
  TW_ASSIGN_OR_RETURN(std::string record, json::Marshal(r));
  // The hash covers the record alone, not the space or the newline; those are the 2 extra bytes
  // reserved below.
  std::string line = sha256Hex(record);
  line.reserve(line.size() + record.size() + 2);
  line.push_back(' ');
  line += record;
  line.push_back('\n');
  return line;
}

namespace {

// Reads the whole line at `at` into r; false at the end or a damaged line.
bool readLine(std::string_view text, size_t at, journalRecord& r, size_t& end) {
  // A last line without its newline counts as cut short, even if its record would be complete.
  end = text.find('\n', at);
  if (end == std::string_view::npos) return false;
  const std::string_view line = text.substr(at, end - at);
  // 66 is 64 hash digits, the space and at least one byte of record.
  if (line.size() < 66 || line[64] != ' ') return false;
  const std::string_view record = line.substr(65);
  // The hash is compared before decoding, so a damaged record never reaches the JSON parser.
  if (sha256Hex(record) != line.substr(0, 64)) return false;
  return !json::UnmarshalInto(record, r);
}

}  // namespace

JournalFold foldJournal(manifest& m, std::string_view text) {
  JournalFold out;
  bool applying = false;
  size_t at = 0;
  while (at < text.size()) {
    journalRecord r;
    size_t end = 0;
    if (!readLine(text, at, r, end)) break;
    if (r.revision <= m.revision && !applying) {
      // Already in the manifest.
      at = end + 1;
      out.valid = at;
      continue;
    }
    // A gap ends the journal: the record's differences assume the manifest of exactly one revision
    // earlier.
    if (r.revision != m.revision + 1) break;
    // Built aside, so that a line that fails any check below leaves m at the last good revision.
    manifest next;
    if (!applyRecord(m, r, next) || validateManifest(&next, false)) break;
    if (!r.body_blob.empty()) {
      // This check has to come before m is replaced, or the line would be half taken: its items
      // folded but its body lost.
      if (!validBlobStem(r.body_blob)) break;
      out.bodies[r.body_blob] = std::move(r.body.data);
    }
    m = std::move(next);
    applying = true;
    ++out.folded;
    at = end + 1;
    // Moves only past accepted lines, so after a break it marks where the first unusable line
    // begins.
    out.valid = at;
  }
  return out;
}

// Replays the lines without checking revisions. If one line puts i1 with blob i1 and a later one
// with blob i1.x, only the body of i1.x is returned, and none if the last order lacks i1.
std::map<std::string, std::string> liveJournalBodies(std::string_view text) {
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> blob_of;
  std::vector<std::string> order;
  size_t at = 0;
  while (at < text.size()) {
    journalRecord r;
    size_t end = 0;
    if (!readLine(text, at, r, end)) break;
    if (!r.body_blob.empty() && validBlobStem(r.body_blob)) bodies[r.body_blob] = std::move(r.body.data);
    for (const InboxItemMeta& it : r.put) blob_of[it.id] = it.blob_name;
    // Each order is complete, so the last one replaces those before it.
    order = std::move(r.order);
    at = end + 1;
  }
  std::map<std::string, std::string> out;
  for (const std::string& id : order) {
    auto blob = blob_of.find(id);
    // No line gave this item, so its blob name is known only to the manifest.
    if (blob == blob_of.end()) continue;
    if (auto body = bodies.find(blob->second); body != bodies.end()) out[body->first] = std::move(body->second);
  }
  return out;
}

Result<std::string> readJournalFrom(const std::string& dir, int64_t offset, bool* exists) {
  const std::string path = JoinPath(dir, kJournalFile);
  if (exists) *exists = false;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
  // before fstat can reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return ErrnoError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("sessioninbox: journal is not a regular file");
  }
  if (exists) *exists = true;
  // Folded into a new manifest at 1 MiB, so far below this.
  if (st.st_size - offset > kManifestReadLimit) {
    ::close(fd);
    return Errorf("sessioninbox: journal exceeds %d bytes", kManifestReadLimit);
  }
  // Read in pieces up to the first NUL byte: lines hold none, and the room
  // made for lines to come is zeros.
  std::string out;
  // An offset at or past the end gives 0, so the loop is skipped and the result is empty.
  const size_t limit = st.st_size > offset ? static_cast<size_t>(st.st_size - offset) : 0;
  size_t piece = 4096;  // most reads find nothing new: a NUL at once
  while (out.size() < limit) {
    const size_t at = out.size();
    out.resize(std::min(limit, at + piece));
    // Pieces grow fourfold, 4096, 16384, 65536 and so on, up to 1 MiB.
    piece = std::min<size_t>(piece * 4, 1 << 20);
    const ssize_t n = ::pread(fd, out.data() + at, out.size() - at, offset + static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        // Takes back the zeros that resize added, since nothing was read into them.
        out.resize(at);
        continue;
      }
      // Saved first because close may change errno.
      const int code = errno;
      ::close(fd);
      return ErrnoError("read", path, code);
    }
    // Cuts the piece to what was read: after a short read, the leftover zeros would pass for the
    // NUL that ends the journal.
    out.resize(at + static_cast<size_t>(n));
    // The file has become shorter than fstat reported; what was read so far is the result.
    if (n == 0) break;
    if (const size_t nul = out.find('\0', at); nul != std::string::npos) {
      out.resize(nul);
      break;
    }
  }
  ::close(fd);
  return out;
}

Result<InboxState> readInboxState(const std::string& dir) {
  // A missing manifest returns its not-exist error as it is, which FrozenContentRefs turns into an
  // empty list.
  TW_ASSIGN_OR_RETURN(std::string text, readRegularFile(JoinPath(dir, "manifest.json"), kManifestReadLimit));
  InboxState out;
  TW_ASSIGN_OR_RETURN(out.m, decodeManifest(text));
  if (out.m.schema_version != kJournalSchema) return out;
  TW_ASSIGN_OR_RETURN(std::string journal, readJournalFrom(dir, 0));
  // Folds into out.m itself, whose schema stays 4 afterwards. A damaged tail is not reported: the
  // state is then that of the last good line.
  JournalFold fold = foldJournal(out.m, journal);
  out.bodies = std::move(fold.bodies);
  return out;
}

}  // namespace tw::sessioninbox
