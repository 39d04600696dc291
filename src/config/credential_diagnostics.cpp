// Credential store diagnostics and the one safe repair. The inspection and
// the repair use only POSIX owner and permission bits, the same on Linux and
// macOS; reparse points never occur there.

#include "config/credential_diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "fileutil/private_dirs.h"

namespace tw::config {
namespace {

constexpr std::string_view kPassed = "passed";
constexpr std::string_view kFailed = "failed";
// Unknown means that a check ran without a firm answer, such as write access judged from mode bits
// alone; kNotChecked means that it was not run.
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNotChecked = "not_checked";
constexpr std::string_view kRepairNeedsOwnedFile =
    "repair requires a current-user-owned regular file inside Tarnwick home";
constexpr std::string_view kPreviewAction =
    "would clear read-only state and add current-user read/write/replace access where required";

void add(CredentialDiagnosticReport& r, std::string_view id, std::string_view status, std::string_view path,
         std::string_view message) {
  r.checks.push_back({std::string(id), std::string(status), std::string(path), std::string(message)});
}

// A relative path is anchored at the working directory, which fails when that directory cannot be
// resolved or its path does not fit the buffer.
Result<std::string> absPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return ErrnoError("getwd", "", errno);
  return JoinPath(buf, p);
}

// Uses lstat so that a symbolic link is reported as a link and not as the file it points to.
Result<struct stat> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  return st;
}

// With data from lstat this is also true for a symbolic link, as well as for directories, FIFOs
// and devices.
bool special(const struct stat& st) {
  return !S_ISREG(st.st_mode);
}

// Reads to the end of the file to prove that it is readable, but drops the bytes, so no key can
// reach the report.
Error readWholeFile(const std::string& path) {
  // The path may have been swapped since lstat: O_NOFOLLOW refuses a link as the last component,
  // and O_NONBLOCK keeps the open from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
  }
  ::close(fd);
  return {};
}

}  // namespace

// Permission errors become one fixed sentence; other errors keep their own message, and no error
// gives an empty string.
std::string classifyCredentialAccessError(const Error& err) {
  if (!err) return "";
  if (Is(err, kErrPermission)) return "current user does not have the required access";
  return err.Message();
}

// Works only from the stat data the caller passes in, so a caller holding an open descriptor can
// judge that very file. Null info sets err, which callers check before they rely on owned.
CredentialInspection credentialPlatformInspect(std::string_view path, const struct stat* info) {
  (void)path;
  CredentialInspection out;
  if (!info) {
    out.owner = "owner unavailable";
    out.err = Errorf("owner information unavailable");
    return out;
  }
  const uid_t euid = ::geteuid();
  out.owner = Sprintf("uid %d (current uid %d)", static_cast<long long>(info->st_uid), static_cast<long long>(euid));
  out.owned = info->st_uid == euid;
  // Looks at the owner's write bit alone: mode 0444 counts as read-only and 0644 does not, while
  // 0464 still does although the group may write.
  out.read_only = (info->st_mode & 0200) == 0;
  return out;
}

// Counts journal files by name without opening them, so an unreadable or damaged journal is still
// reported as unfinished.
Result<int64_t> pendingModelCredentialTransactionCount() {
  const std::string dir = modelCredentialTransactionDir();
  if (TrimSpace(dir).empty()) return int64_t{0};
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A directory that does not exist holds no journals, so this is a count of zero and not an
    // error.
    if (errno == ENOENT) return int64_t{0};
    return ErrnoError("open", dir, errno);
  }
  int64_t count = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Only an entry known to be a directory is skipped. If fstatat fails, the entry is still
    // judged by its name.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    // Only the last suffix counts: "a.json" is included, "a.json.tmp" is not.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) == ".json") ++count;
  }
  ::closedir(d);
  return count;
}

// Tests by doing: it creates the directory if needed, then creates and renames an empty file of
// its own beside the credential file. Rename needs write access to the directory, which the mode
// bits of .env cannot show.
void probeCredentialDirectory(CredentialDiagnosticReport& report, std::string_view credential_path) {
  const std::string dir = Dir(credential_path);
  auto fail = [&](const Error& err) {
    add(report, "directory_replace_probe", kFailed, dir, classifyCredentialAccessError(err));
  };
  if (Error err = fileutil::MakePrivateDirs(dir)) return fail(err);
  const std::string tmp = JoinPath(dir, ".tarnwick-credential-probe-" + RandomHex(8));
  // O_EXCL makes the open fail if the random name already exists, so the probe never opens or
  // later removes a file it did not create under that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrnoError("open", tmp, errno));
  ::close(fd);
  const std::string renamed = tmp + ".renamed";
  // The rename error is kept until both names have been unlinked, so a failed probe also tries to
  // clean up. Whichever name does not exist simply makes its unlink fail, and that result is
  // ignored.
  Error err;
  if (::rename(tmp.c_str(), renamed.c_str()) != 0) err = ErrnoError2("rename", tmp, renamed, errno);
  ::unlink(renamed.c_str());
  ::unlink(tmp.c_str());
  if (err) return fail(err);
  add(report, "directory_replace_probe", kPassed, dir,
      "temporary create and atomic rename succeeded; the existing .env was not replaced");
}

// Opens for reading and writing without O_CREAT or O_TRUNC, so the contents stay as they are and a
// missing file is an error.
Error probeCredentialTarget(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  ::close(fd);
  return {};
}

// Walks from the credential file up to the home directory and refuses a link at any level. The
// info argument is the caller's earlier lstat result; the file must still have the same device and
// inode.
Error validateCredentialRepairPath(std::string_view home, std::string_view credential_path, const struct stat& info) {
  TW_ASSIGN_OR_RETURN(std::string abs_home, absPath(home));
  TW_ASSIGN_OR_RETURN(std::string abs_path, absPath(credential_path));
  if (!pathWithinRoot(abs_home, abs_path)) return Errorf("credential path is outside Tarnwick home");
  std::string cur = abs_path;
  for (;;) {
    TW_ASSIGN_OR_RETURN(struct stat st, lstatPath(cur));
    CredentialInspection inspection = credentialPlatformInspect(cur, &st);
    if (inspection.err) return inspection.err;
    if (S_ISLNK(st.st_mode) || inspection.reparse_point) {
      return Errorf("repair refuses linked paths or reparse points");
    }
    // Identity and type are compared for the file alone; the directories above it are checked only
    // for links and for readable owner data.
    if (cur == abs_path && (special(st) || st.st_dev != info.st_dev || st.st_ino != info.st_ino)) {
      return Errorf("credential file identity changed");
    }
    // Reached after the home directory has itself passed the link check. For /u/h/.env with home
    // /u/h, the loop examines /u/h/.env, then /u/h, and stops; /u is not examined.
    if (cur == abs_home) return {};
    std::string parent = Dir(cur);
    // The parent of the root is the root itself, so this ends the walk if home was never met.
    if (parent == cur) return Errorf("credential path is outside Tarnwick home");
    cur = std::move(parent);
  }
}

// Adds owner read and write bits through one open descriptor, then runs verify; if that fails, the
// old bits are put back. Returns the changes made, which may be none.
Result<std::vector<std::string>> credentialPlatformRepair(std::string_view path, const struct stat& info,
                                                          const std::function<Error()>& verify) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  // Keeps the descriptor open until the function returns, since the rollback after verify still
  // needs it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", p, errno);
  // Compares the file actually opened, not the path, with the one the caller examined, so a file
  // swapped in between is not changed.
  if (st.st_dev != info.st_dev || st.st_ino != info.st_ino) return Errorf("credential file identity changed");
  CredentialInspection inspection = credentialPlatformInspect(p, &st);
  if (inspection.err || !inspection.owned) return Errorf("credential owner could not be verified");
  const mode_t old_bits = st.st_mode & 0777;
  // Bits are only added: 0400 becomes 0600 and 0444 becomes 0644, so existing group and other
  // access stays.
  const mode_t new_bits = old_bits | 0600;
  if (::fchmod(fd, new_bits) != 0) return ErrnoError("chmod", p, errno);
  std::vector<std::string> actions;
  if (new_bits != old_bits) actions.push_back("added owner read/write permission");
  // Runs after the mode change because it tests the access that change should give. An empty
  // function counts as success.
  Error verr = verify ? verify() : Error();
  if (!verr) return actions;
  // Restoring through the descriptor reaches the same file even if verify failed because the path
  // now names another one.
  if (::fchmod(fd, old_bits) == 0) {
    return Errorf("verification failed: %w; changed attributes were restored", verr);
  }
  Error rollback = ErrnoError("chmod", p, errno);
  // Both errors are kept as causes, because here the file may be left with the new mode.
  return Error::WithCauses(Sprintf("verification failed: %s\nrollback failed: %s", verr.Message(), rollback.Message()),
                           {verr, rollback});
}

// Validates the path before taking the lock, so a refused path never waits for it, and again
// afterwards, because the file may have been replaced during the wait. The verify step repeats the
// check once more after the mode change.
Result<std::vector<std::string>> repairCredentialTarget(std::string_view home, std::string_view credential_path,
                                                        const struct stat& info) {
  TW_TRY(validateCredentialRepairPath(home, credential_path, info));
  TW_ASSIGN_OR_RETURN(std::function<void()> release, LockUserCredentialEdits());
  // Releases the credential lock on every return, after verification and any rollback are done.
  struct Releaser {
    std::function<void()>& f;
    ~Releaser() { f(); }
  } releaser{release};
  TW_TRY(validateCredentialRepairPath(home, credential_path, info));
  const std::string h(home), c(credential_path);
  return credentialPlatformRepair(c, info, [&]() -> Error {
    TW_TRY(validateCredentialRepairPath(h, c, info));
    return probeCredentialTarget(c);
  });
}

// Builds the report in a fixed order: location, file checks, pending transactions, directory
// probe, repair. Most failures only add an entry and let the later checks go on; an unresolved or
// outside location ends the run, since nothing else should be touched then.
CredentialDiagnosticReport DiagnoseCredentials(bool probe, bool repair, bool preview) {
  CredentialDiagnosticReport r;
  r.home = tarnwickHomeDir();
  r.credential_path = UserCredentialsPath();
  const std::string& path = r.credential_path;
  if (TrimSpace(r.home).empty() || TrimSpace(path).empty()) {
    add(r, "location", kFailed, path, "Tarnwick home could not be resolved");
    return r;
  }
  Result<std::string> abs_home = absPath(r.home);
  Result<std::string> abs_path = absPath(path);
  if (!abs_home.ok() || !abs_path.ok() || !pathWithinRoot(*abs_home, *abs_path)) {
    add(r, "location", kFailed, path, "credential path is outside Tarnwick home");
    return r;
  }
  add(r, "location", kPassed, path, "credential path is inside Tarnwick home");

  Result<struct stat> info = lstatPath(path);
  // False for a missing file and also for one that lstat could not reach; in both cases *info must
  // not be read.
  bool examined = info.ok();
  CredentialInspection inspection;
  if (!examined) {
    if (Is(info.error(), kErrNotExist)) {
      // A missing file passes, because the store need not exist before a first key is saved.
      add(r, "file_type", kPassed, path, "credential file does not exist yet");
    } else {
      add(r, "file_type", kFailed, path, classifyCredentialAccessError(info.error()));
    }
    for (std::string_view id : {"owner", "read", "writable", "reparse_point"}) {
      add(r, id, kNotChecked, path, "credential file does not exist");
    }
  } else {
    const struct stat& st = *info;
    if (S_ISLNK(st.st_mode)) {
      add(r, "file_type", kFailed, path, "credential path is a symbolic link");
    } else if (special(st)) {
      add(r, "file_type", kFailed, path, "credential path is not a regular file");
    } else {
      add(r, "file_type", kPassed, path, "regular file");
    }
    inspection = credentialPlatformInspect(path, &st);
    if (inspection.err) {
      add(r, "owner", kUnknown, path, inspection.err.Message());
    } else {
      add(r, "owner", inspection.owned ? kPassed : kFailed, path, inspection.owner);
    }
    if (inspection.reparse_point) {
      add(r, "reparse_point", kFailed, path, "credential file is a reparse point");
    } else {
      add(r, "reparse_point", kPassed, path, "not a reparse point");
    }
    if (inspection.read_only) {
      add(r, "writable", kFailed, path, "credential file is read-only");
    } else {
      // Mode bits cannot prove that a write or replace would succeed, so a set write bit gives
      // unknown and not passed.
      add(r, "writable", kUnknown, path, "not read-only; effective write and replace access has not been tested");
    }
    // A symbolic link also counts as special here, so its target is never opened.
    if (special(st) || inspection.reparse_point) {
      add(r, "read", kNotChecked, path, "refusing to read a link or special file");
    } else if (Error err = readWholeFile(path)) {
      add(r, "read", kFailed, path, classifyCredentialAccessError(err));
    } else {
      add(r, "read", kPassed, path, "credential file is readable");
    }
  }

  const std::string tx_dir = modelCredentialTransactionDir();
  Result<int64_t> pending = pendingModelCredentialTransactionCount();
  if (!pending.ok()) {
    add(r, "transactions", kUnknown, tx_dir, pending.error().Message());
  } else {
    r.pending_transactions = *pending;
    if (*pending == 0) {
      add(r, "transactions", kPassed, tx_dir, "no unfinished model credential transactions");
    } else {
      add(r, "transactions", kFailed, tx_dir, Sprintf("%d unfinished model credential transaction(s)", *pending));
    }
  }

  Error path_check;
  // Checked before the directory probe, because the probe creates files: a path that the repair
  // would refuse is not probed either. Without repair the error stays empty and only the probe
  // flag decides.
  if (repair && examined) path_check = validateCredentialRepairPath(r.home, path, *info);
  if (!probe || path_check) {
    add(r, "directory_replace_probe", kNotChecked, Dir(path), "run with --probe to test create and rename");
  } else {
    probeCredentialDirectory(r, path);
  }

  if (repair) {
    // The refusals come before the preview branch, so a preview reports the same path, type and
    // ownership problems as a real repair. The preview itself changes no mode bits.
    if (path_check) {
      add(r, "repair", kFailed, path, path_check.Message());
    } else if (!examined || special(*info) || inspection.reparse_point || !inspection.owned) {
      add(r, "repair", kFailed, path, kRepairNeedsOwnedFile);
    } else if (preview) {
      r.actions.emplace_back(kPreviewAction);
      add(r, "repair", kPassed, path, "repair preview only");
    } else {
      Result<std::vector<std::string>> actions = repairCredentialTarget(r.home, path, *info);
      if (!actions.ok()) {
        add(r, "repair", kFailed, path, actions.error().Message());
      } else {
        // The list may be empty while the repair still passes: the owner bits were already set and
        // verification succeeded.
        r.actions.insert(r.actions.end(), actions->begin(), actions->end());
        add(r, "repair", kPassed, path, "credential read/write access verified; replacement was not attempted");
      }
    }
  }
  return r;
}

TW_JSON_DEFINE(CredentialDiagnosticCheck);
TW_JSON_DEFINE(CredentialDiagnosticReport);

}  // namespace tw::config
