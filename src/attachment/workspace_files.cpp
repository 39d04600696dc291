/*
 * Turns bytes, data URLs, local image files and streams into uniquely named files in the workspace
 * attachment folder, and checks and reads such files back. The data URL and image file functions
 * decode or read their input and pass it to the functions that take bytes, which meet in
 * SaveBytes; the stream function writes its chunks itself. Both routes create the file through
 * directory handles, write it, and then call AttachmentFile::Finish, or Remove on any error. The
 * name sequence is the only mutable state shared between calls.
 */
#include "attachment/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "attachment/error.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "imagecodec/imagecodec.h"

namespace tw::attachment {
namespace {

const char kFileSizeMessage[] = "attachment must be between 1 byte and 25 MB";
const char kImageSizeMessage[] = "pasted image must be between 1 byte and 64 MB";
const char kSymlinkMessage[] = "attachment path must not contain symlinks";
const char kNotDirMessage[] = "attachment path exists but is not a directory";
const char kOutsideMessage[] = "attachment path is outside .tarnwick/attachments";

// Shared by all roots and threads, so two saves in the same microsecond still get different names.
// It restarts with the process; a clash with an older file is caught by the exclusive creation.
std::atomic<int64_t> name_sequence{0};

// The size limits count the dot, so 1 to 12 characters may follow it. Upper case is refused, so
// callers must lower the extension first. A second dot or a slash is refused too, which keeps the
// extension from adding a path element to the file name.
bool ValidExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 13 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string ExtensionOf(std::string_view file_name) {
  std::string ext = ToLowerASCII(Ext(Base(file_name)));
  return ValidExtension(ext) ? ext : ".bin";
}

// ".tarnwick/attachments/clipboard-YYYYMMDD-HHMMSS.ffffff-NNNNNN<ext>".
std::string AttachmentPath(std::string_view ext) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // fetch_add returns the old value, so the first name ends in 000001. Six digits are a minimum
  // width: after 999999 the number grows longer instead of wrapping.
  const int64_t seq = name_sequence.fetch_add(1) + 1;
  // With a four-digit year and a 19-digit sequence number the name has 52 characters, so it fits.
  char name[96];
  std::snprintf(name, sizeof name, "clipboard-%s.%06ld-%06lld", stamp, static_cast<long>(tv.tv_usec),
                static_cast<long long>(seq));
  return std::string(kAttachmentFolder) + "/" + name + std::string(ext);
}

// A blank root means the working directory. Savers resolve the root once and keep the result, so a
// later change of working directory cannot make validation look in another place. Passing an
// already absolute root again is harmless, as ReadAttachmentImageInRoot does.
Result<std::string> AbsoluteRoot(std::string_view root) {
  std::string_view r = TrimSpace(root);
  if (r.empty()) r = ".";
  if (IsAbs(r)) return CleanPath(r);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", "", errno);
  return JoinPath(buf, r);
}

Result<fileutil::DirHandle> OpenAttachmentSubdirectory(const fileutil::DirHandle& parent, std::string_view name,
                                                       bool create) {
  if (create) {
    tw::Error err = parent.MakeDir(name, 0755);
    // An existing entry is accepted here whatever it is, since another save may have just made the
    // folder; the lookup below rejects links and plain files.
    if (err && !Is(err, kErrExist)) return err;
  }
  TW_ASSIGN_OR_RETURN(struct stat st, parent.Lstat(name));
  if (S_ISLNK(st.st_mode)) return tw::Error::New(kSymlinkMessage);
  if (!S_ISDIR(st.st_mode)) return tw::Error::New(kNotDirMessage);
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir, parent.OpenDir(name));
  TW_ASSIGN_OR_RETURN(struct stat self, dir.SelfStat());
  // The lookup and the open are separate steps, so the opened folder must be the very one that was
  // examined; otherwise it was swapped in between.
  if (!fileutil::SameFile(self, st)) return tw::Error::New("attachment directory changed while opening");
  return dir;
}

// Each level is opened through the handle of the level above it, not by a full path, so both
// levels get the same link and type checks.
Result<fileutil::DirHandle> OpenAttachmentDirectoryIn(std::string_view root, bool create) {
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle top, fileutil::DirHandle::Open(root.empty() ? "." : root));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dot, OpenAttachmentSubdirectory(top, ".tarnwick", create));
  return OpenAttachmentSubdirectory(dot, "attachments", create);
}

// One file being written: its descriptor, a handle of the folder it is in,
// its name there and its status right after creation.
struct AttachmentFile {
  fileutil::UniqueFd file;
  fileutil::DirHandle directory;
  std::string name;
  struct stat identity{};

  // Walks down from the root again and requires the same folder and the same file as those held
  // open. The held descriptors keep working after a rename, so successful writes alone do not show
  // that the returned path still leads to this file. The walk does not create anything: a folder
  // that has vanished is an error.
  tw::Error Validate(std::string_view root) const {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle fresh, OpenAttachmentDirectoryIn(root, false));
    auto fresh_self = fresh.SelfStat();
    auto held_self = directory.SelfStat();
    if (!fresh_self.ok() || !held_self.ok() || !fileutil::SameFile(*fresh_self, *held_self)) {
      return tw::Error::New("attachment directory changed while saving");
    }
    struct stat open_st;
    auto named = fresh.Lstat(name);
    if (::fstat(file.get(), &open_st) != 0 || !named.ok() || !fileutil::SameFile(open_st, *named)) {
      return tw::Error::New("attachment changed while saving");
    }
    return tw::Error();
  }

  // Validates before the checks so that they are given a path that leads to the new file, and
  // again afterwards because the folder may change while they run.
  tw::Error Finish(std::string_view root, std::string_view rel, const CompletionChecks& checks) {
    TW_TRY(Validate(root));
    // Empty functions are skipped, as calling one would throw.
    for (const CompletionCheck& check : checks) {
      if (check) TW_TRY(check(rel));
    }
    TW_TRY(Validate(root));
    // A close error fails the save, since some file systems report a failed write only at that
    // point.
    if (int code = file.Close()) return ErrnoError("close", rel, code);
    return tw::Error();
  }

  // Compares the name's current file with the status taken at creation, so a file that someone
  // else has put under that name is left alone. Failures are ignored so that the caller can return
  // the error that caused the removal.
  void Remove() {
    file.Reset();
    auto named = directory.Lstat(name);
    if (named.ok() && fileutil::SameFile(*named, identity)) (void)directory.Unlink(name);
  }
};

Result<std::pair<std::string, AttachmentFile>> CreateAttachmentFileIn(std::string_view root, std::string ext) {
  // An empty or unusable extension becomes ".bin" here, whichever caller it came from.
  if (!ValidExtension(ext)) ext = ".bin";
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir, OpenAttachmentDirectoryIn(root, true));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string rel = AttachmentPath(ext);
    std::string name = Base(rel);
    auto fd = dir.CreateExclusive(name, 0644);
    if (!fd.ok()) {
      // The name is taken; the next attempt draws a new time stamp and sequence number. Any other
      // error ends the search.
      if (Is(fd.error(), kErrExist)) continue;
      return fd.error();
    }
    AttachmentFile f;
    f.file = std::move(*fd);
    f.name = std::move(name);
    if (::fstat(f.file.get(), &f.identity) != 0) {
      tw::Error err = ErrnoError("stat", rel, errno);
      // Without a recorded identity Remove could not recognise the file, so it is unlinked by
      // name, through the handle that has not been moved yet.
      f.file.Reset();
      (void)dir.Unlink(f.name);
      return err;
    }
    // Moved only on the way out, because further attempts of the loop would still need the handle.
    f.directory = std::move(dir);
    return std::make_pair(std::move(rel), std::move(f));
  }
  return tw::Error::New("create unique attachment path");
}

// write may accept only part of the data: if it takes 60 of 100 bytes, the loop goes on with the
// last 40. An interrupted call is repeated with the same data, and a result of 0 is an error so
// that the loop cannot spin forever.
tw::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "", errno);
    }
    if (n == 0) return tw::Error::New("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return tw::Error();
}

// Does not check the size or the type; callers must do that first. A failed write and a failed
// Finish both end in Remove, so an error does not leave this save's file under its name.
Result<std::string> SaveBytes(std::string_view root, std::string ext, std::string_view bytes,
                              const CompletionChecks& checks) {
  TW_ASSIGN_OR_RETURN(std::string abs_root, AbsoluteRoot(root));
  TW_ASSIGN_OR_RETURN(auto created, CreateAttachmentFileIn(abs_root, std::move(ext)));
  auto& [rel, file] = created;
  tw::Error err = WriteAll(file.file.get(), bytes);
  if (!err) err = file.Finish(abs_root, rel, checks);
  if (err) {
    file.Remove();
    return err;
  }
  return rel;
}

// Whether three quarters of the base64 payload exceed the limit plus 2.
bool PayloadTooLong(std::string_view payload, int64_t limit) {
  // Refuses an oversized payload before decoding it. Padding can make the estimate up to 2 too
  // high: 26214400 bytes encode to 8738134 groups of four, and 8738134 * 3 = 26214402, just within
  // the limit plus 2. One or two bytes too many can therefore pass, and the exact check after
  // decoding catches them.
  return static_cast<int64_t>(payload.size() / 4) * 3 > limit + 2;
}

}  // namespace

std::string DetectedImageMime(std::string_view bytes) {
  std::string t = imagecodec::SniffImageMIME(bytes);
  if (t == "image/gif" || t == "image/png" || t == "image/jpeg" || t == "image/webp") return t;
  return "";
}

// Must cover every type that DetectedImageMime returns. A type missing here would give an empty
// extension, and the image would be saved as ".bin".
std::string ImageExt(std::string_view media_type) {
  const std::string t = ToLowerASCII(TrimSpace(media_type));
  if (t == "image/gif") return ".gif";
  if (t == "image/png") return ".png";
  if (t == "image/jpeg") return ".jpg";
  if (t == "image/webp") return ".webp";
  return "";
}

Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view file_name, std::string_view bytes,
                                              const CompletionChecks& checks) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kMaxAttachmentFileBytes) {
    return tw::Error::New(kFileSizeMessage);
  }
  return SaveBytes(root, ExtensionOf(file_name), bytes, checks);
}

Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view file_name,
                                                std::string_view data_url, const CompletionChecks& checks) {
  const size_t marker = data_url.find(";base64,");
  if (!HasPrefix(data_url, "data:") || marker == std::string_view::npos) {
    return tw::Error::New("unsupported pasted file");
  }
  // The marker ";base64," is 8 characters long. The text before it is not examined, so
  // "data:;base64,QQ==" is accepted here, unlike for images.
  std::string_view payload = data_url.substr(marker + 8);
  if (PayloadTooLong(payload, kMaxAttachmentFileBytes)) return tw::Error::New(kFileSizeMessage);
  auto bytes = Base64Decode(payload);
  if (!bytes.ok()) return Errorf("decode pasted file: %w", bytes.error());
  return SaveAttachmentBytesInRoot(root, file_name, *bytes, checks);
}

Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_type, std::string_view bytes,
                                         const CompletionChecks& checks) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kMaxAttachmentImageBytes) {
    return tw::Error::New(kImageSizeMessage);
  }
  const std::string detected = DetectedImageMime(bytes);
  if (detected.empty()) return tw::Error::New("pasted data is not a supported image");
  // The declared type only has to be a supported one; it need not match the content. A PNG
  // declared as "image/jpeg" is saved with ".png".
  if (!declared_type.empty() && ImageExt(declared_type).empty()) {
    return Errorf("unsupported image type: %s", declared_type);
  }
  return SaveBytes(root, ImageExt(detected), bytes, checks);
}

Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url,
                                           const CompletionChecks& checks) {
  const size_t marker = data_url.find(";base64,");
  // A marker at 5 would mean an empty media type, so at least 6 is required. In
  // "data:image/png;base64,..." the marker is at 14, and the 9 characters from 5 on give
  // "image/png". Parameters stay in the declared type, so "image/png;name=x" is later refused as
  // unsupported.
  if (!HasPrefix(data_url, "data:") || marker == std::string_view::npos || marker < 6) {
    return tw::Error::New("unsupported pasted image");
  }
  const std::string declared = ToLowerASCII(data_url.substr(5, marker - 5));
  std::string_view payload = data_url.substr(marker + 8);
  if (PayloadTooLong(payload, kMaxAttachmentImageBytes)) return tw::Error::New(kImageSizeMessage);
  auto bytes = Base64Decode(payload);
  if (!bytes.ok()) return Errorf("decode pasted image: %w", bytes.error());
  return SaveImageBytesInRoot(root, declared, *bytes, checks);
}

Result<std::string> SaveImageFileInRoot(std::string_view root, std::string_view file_path,
                                        const CompletionChecks& checks) {
  const std::string path(file_path);
  struct stat entry;
  if (::lstat(path.c_str(), &entry) != 0) return ErrnoError("lstat", path, errno);
  if (S_ISLNK(entry.st_mode)) return tw::Error::New("pasted image path must not be a symlink");
  // Checked before opening, so that devices, FIFOs and folders are turned away without being
  // opened.
  if (!S_ISREG(entry.st_mode) || entry.st_size <= 0 || entry.st_size > kMaxAttachmentImageBytes) {
    return tw::Error::New(kImageSizeMessage);
  }
  // No-follow and non-blocking: a link or FIFO swapped in after the lookup
  // is neither followed nor waited on.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // With O_NOFOLLOW this error means that the path is now a link, although the lookup above saw
    // a regular file.
    if (errno == ELOOP) return tw::Error::New("pasted image changed while opening");
    return ErrnoError("open", path, errno);
  }
  fileutil::UniqueFd fd(raw);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return ErrnoError("stat", path, errno);
  // Catches a different regular file put in place between the lookup and the open.
  if (!fileutil::SameFile(opened, entry)) return tw::Error::New("pasted image changed while opening");
  std::string bytes;
  // One byte more than allowed, so a file that has grown past the limit is noticed without reading
  // all of it.
  const size_t want = static_cast<size_t>(kMaxAttachmentImageBytes) + 1;
  // The spare byte lets an unchanged file reach its end without growing the buffer: for 100 bytes
  // the buffer has 101, the first read can fill 100 and the next one returns 0.
  bytes.resize(std::min<size_t>(want, static_cast<size_t>(opened.st_size) + 1));
  size_t got = 0;
  while (got < want) {
    // Growing a full buffer first matters, because a read with no room would return 0 and look
    // like the end of the file.
    if (got == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kMaxAttachmentImageBytes) {
    return tw::Error::New(kImageSizeMessage);
  }
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return ErrnoError("stat", path, errno);
  // Refuses a file whose size changed while it was being read, as the bytes may then be a mix of
  // two states.
  if (!fileutil::SameFile(after, opened) || after.st_size != opened.st_size) {
    return tw::Error::New("pasted image changed while reading");
  }
  fd.Reset();
  return SaveImageBytesInRoot(root, "", bytes, checks);
}

Result<std::string> SaveAttachmentStreamInRoot(const Context& ctx, std::string_view root, std::string_view file_name,
                                               sessioncontent::Reader* reader, const CompletionChecks& checks) {
  // Checked before anything is created, so a call that is already cancelled leaves no file or
  // folder behind.
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::string abs_root, AbsoluteRoot(root));
  TW_ASSIGN_OR_RETURN(auto created, CreateAttachmentFileIn(abs_root, ExtensionOf(file_name)));
  auto& [rel, file] = created;
  // The lambda gathers all early returns, cancellation included, so that a single place below
  // removes the file.
  auto copy = [&]() -> tw::Error {
    if (reader == nullptr) return tw::Error::New("attachment is empty");
    std::string buf(65536, '\0');
    int64_t total = 0;
    while (true) {
      TW_TRY(ctx.Err());
      TW_ASSIGN_OR_RETURN(size_t n, reader->Read(buf.data(), buf.size()));
      if (n == 0) break;
      // The read may have blocked for a long time, so a chunk that arrives after cancellation is
      // not written.
      TW_TRY(ctx.Err());
      TW_TRY(WriteAll(file.file.get(), std::string_view(buf.data(), n)));
      total += static_cast<int64_t>(n);
    }
    TW_TRY(ctx.Err());
    // Emptiness is known only once the stream has ended, when the file already exists; the error
    // makes the code below remove it.
    if (total == 0) return tw::Error::New("attachment is empty");
    return file.Finish(abs_root, rel, checks);
  };
  if (tw::Error err = copy()) {
    file.Remove();
    return err;
  }
  return rel;
}

Result<std::string> CleanAttachmentPathInRoot(std::string_view root, std::string_view rel_path) {
  if (HasPrefix(rel_path, "/")) return tw::Error::New("attachment path must be relative");
  const std::string clean = CleanPath(rel_path);
  // The trailing slash demands something below the folder: ".tarnwick/attachments" itself fails,
  // and so does ".tarnwick/attachments-old/x".
  if (!HasPrefix(clean, std::string(kAttachmentFolder) + "/")) return tw::Error::New(kOutsideMessage);
  TW_ASSIGN_OR_RETURN(std::string abs_root, AbsoluteRoot(root));
  // The walk further down starts below the folder, so these two levels need their own check.
  for (const std::string& dir : {JoinPath(abs_root, ".tarnwick"), JoinPath(abs_root, kAttachmentFolder)}) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("lstat", dir, errno);
    if (S_ISLNK(st.st_mode)) return tw::Error::New(kSymlinkMessage);
    if (!S_ISDIR(st.st_mode)) return tw::Error::New(kNotDirMessage);
  }
  const std::string folder = JoinPath(abs_root, kAttachmentFolder);
  const std::string full = JoinPath(abs_root, clean);
  TW_ASSIGN_OR_RETURN(std::string within, RelPath(folder, full));
  if (within == "." || within == ".." || HasPrefix(within, "../")) return tw::Error::New(kOutsideMessage);
  std::string walk = folder;
  // Looks at every element from the folder down, so each must exist, the last one included. Only
  // links are refused, so the result may name a folder as well as a file.
  for (const std::string& part : Split(within, "/")) {
    if (part.empty() || part == ".") continue;
    walk = JoinPath(walk, part);
    struct stat st;
    if (::lstat(walk.c_str(), &st) != 0) return ErrnoError("lstat", walk, errno);
    if (S_ISLNK(st.st_mode)) return tw::Error::New(kSymlinkMessage);
  }
  return full;
}

Result<AttachmentImage> ReadAttachmentImageInRoot(std::string_view root, std::string_view rel_path) {
  TW_ASSIGN_OR_RETURN(std::string abs_root, AbsoluteRoot(root));
  // Only the outcome of the check is used; the read below takes the root and the cleaned relative
  // path.
  TW_TRY(CleanAttachmentPathInRoot(abs_root, rel_path).error());
  TW_ASSIGN_OR_RETURN(std::string bytes,
                      ReadPathBytes(abs_root, CleanPath(rel_path), kAttachmentFolder, kMaxAttachmentImageBytes));
  std::string mime = DetectedImageMime(bytes);
  if (mime.empty()) return tw::Error::New("attachment is not an image");
  return AttachmentImage{std::move(bytes), std::move(mime)};
}

Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view rel_path) {
  TW_ASSIGN_OR_RETURN(AttachmentImage image, ReadAttachmentImageInRoot(root, rel_path));
  // The media type was detected from the same bytes, so the label follows the content and not the
  // file's extension.
  return "data:" + image.mime + ";base64," + Base64Encode(image.bytes);
}

}  // namespace tw::attachment
