/*
 * Loads the bytes of one image source and checks them as an image. Source::Read picks the single
 * field that is set, gets the bytes from memory, a data URL or ReadPathBytes, and passes them to
 * ValidateImage; failures without a name receive the display name on the way out. ReadPathBytes
 * first settles the path by its text, then looks the entry up, opens it and reads it, comparing
 * the file with its name before and after so that a swap is noticed. Its test hook is process-wide
 * state behind a mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "attachment/error.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"

namespace tw::attachment {
namespace internal {
namespace {
std::mutex hook_mu;
std::function<void(std::string_view)>* read_hook = nullptr;  // guarded by hook_mu
}  // namespace

// An empty function removes the hook. Deleting the old one under the lock is sound because
// RunReadHook calls a copy.
void SetReadHookForTest(std::function<void(std::string_view stage)> hook) {
  std::lock_guard lock(hook_mu);
  delete read_hook;
  read_hook = hook ? new std::function<void(std::string_view)>(std::move(hook)) : nullptr;
}

// The hook is copied under the lock and called after it is released, so a hook may itself call
// SetReadHookForTest without deadlock.
void RunReadHook(std::string_view stage) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mu);
    if (read_hook == nullptr) return;
    hook = *read_hook;
  }
  hook(stage);
}
}  // namespace internal

namespace {

// Sorts a failed lookup or open into the attachment codes. Missing and unreadable files are marked
// as worth a retry; an unsafe path is not.
tw::Error LookupFailure(const tw::Error& err) {
  const int code = ErrnoOf(err);
  // A link on the way, or a name that climbs out, is an unsafe path.
  if (code == ELOOP || code == EXDEV) return Fail(kCodeUnsafePath, "", false, err);
  // This case is recognised by the end of its message, so a change to that wording would turn it
  // into one of the codes below.
  if (HasSuffix(err.Message(), "path escapes directory")) return Fail(kCodeUnsafePath, "", false, err);
  if (Is(err, kErrNotExist)) return Fail(kCodeMissing, "", true, err);
  return Fail(kCodeUnreadable, "", true, err);
}

tw::Error Changed() {
  return Fail(kCodeChanged, "", true);
}

// A relative path is taken from the current directory of the process.
Result<std::string> AbsolutePath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", "", errno);
  return JoinPath(buf, p);
}

// Tells whether rel names something below its base, judging by its start alone. It must therefore
// be cleaned already: "a/../../x" would pass. A name such as "..b" is accepted here.
bool Local(std::string_view rel) {
  return !rel.empty() && rel != "." && !IsAbs(rel) && rel != ".." && !HasPrefix(rel, "../");
}

// Works on the text of the path without looking at the file. An absolute path is returned without
// comparison to the root, so confine is what limits it. With root /w, "../x.png" joins to /x.png,
// which is "../x.png" seen from the root, and is refused.
Result<std::string> ResolveSourcePath(std::string_view workspace_root, std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail(kCodeUnsafePath);
  if (HasPrefix(p, "/")) return CleanPath(p);
  std::string_view root = TrimSpace(workspace_root);
  if (root.empty()) return Fail(kCodeUnsafePath, "workspace root is required for relative image paths");
  auto abs_root = AbsolutePath(root);
  if (!abs_root.ok()) return Fail(kCodeUnsafePath, "", false, abs_root.error());
  std::string joined = JoinPath(*abs_root, p);
  auto rel = RelPath(*abs_root, joined);
  if (!rel.ok()) return Fail(kCodeUnsafePath, "", false, rel.error());
  if (HasPrefix(*rel, "..")) return Fail(kCodeUnsafePath);
  return joined;
}

// Looks entries up and opens them, through the root handle when confined.
class Lookup {
 public:
  explicit Lookup(const fileutil::DirHandle* root) : root_(root) {}

  Result<struct stat> Lstat(const std::string& p) const {
    if (root_ != nullptr) return root_->Lstat(p);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return ErrnoError("lstat", p, errno);
    return st;
  }
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the place of the file, and
  // O_NOFOLLOW makes a link as the last element fail with ELOOP, which LookupFailure reports as an
  // unsafe path.
  Result<fileutil::UniqueFd> Open(const std::string& p) const {
    if (root_ != nullptr) return root_->OpenFile(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int fd;
    do {
      fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoError("open", p, errno);
    return fileutil::UniqueFd(fd);
  }

 private:
  // Borrowed, and may be null. When it is set, paths given to this class are relative to that
  // folder.
  const fileutil::DirHandle* root_;
};

// Tells whether the name still leads to the open file. A failed lookup counts as no.
bool SameSourceEntry(const Lookup& lookup, const std::string& p, const struct stat& open_st) {
  auto st = lookup.Lstat(p);
  return st.ok() && !S_ISLNK(st->st_mode) && fileutil::SameFile(*st, open_st);
}

Result<struct stat> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(kCodeUnreadable, "", true, ErrnoError("stat", "", errno));
  return st;
}

Result<std::string> DecodeDataURL(std::string_view address, int64_t limit) {
  const size_t marker = address.find(";base64,");
  // The marker must start at 6 or later, which leaves at least one character of type after
  // "data:"; "data:;base64," has it at 5.
  if (!HasPrefix(address, "data:") || marker == std::string_view::npos || marker < 6) {
    return Fail(kCodeUnsupportedFormat);
  }
  std::string_view payload = address.substr(marker + 8);
  // Bounds the payload before it is decoded. A limit of 4 bytes allows ((4 + 2) / 3) * 4 = 8
  // characters, which can hold up to 6 bytes, so the decoded size is checked again below.
  const int64_t max_len = ((limit + 2) / 3) * 4;
  if (static_cast<int64_t>(payload.size()) > max_len) return Fail(kCodeSizeLimit);
  auto decoded = Base64Decode(payload);
  if (!decoded.ok()) return Fail(kCodeCorrupt, "is damaged", false, decoded.error());
  if (decoded->empty() || static_cast<int64_t>(decoded->size()) > limit) return Fail(kCodeSizeLimit);
  return std::move(*decoded);
}

// Keeps a name that is already there, and passes errors of other kinds through unchanged.
tw::Error AnnotateName(tw::Error err, std::string_view name) {
  const Error* e = AsAttachmentError(err);
  if (e == nullptr || !e->name.empty()) return err;
  Error copy = *e;
  copy.name = std::string(name);
  return copy.ToError();
}

}  // namespace

Result<std::string> ReadPathBytes(std::string_view workspace_root, std::string_view path, std::string_view confine,
                                  int64_t max_bytes) {
  TW_ASSIGN_OR_RETURN(std::string resolved, ResolveSourcePath(workspace_root, path));
  std::optional<fileutil::DirHandle> root;
  std::string target = resolved;
  if (!confine.empty()) {
    auto abs_root = AbsolutePath(TrimSpace(workspace_root));
    if (!abs_root.ok()) return Fail(kCodeUnsafePath, "", false, abs_root.error());
    // With root /w and confine ".tarnwick/attachments", the path pics/b.png becomes
    // "../../pics/b.png" and is refused.
    auto within = RelPath(JoinPath(*abs_root, confine), resolved);
    if (!within.ok()) return Fail(kCodeUnsafePath, "", false, within.error());
    if (HasPrefix(*within, "..")) return Fail(kCodeUnsafePath);
    auto handle = fileutil::DirHandle::Open(*abs_root);
    if (!handle.ok()) return Fail(kCodeUnreadable, "", false, handle.error());
    root = std::move(*handle);
    // Lookups through the handle need a path relative to the root, and the root itself is not a
    // file to read.
    auto rel = RelPath(*abs_root, resolved);
    if (!rel.ok() || !Local(*rel)) return Fail(kCodeUnsafePath);
    target = *rel;
  }
  const Lookup lookup(root ? &*root : nullptr);
  auto entry = lookup.Lstat(target);
  if (!entry.ok()) return LookupFailure(entry.error());
  if (S_ISLNK(entry->st_mode)) return Fail(kCodeUnsafePath);
  // Checked before the open, so a directory, pipe or device found here is not opened. These share
  // the size code with empty and oversized files.
  if (!S_ISREG(entry->st_mode) || entry->st_size <= 0 || entry->st_size > max_bytes) return Fail(kCodeSizeLimit);
  auto fd = lookup.Open(target);
  if (!fd.ok()) {
    tw::Error failure = LookupFailure(fd.error());
    // A link that appeared since the lookup is a change, not an unsafe name.
    if (AsAttachmentError(failure)->code == kCodeUnsafePath) return Changed();
    return failure;
  }
  TW_ASSIGN_OR_RETURN(struct stat opened, Fstat(fd->get()));
  // The entry may have been replaced between lookup and open, so the descriptor has to match both
  // the entry seen earlier and the one there now.
  if (!fileutil::SameFile(opened, *entry) || !SameSourceEntry(lookup, target, opened)) return Changed();
  internal::RunReadHook("opened");
  std::string out;
  // Reading may go one byte past the limit, which is how a file that grew too large is recognised
  // after the loop.
  const size_t want = static_cast<size_t>(max_bytes) + 1;
  // The spare byte lets the end of the file show without growing the buffer: 100 bytes go into a
  // buffer of 101, and the next read returns 0.
  out.resize(std::min<size_t>(want, static_cast<size_t>(opened.st_size) + 1));
  size_t got = 0;
  while (got < want) {
    // A full buffer must grow before the next read, since a read of zero bytes would look like the
    // end of the file.
    if (got == out.size()) out.resize(std::min(want, out.size() * 2));
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kCodeUnreadable, "", true, ErrnoError("read", target, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (out.empty() || static_cast<int64_t>(out.size()) > max_bytes) return Fail(kCodeSizeLimit);
  internal::RunReadHook("read");
  TW_ASSIGN_OR_RETURN(struct stat after, Fstat(fd->get()));
  // Size and modification time reveal writes to the same file; the last test reveals another file
  // under its name.
  if (!fileutil::SameFile(after, opened) || after.st_size != opened.st_size ||
      fileutil::ModTimeNanos(after) != fileutil::ModTimeNanos(opened) || !SameSourceEntry(lookup, target, after)) {
    return Changed();
  }
  return out;
}

// The path is still relative to the workspace root, so it has to include the folder:
// ".tarnwick/attachments/a.png", not "a.png".
Result<std::string> ReadWorkspaceImageBytes(std::string_view workspace_root, std::string_view path) {
  return ReadPathBytes(workspace_root, path, ".tarnwick/attachments", kDefaultMaxImageBytes);
}

std::string Source::DisplayName() const {
  if (!TrimSpace(display_name).empty()) return NormalizeDisplayName(display_name);
  if (!path.empty()) return NormalizeDisplayName(Base(path));
  return "image";
}

Result<PreparedImage> Source::Read(const Context& ctx, const Policy& policy) const {
  if (tw::Error err = ctx.Err()) return CanceledError(err);
  const Policy p = policy.WithDefaults();
  // An existing reference takes precedence over the other fields and is checked only for its form.
  // Service::PrepareSource reads the stored bytes itself and does not come this way.
  if (existing) {
    TW_TRY(existing->Validate());
    return PreparedImage{DisplayName(), existing->MIME(), existing->width, existing->height, "", existing};
  }
  // An empty field counts as not set, so a source with empty bytes and nothing else is malformed.
  const int set = (!bytes.empty() ? 1 : 0) + (!path.empty() ? 1 : 0) + (!data_url.empty() ? 1 : 0);
  Result<std::string> loaded = std::string();
  if (set != 1) {
    loaded = Fail(kCodeUnsupportedFormat, "image source is malformed");
  } else if (!bytes.empty()) {
    if (static_cast<int64_t>(bytes.size()) > p.max_bytes) {
      loaded = Fail(kCodeSizeLimit);
    } else {
      loaded = bytes;
    }
  } else if (!data_url.empty()) {
    loaded = DecodeDataURL(data_url, p.max_bytes);
  } else {
    loaded = ReadPathBytes(workspace_root, path, confine, p.max_bytes);
  }
  if (!loaded.ok()) return AnnotateName(loaded.error(), DisplayName());
  auto info = ValidateImage(*loaded, declared_mime, p);
  if (!info.ok()) return AnnotateName(info.error(), DisplayName());
  // The type and size recorded are those ValidateImage reports, not the declared type.
  return PreparedImage{DisplayName(), info->media_type, info->width, info->height, std::move(*loaded), std::nullopt};
}

}  // namespace tw::attachment
