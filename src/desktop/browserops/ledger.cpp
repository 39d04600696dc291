/*
 * Keeps the table of operations in memory and writes it out whole on each change. Reserve and
 * Settle alter file_ under mu_, call persistLocked and undo the alteration in memory when that
 * fails. Open and ReadDiagnostics share decodeFile, but only Open turns leftover reservations into
 * unknown ones; the other shows them as stored. The reading methods take the same mutex and hand
 * out copies, so callers never hold references into the table.
 */
#include "desktop/browserops/ledger.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"

namespace tw::desktop::browserops {

TW_JSON_DEFINE(Operation);
TW_JSON_DEFINE(LedgerFile);

void WriteJson(json::Writer& w, const Timestamp& t) {
  w.String(t.time.In(Zone::UTC()).FormatRFC3339Nano());
}

Error ReadJson(const json::Value& v, Timestamp& t) {
  // A null leaves t as it was, which is the zero time in a fresh record.
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(t.time, Time::ParseRFC3339(v.AsString()));
  return Error();
}

namespace {

const RE2& idPattern() {
  // Built on first use and deliberately never deleted, so it stays usable while other statics are
  // destroyed at exit.
  static const RE2* pattern = new RE2("^[A-Za-z0-9_-]{1,100}$");
  return *pattern;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6. After EINTR nothing was taken and the same bytes are offered again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The file's contents, read and checked as Open and ReadDiagnostics read
// them: a version other than 1 is refused before the strict decode, so a
// newer file is named as such even when it has members this build lacks.
Error decodeFile(std::string_view data, LedgerFile& out, bool& unsupported) {
  unsupported = false;
  // Text that does not parse, or a version that is not an integer, is not reported here; it falls
  // through to the strict decode, which supplies the error.
  if (Result<json::Value> v = json::Value::Parse(data); v.ok() && v->IsObject()) {
    if (std::optional<json::Value> version = v->Find("version")) {
      Result<int64_t> n = version->AsInt64();
      if (n.ok() && *n != 1) {
        out.version = *n;
        unsupported = true;
        return Error();
      }
    }
  }
  TW_TRY(json::UnmarshalStrict(data, out));
  unsupported = out.version != 1;
  return Error();
}

}  // namespace

Result<std::unique_ptr<Ledger>> Ledger::Open(std::string path, const Clock* clock) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Ledger> ledger(new Ledger(std::move(path), clock ? clock : &RealClock()));
  Result<std::string> data = ReadWholeFile(ledger->path_);
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) return ledger;
    return data.error();
  }
  LedgerFile file;
  bool unsupported = false;
  if (Error err = decodeFile(*data, file, unsupported)) return Errorf("browser ledger %s: %w", ledger->path_, err);
  if (unsupported) return Errorf("browser ledger %s: unsupported version %d", ledger->path_, file.version);
  // Nobody else can reach the ledger yet, but persistLocked requires mu_. Being declared after
  // ledger, the lock is released before a failing return destroys the mutex.
  std::lock_guard lock(ledger->mu_);
  ledger->file_ = std::move(file);
  bool changed = false;
  // Read once, so all operations recovered in this start share one settlement time.
  const Timestamp now = ledger->now();
  for (auto& [id, op] : ledger->file_.operations) {
    if (!op || op->state != kStateReserved) continue;
    op->state = std::string(kStateUnknown);
    op->settled_at = now;
    op->reason = std::string(kReasonProcessExited);
    changed = true;
  }
  if (changed) TW_TRY(ledger->persistLocked());
  return ledger;
}

Timestamp Ledger::now() const {
  return Timestamp{Time::FromWallTime(clock_->Now())};
}

Error Ledger::Reserve(Operation op) {
  if (!RE2::FullMatch(op.id, idPattern())) return Error::New("browser operation id must match [A-Za-z0-9_-]{1,100}");
  std::lock_guard lock(mu_);
  // The check is on the key, so an entry that is null also blocks its id.
  if (file_.operations.count(op.id) > 0) return Error::New("browser operation id already recorded");
  // State and times are set here, whatever the caller put in them.
  op.state = std::string(kStateReserved);
  op.reserved_at = now();
  op.settled_at = Timestamp{};
  // Copied first, because op is moved into the table and the id is needed again for the undo.
  const std::string id = op.id;
  file_.operations.emplace(id, std::move(op));
  if (Error err = persistLocked()) {
    file_.operations.erase(id);
    return err;
  }
  return Error();
}

Error Ledger::Settle(std::string_view id, std::string_view state, std::string_view reason) {
  if (state == kStateReserved) return Errorf("browser operation %s: cannot settle to reserved", id);
  std::lock_guard lock(mu_);
  auto it = file_.operations.find(std::string(id));
  if (it == file_.operations.end() || !it->second) return Error::New("browser operation not reserved");
  Operation& op = *it->second;
  if (op.state != kStateReserved) return Error::New("browser operation already settled");
  // A whole copy lets a failed write restore state, time and reason together.
  const Operation before = op;
  op.state = std::string(state);
  op.settled_at = now();
  op.reason = std::string(reason);
  if (Error err = persistLocked()) {
    op = before;
    return err;
  }
  return Error();
}

std::optional<Operation> Ledger::Lookup(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = file_.operations.find(std::string(id));
  if (it == file_.operations.end()) return std::nullopt;
  // A null entry gives an empty result, the same as an absent id.
  return it->second;
}

std::vector<Operation> Ledger::Unsettled() const {
  std::vector<Operation> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, op] : file_.operations) {
      if (op && op->state == kStateUnknown) out.push_back(*op);
    }
  }
  // The map yields ids in order, and a stable sort keeps that order among equal times. The copies
  // are sorted after the lock is released.
  std::stable_sort(out.begin(), out.end(),
                   [](const Operation& a, const Operation& b) { return a.reserved_at.time < b.reserved_at.time; });
  return out;
}

DiagnosticSnapshot Ledger::Diagnostics(std::string_view scope) const {
  std::lock_guard lock(mu_);
  return internal::diagnosticSnapshot(file_.operations, scope);
}

// The whole file through a temporary name beside it (created exclusively,
// 0600), flushed, renamed over the file, and then the directory flushed:
// without that last flush a crash could bring back the file before the
// rename, forgetting an id that was already used and sent.
Error Ledger::persistLocked() {
  json::WriteOptions options;
  options.indented = true;
  options.indent = "  ";
  json::Writer w(std::move(options));
  // The file only grows: room for the last one and a record more saves
  // the text's regrowth on every write.
  w.Reserve(last_size_ + 4096);
  w.Write(file_);
  std::string data = w.Take();
  if (w.error()) return w.error();
  // Only a size hint for the next Reserve of the buffer, so it may change even if the write below
  // fails.
  last_size_ = data.size();
  TW_TRY(fileutil::MakePrivateDirs(Dir(path_)));
  // Placed in the ledger's own directory, because a rename cannot cross file systems.
  const std::string tmp = path_ + "." + RandomHex(8) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  Error err = writeAll(fd, data, tmp);
  // The umask may have removed bits from the mode given to open; this sets exactly 0600.
  if (!err && ::fchmod(fd, 0600) != 0) err = ErrnoError("chmod", tmp, errno);
  // The data must be on disk before the rename, or a crash could leave the ledger's name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp, errno);
  // The descriptor is closed on every path, but an earlier error is the one kept.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = ErrnoError2("rename", tmp, path_, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return fileutil::SyncParentDir(path_);
}

Result<DiagnosticSnapshot> ReadDiagnostics(const std::string& path, std::string_view scope) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string data;
  char buf[65536];
  Error err;
  // Reading goes on at exactly the budget, to tell a file that ends there from a longer one. At
  // most one buffer beyond it is held, 64 MiB plus 64 KiB.
  while (static_cast<int64_t>(data.size()) <= kDiagnosticReadBudget) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read", path, errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  if (static_cast<int64_t>(data.size()) > kDiagnosticReadBudget) {
    return Error::New("browser ledger exceeds diagnostic read budget");
  }
  LedgerFile file;
  bool unsupported = false;
  TW_TRY(decodeFile(data, file, unsupported));
  if (unsupported) return Error::New("unsupported browser ledger version");
  return internal::diagnosticSnapshot(file.operations, scope);
}

}  // namespace tw::desktop::browserops
