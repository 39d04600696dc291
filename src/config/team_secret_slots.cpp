/*
 * Keeps each secret in its own file under a random name, which callers hold as the reference to
 * it. SaveWithIntent first leaves a marker of the same name in another directory; RecoverPending
 * later walks those markers, deletes the values whose names were not published, and then drops the
 * markers. Directory syncs between the steps fix their order on disk, so a crash at any point can
 * be picked up by the next recovery. Fingerprint is separate: it digests requests with a key
 * stored beside the slots.
 */
#include "config/team_secret_slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "fileutil/private_dirs.h"
#include "identitylock/identitylock.h"

namespace tw::config {
namespace {

// Serves as the version of an intent; RecoverPending accepts exactly these two bytes.
constexpr std::string_view kIntentContent = "1\n";

// Syncing a file does not cover its directory entry, so creating or removing a name becomes
// durable only through a sync of the directory.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("sync", dir, e);
  return {};
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes within 0 to 15; a negative char would index outside the
  // table. Byte 0xA7 gives "a7".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

bool ValidTeamSecretSlotName(std::string_view name) {
  // 35 is "ts-" plus 32 hex digits, the form saveSlot produces. Since "/" and "." cannot occur, a
  // valid name cannot lead out of the directory.
  if (name.size() != 35 || name.substr(0, 3) != "ts-") return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TeamSecretSlots DefaultTeamSecretSlots() {
  TeamSecretSlots s;
  const std::string store = UserCredentialsPath();
  // Without a credentials path dir stays empty, and saving, reading, Remove and Fingerprint then
  // return an error.
  if (!store.empty()) s.dir = JoinPath(Dir(store), "team-secret-slots");
  return s;
}

Result<std::string> TeamSecretSlots::Save(const Context& ctx, std::string_view value) const {
  return saveSlot(ctx, value, "");
}

Result<std::string> TeamSecretSlots::SaveWithIntent(const Context& ctx, std::string_view value,
                                                    std::string_view intent_dir) const {
  if (intent_dir.empty()) return Errorf("Team secret intent directory required");
  return saveSlot(ctx, value, intent_dir);
}

Result<std::string> TeamSecretSlots::saveSlot(const Context& ctx, std::string_view value,
                                              std::string_view intent_dir) const {
  if (Error err = ctx.Err()) return err;
  if (dir.empty() || value.size() < kTeamSecretMinBytes || value.size() > kTeamSecretMaxBytes) {
    return Errorf("invalid Team secret slot value");
  }
  TW_TRY(fileutil::MakePrivateDirs(dir));
  const std::string name = "ts-" + RandomHex(16);
  if (!intent_dir.empty()) {
    // The intent is durable before the value exists, so a crash leaves
    // nothing that recovery cannot find.
    const std::string idir(intent_dir);
    TW_TRY(fileutil::MakePrivateDirs(idir));
    // Syncing the parent makes a newly created intent directory itself durable; the sync after the
    // write does the same for the intent's name.
    TW_TRY(syncDir(Dir(idir)));
    TW_TRY(fileutil::AtomicWriteFile(JoinPath(idir, name), kIntentContent, 0600));
    TW_TRY(syncDir(idir));
  }
  // The intent remains after success as well as failure. The caller has to have the name in the
  // published set before RecoverPending next runs, or the value is deleted.
  TW_TRY(fileutil::AtomicWriteFile(JoinPath(dir, name), value, 0600));
  return name;
}

Result<std::string> TeamSecretSlots::Read(std::string_view slot) const {
  if (dir.empty() || !ValidTeamSecretSlotName(slot)) return Errorf("invalid Team secret slot reference");
  Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(dir);
  if (!root.ok()) return Errorf("Team secret storage unavailable");
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
  Result<fileutil::UniqueFd> fd = root->OpenFile(slot, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return Errorf("Team secret slot unavailable");
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kTeamSecretMaxBytes)) {
    return Errorf("Team secret slot unavailable");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("Team secret slot unavailable");
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading because the file may grow after fstat.
    if (content.size() > kTeamSecretMaxBytes) return Errorf("Team secret slot unavailable");
  }
  if (content.size() < kTeamSecretMinBytes) return Errorf("Team secret slot invalid");
  return content;
}

Error TeamSecretSlots::Remove(std::string_view slot) const {
  if (dir.empty() || !ValidTeamSecretSlotName(slot)) return Errorf("invalid Team secret slot reference");
  Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(dir);
  if (!root.ok()) {
    if (Is(root.error(), kErrNotExist)) return {};
    return Errorf("Team secret cleanup unavailable");
  }
  Result<struct stat> st = root->Stat(slot);
  if (!st.ok()) {
    // A slot already gone counts as removed, so Remove can be repeated. The sync still runs, in
    // case an earlier call unlinked the name but failed to sync.
    if (Is(st.error(), kErrNotExist)) return syncDir(dir);
    return Errorf("Team secret cleanup requires a regular slot");
  }
  if (!S_ISREG(st->st_mode)) return Errorf("Team secret cleanup requires a regular slot");
  if (::unlinkat(root->fd(), std::string(slot).c_str(), 0) != 0) {
    return Errorf("Team secret cleanup failed; it will retry while Desktop is open");
  }
  return syncDir(dir);
}

// Does not check the name, so the caller must have validated it, as RecoverPending does. Unlike
// Remove, it passes on the underlying error in most cases.
Error TeamSecretSlots::removeUnpublished(std::string_view slot) const {
  Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(dir);
  if (!root.ok()) {
    if (Is(root.error(), kErrNotExist)) return {};
    return root.error();
  }
  Result<struct stat> st = root->Stat(slot);
  if (!st.ok()) {
    if (!Is(st.error(), kErrNotExist)) return st.error();
  } else {
    if (!S_ISREG(st->st_mode)) return Errorf("Team secret cleanup requires a regular slot");
    if (::unlinkat(root->fd(), std::string(slot).c_str(), 0) != 0) {
      return ErrnoError("remove", JoinPath(dir, slot), errno);
    }
  }
  return syncDir(dir);
}

Error TeamSecretSlots::RecoverPending(const Context& ctx, std::string_view intent_dir,
                                      const std::set<std::string>& published) const {
  const std::string idir(intent_dir);
  Result<fileutil::DirHandle> intents = fileutil::DirHandle::Open(idir);
  if (!intents.ok()) {
    if (Is(intents.error(), kErrNotExist)) return {};
    return intents.error();
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, intents->ListNames());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (Error err = ctx.Err()) return err;
    // Names of another form are skipped, but a slot name with unexpected content stops the whole
    // recovery and leaves that intent and the later ones in place.
    if (!ValidTeamSecretSlotName(name)) continue;
    Result<struct stat> st = intents->Stat(name);
    if (!st.ok() || !S_ISREG(st->st_mode) || st->st_size != static_cast<off_t>(kIntentContent.size())) {
      return Errorf("invalid Team secret creation intent");
    }
    Result<std::string> content = intents->ReadFile(name);
    if (!content.ok() || *content != kIntentContent) return Errorf("unknown Team secret creation intent version");
    // The value goes first and the intent last. A crash in between leaves the intent, and the next
    // run finds the value missing and carries on; the reverse order could leave a value that
    // nothing points to.
    if (!published.count(name)) TW_TRY(removeUnpublished(name));
    TW_TRY(syncDir(Dir(idir)));
    if (::unlinkat(intents->fd(), name.c_str(), 0) != 0) return ErrnoError("remove", JoinPath(idir, name), errno);
    TW_TRY(syncDir(idir));
  }
  return {};
}

// The digest is an HMAC-SHA256 in 64 hex digits. The key persists in the directory, so equal
// requests give equal fingerprints across processes as long as that file stays.
Result<std::string> TeamSecretSlots::Fingerprint(const Context& ctx, std::string_view request) const {
  if (dir.empty()) return Errorf("Team secret storage unavailable");
  TW_TRY(fileutil::MakePrivateDirs(dir));
  // Waiting for the lock ends after five seconds, or sooner if the caller's context ends. Without
  // the lock, two first calls could each draw a key, and one would return a digest under a key
  // that was then replaced.
  auto [lock_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  Result<identitylock::Release> release =
      identitylock::AcquireMode(lock_ctx, JoinPath(dir, "fingerprint.lock"), identitylock::Mode::kExclusive);
  if (!release.ok()) {
    cancel();
    return release.error();
  }
  // From here until finish() runs there must be no early return, or the lock would stay held;
  // failures are therefore recorded in usable.
  auto finish = [&] {
    (*release)();
    cancel();
  };
  const std::string key_path = JoinPath(dir, "fingerprint-key");
  std::string key;
  bool usable = false;
  int fd = ::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Larger than the 32-byte key, so an overlong file shows: 40 bytes are read as 40 and refused
    // below instead of being cut to 32.
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n >= 0) {
      key.assign(buf, static_cast<size_t>(n));
      usable = true;
    }
  } else if (errno == ENOENT) {
    // A key is drawn only when the file does not exist. Other open failures, such as a symbolic
    // link refused by O_NOFOLLOW, end in the error below, so an existing key is not replaced.
    key = RandomBytes(32);
    usable = !fileutil::AtomicWriteFile(key_path, key, 0600);
  }
  finish();
  if (!usable || key.size() != 32) return Errorf("Team secret request fingerprint unavailable");
  return hexOf(HmacSha256(key, request));
}

}  // namespace tw::config
