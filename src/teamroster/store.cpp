/*
 * Supplies the errors, pattern checks, locking and file access on which the team's data files
 * rest. A writer goes through withLock, which makes the directory and holds the file's lock while
 * its callback reads, edits and calls writeWhole or appendLine. Readers use readWhole or readJSONL
 * without a lock, and scanJSONL skips an unfinished last line so that an append in progress is not
 * taken for a record. AcquireLease works on a separate file, team.lock, and keeps it beyond a
 * single operation.
 */
#include "teamroster/store.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "fileutil/unique_fd.h"
#include "identitylock/identitylock.h"

namespace tw::teamroster {

const Error kErrInvalid = Error::Sentinel("field value is invalid");
const Error kErrTooLong = Error::Sentinel("field is too long");
const Error kErrRequired = Error::Sentinel("required field is empty");
const Error kErrNameTaken = Error::Sentinel("name is already taken");
const Error kErrNoSuchAgent = Error::Sentinel("no such agent");
const Error kErrNoSuchGroup = Error::Sentinel("no such group");
const Error kErrNoSuchExchange = Error::Sentinel("no such exchange");
const Error kErrExchangeSettled = Error::Sentinel("exchange has already settled");
const Error kErrAgentCapacity = Error::Sentinel("the team has reached its agent capacity");
const Error kErrGroupCapacity = Error::Sentinel("the team has reached its group capacity");
const Error kErrNoMainAgent = Error::Sentinel("the team needs at least one main agent");
const Error kErrGroupSize = Error::Sentinel("group size is out of range");
const Error kErrNotMember = Error::Sentinel("agent is not a member of the group");
const Error kErrCorrupt = Error::Sentinel("roster file is corrupt");
const Error kErrNewerVersion = Error::Sentinel("roster was written by a newer version");
const Error kErrConflict = Error::Sentinel("roster changed since it was read");
const Error kErrRequestReused = Error::Sentinel("request id was already used for a different message");
const Error kErrTeamOpen = Error::Sentinel("the team is open for writing in another process");
const Error kErrNoStoreDir = Error::Sentinel("teamroster: no store directory");

Error NewFieldError(std::string_view field, const Error& err) {
  std::string text = std::string(field) + ": " + err.Message();
  // err goes in twice: inside FieldError for callers that use As, and as a wrapped cause so that
  // Is still matches it.
  return Error::Typed(FieldError{std::string(field), err}, std::move(text), {err});
}

void WriteJson(json::Writer& w, const Timestamp& t) {
  w.String(t.value.FormatRFC3339Nano());
}

Error ReadJson(const json::Value& v, Timestamp& t) {
  // Null is accepted and leaves t as it was, which is the zero time in a freshly made record.
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(Time parsed, Time::ParseRFC3339(v.AsString()));
  t.value = parsed;
  return Error();
}

namespace {

struct Patterns {
  RE2 agent{"^a-[0-9a-f]{16}$"};
  RE2 group{"^g-[0-9a-f]{16}$"};
  RE2 exchange{"^x-[0-9a-f]{16}$"};
  RE2 request{"^[A-Za-z0-9._-]{1,64}$"};
  // The trailing ? lets the empty string match as well, as the lower bound 0 does in code and
  // avatar.
  RE2 ceiling{"^(read-only|workspace-write|danger-full-access)?$"};
  RE2 code{"^[a-z0-9_.]{0,64}$"};
  RE2 avatar{"^[a-z0-9-]{0,24}$"};
  RE2 hex_color{"^#[0-9a-fA-F]{6}$"};
  RE2 secret_name{"^[A-Z][A-Z0-9_]{0,39}$"};
  RE2 secret_slot{"^ts-[0-9a-f]{32}$"};
};

const Patterns& patterns() {
  // Built on the first call and never deleted, so the patterns compile once and stay usable while
  // other static objects are destroyed at exit.
  static const Patterns* p = new Patterns();
  return *p;
}

bool full(const RE2& re, std::string_view s) {
  // PartialMatch looks for a match anywhere in s. Only the ^ and $ in each pattern make it cover
  // the whole string, so a pattern added without them would accept longer text that merely
  // contains a match.
  return RE2::PartialMatch(s, re);
}

}  // namespace

bool IsAgentID(std::string_view s) {
  return full(patterns().agent, s);
}
bool IsGroupID(std::string_view s) {
  return full(patterns().group, s);
}
bool IsExchangeID(std::string_view s) {
  return full(patterns().exchange, s);
}
bool IsRequestID(std::string_view s) {
  return full(patterns().request, s);
}
bool IsPermissionCeiling(std::string_view s) {
  return full(patterns().ceiling, s);
}
bool IsLineCode(std::string_view s) {
  return full(patterns().code, s);
}
bool IsAvatarName(std::string_view s) {
  return full(patterns().avatar, s);
}
bool IsAvatarHexColor(std::string_view s) {
  return full(patterns().hex_color, s);
}
bool IsSecretName(std::string_view s) {
  return full(patterns().secret_name, s);
}
bool IsSecretSlot(std::string_view s) {
  return full(patterns().secret_slot, s);
}

Result<ReleaseFunc> Store::AcquireLease() const {
  if (Dir.empty()) return kErrNoStoreDir;
  // The lock file lies inside the directory, so the directory has to exist first.
  TW_TRY(fileutil::MakePrivateDirs(CleanPath(Dir)));
  auto lock = identitylock::TryAcquireMode(JoinPath(Dir, "team.lock"), identitylock::Mode::kExclusive);
  if (!lock.ok()) {
    // Only a lock that is already held becomes kErrTeamOpen. Other failures are passed on, so that
    // they are not mistaken for a second process.
    if (Is(lock.error(), identitylock::kErrLockHeld)) return kErrTeamOpen;
    return lock.error();
  }
  // A std::function must be copyable, so the release sits behind a shared pointer. All copies of
  // the returned function share it, and the first call of any copy frees the lease for all of
  // them.
  auto release = std::make_shared<identitylock::Release>(std::move(lock).value());
  return ReleaseFunc([release] {
    if (*release) {
      // Moved out and cleared before it runs, so a later or nested call finds it empty and does
      // nothing.
      auto r = std::move(*release);
      *release = nullptr;
      r();
    }
  });
}

namespace internal {

Error withLock(const Context& ctx, const Store& store, std::string_view dir, std::string_view file,
               const std::function<Error()>& fn) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  TW_TRY(fileutil::MakePrivateDirs(CleanPath(dir)));
  Context lock_ctx = ctx;
  std::function<void()> cancel;
  // Without a deadline the wait for a stuck holder could be endless, so kLockWait applies. With
  // the caller's own deadline cancel stays empty, hence the tests before it is called.
  if (!ctx.Deadline()) std::tie(lock_ctx, cancel) = WithTimeout(ctx, kLockWait);
  auto lock =
      identitylock::AcquireMode(lock_ctx, JoinPath(dir, std::string(file) + ".lock"), identitylock::Mode::kExclusive);
  if (!lock.ok()) {
    if (cancel) cancel();
    return lock.error();
  }
  // The error is held back until the lock is released, so a failing fn frees the lock too.
  Error err = fn();
  (*lock)();
  if (cancel) cancel();
  return err;
}

Error readWhole(std::string_view path, std::string& out, bool& found) {
  found = false;
  auto data = ReadWholeFile(std::string(path), O_CLOEXEC);
  if (!data.ok()) {
    // out is left untouched here, so callers must look at found before using it.
    if (Is(data.error(), kErrNotExist)) return Error();
    return data.error();
  }
  out = std::move(data).value();
  found = true;
  return Error();
}

Error scanJSONL(std::string_view data, std::string_view path, const std::function<Error(std::string_view)>& fn) {
  // Cuts off the tail after the last newline: in "a\nb\nc" end is 3 and body is "a\nb". Data
  // without a newline has no complete line at all.
  size_t end = data.rfind('\n');
  if (end == std::string_view::npos) return Error();
  std::string_view body = data.substr(0, end);
  int line_no = 0;
  size_t pos = 0;
  // The last line sets nl to body.size(), so pos ends one past it and stops the loop. For "a\nb"
  // pos runs 0, 2, 4.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    ++line_no;
    if (!TrimSpace(line).empty()) {
      // Wraps both errors, so Is matches kErrCorrupt as well as fn's own error.
      if (Error err = fn(line)) return Errorf("%w: %s line %d: %w", kErrCorrupt, path, line_no, err);
    }
    pos = nl + 1;
  }
  return Error();
}

Error readJSONL(std::string_view path, const std::function<Error(std::string_view)>& fn) {
  std::string data;
  bool found = false;
  TW_TRY(readWhole(path, data, found));
  if (!found) return Error();
  return scanJSONL(data, path, fn);
}

Error appendLine(std::string_view path, std::string_view encoded) {
  std::string p(path);
  // Opened for reading too, because the last byte is checked before anything is written.
  int raw = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (raw < 0) return ErrnoError("open", p, errno);
  fileutil::UniqueFd fd(raw);
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return ErrnoError("seek", p, errno);
  if (size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, size - 1) != 1) return ErrnoError("read", p, errno);
    if (last != '\n') {
      // An append interrupted part-way left a torn line: cut it so the new
      // line starts on a line of its own.
      std::string data;
      bool found = false;
      TW_TRY(readWhole(p, data, found));
      size_t nl = data.rfind('\n');
      // For "one\ntw" the last newline is at 3, so keep is 4 and "one\n" remains. Without a
      // newline the whole content is one torn line and keep is 0.
      off_t keep = nl == std::string::npos ? 0 : static_cast<off_t>(nl + 1);
      if (::ftruncate(fd.get(), keep) != 0) return ErrnoError("truncate", p, errno);
    }
  }
  // ftruncate does not move the file offset. Without this seek, a write after a cut would start at
  // the old end and leave a gap of zero bytes.
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return ErrnoError("seek", p, errno);
  std::string line(encoded);
  line.push_back('\n');
  size_t off = 0;
  // write may take only part of the line, so the loop goes on from off. An interrupted call is
  // repeated from the same place.
  while (off < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", p, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return ErrnoError("sync", p, errno);
  return Error();
}

Error writeWhole(std::string_view path, std::string_view data) {
  TW_TRY(fileutil::MakePrivateDirs(tw::Dir(path)));
  return fileutil::AtomicWriteFileStrict(path, data, 0600);
}

std::string randomHex() {
  // The 16 characters must agree with the {16} in the agent and group patterns, or newly made ids
  // would fail IsAgentID and IsGroupID.
  return RandomHex(8);
}
std::string newAgentID() {
  return "a-" + randomHex();
}
std::string newGroupID() {
  return "g-" + randomHex();
}

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // Tests decoded code points, not bytes: the second byte of "À" is 0x80, which a byte test
    // would take for a control character in the 0x7F to 0x9F range.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

Error checkLine(std::string_view field, std::string_view value, size_t max, bool required) {
  // An empty optional value is accepted at once. For other values length is checked before
  // content, so one that is both too long and has control characters reports kErrTooLong.
  if (value.empty()) return required ? NewFieldError(field, kErrRequired) : Error();
  if (RuneCount(value) > max) return NewFieldError(field, kErrTooLong);
  if (hasControl(value)) return NewFieldError(field, kErrInvalid);
  return Error();
}

}  // namespace internal
}  // namespace tw::teamroster
