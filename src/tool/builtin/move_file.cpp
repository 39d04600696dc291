/*
 * Moves one file to a destination that must not exist yet, as a tool called with JSON arguments.
 * Execute confines both paths to the write roots, locks them, opens their parent directories and
 * then works on entry names relative to those open directories. A no-replace rename is tried
 * first, and its failure picks the path taken next: a two-step rename when both names lead to the
 * same file, a copy plus removal across filesystems, or an error. The locks are held until the
 * file store in the context, if there is one, has been told of the result.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/writer.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

struct moveArgs {
  std::string source_path;
  std::string destination_path;
};
TW_JSON_FIELDS(moveArgs, TW_JSON_FIELD(source_path, "source_path"),
               TW_JSON_FIELD(destination_path, "destination_path"));

// Runs f when the scope ends, so early returns clean up too. An empty f is skipped.
struct onExit {
  std::function<void()> f;
  ~onExit() {
    if (f) f();
  }
};

// Used for the mkdir error text only: "/w/new/a.txt" gives "/w/new".
std::string parentOf(std::string_view path) {
  return std::filesystem::path(std::string(path)).parent_path().string();
}

// The errno decides when it is EXDEV. Otherwise the message is searched, for errors that carry the
// reason only as text; it is lowercased first, so new needles must be lower case.
bool isCrossDeviceMove(const Error& err) {
  if (!err) return false;
  if (ErrnoOf(err) == EXDEV) return true;
  const std::string text = ToLower(err.Message());
  for (const char* needle : {"cross-device", "different device", "different disk", "not same device"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A fresh ".tarnwick-move-*" name in the directory, created with O_EXCL
// (fd returned open when keep_open).
Result<std::pair<std::string, int>> createMoveTemp(const fileutil::DirHandle& dir, bool keep_open) {
  // One generator per thread, so concurrent moves draw names without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = Sprintf(".tarnwick-move-%016x", static_cast<unsigned long long>(rng()));
    int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision is worth another draw; other failures end the search at once.
      if (errno == EEXIST) continue;
      return ErrnoError("open", JoinPath(dir.path(), name), errno);
    }
    if (!keep_open) {
      if (::close(fd) != 0) {
        // unlinkat may overwrite errno, so the close error is saved first.
        const int e = errno;
        ::unlinkat(dir.fd(), name.c_str(), 0);
        return ErrnoError("close", JoinPath(dir.path(), name), e);
      }
      // With keep_open false the caller gets -1 and has no descriptor to close.
      fd = -1;
    }
    return std::make_pair(name, fd);
  }
  return Error::New("could not create a temporary name");
}

// Tells two names for one directory entry from two entries for one file. With "A.txt" to "a.txt"
// on a case-insensitive filesystem, parking the source makes the destination vanish too, so the
// parked file is renamed to it. With a hard link the destination is still there, and dropping the
// parked name completes the move.
Error renameSameFileDestination(const writeParent& from, const writeParent& to) {
  TW_ASSIGN_OR_RETURN(auto tmp, createMoveTemp(from.dir, false));
  const std::string& name = tmp.first;
  // The placeholder only found an unused name; it has to go, because the rename that follows does
  // not replace an existing entry.
  if (::unlinkat(from.dir.fd(), name.c_str(), 0) != 0)
    return ErrnoError("remove", JoinPath(from.dir.path(), name), errno);
  TW_TRY(fileutil::RenameNoReplaceAt(from.dir, from.name, from.dir, name));
  struct stat a{};
  struct stat b{};
  // The parked entry is looked at without following a link, the destination with following. If the
  // destination was a symlink to the source, it dangles now, so this test fails and the source is
  // put back after the rename below is refused.
  if (::fstatat(from.dir.fd(), name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(to.dir.fd(), to.name.c_str(), &b, 0) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    // A hard link of the source at the destination: the destination keeps the file.
    if (::unlinkat(from.dir.fd(), name.c_str(), 0) != 0) {
      return ErrnoError("remove", JoinPath(from.dir.path(), name), errno);
    }
    return {};
  }
  Error err = fileutil::RenameNoReplaceAt(from.dir, name, to.dir, to.name);
  if (!err) return {};
  // The source still sits under the temporary name here, so it is given its old name back. If that
  // fails too, both errors are reported.
  if (Error restore = fileutil::RenameNoReplaceAt(from.dir, name, from.dir, from.name)) {
    return Errorf("%w; restore %s: %w", err, JoinPath(from.dir.path(), from.name), restore);
  }
  return err;
}

// The copy is completed under a temporary name and linked into place only after the source is
// found unchanged. A failure before the link leaves the source where it was and no partial
// destination.
Error copyRegularFileAndRemoveSource(const writeParent& from, const writeParent& to, const struct stat& source_info) {
  if (!S_ISREG(source_info.st_mode)) return Error::New("cross-filesystem fallback only supports regular files");
  const std::string src = JoinPath(from.dir.path(), from.name);
  const std::string dst = JoinPath(to.dir.path(), to.name);
  // O_NONBLOCK keeps the open from hanging if a fifo has taken the name since the stat.
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd in, from.dir.OpenFile(from.name, O_RDONLY | O_NONBLOCK));
  struct stat open_info{};
  if (::fstat(in.get(), &open_info) != 0) return ErrnoError("stat", src, errno);
  // The name may have been given to another file between the caller's stat and this open; device
  // and inode show it.
  if (open_info.st_dev != source_info.st_dev || open_info.st_ino != source_info.st_ino) {
    return errFileChangedAfterRead;
  }
  // Taken before the first read and compared after the copy, so a write to the source in between
  // is noticed.
  const auto before = fileops::DiskHandleSnapshot(src, in.get(), &open_info);
  // The temporary file lives in the destination directory because a hard link cannot cross
  // filesystems.
  TW_ASSIGN_OR_RETURN(auto tmp, createMoveTemp(to.dir, true));
  const std::string tmp_name = tmp.first;
  const std::string tmp_path = JoinPath(to.dir.path(), tmp_name);
  int out = tmp.second;
  // Also runs on success, when the temporary name is just a second link to the finished
  // destination.
  onExit remove_tmp{[&] {
    if (out >= 0) ::close(out);
    ::unlinkat(to.dir.fd(), tmp_name.c_str(), 0);
  }};
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", src, errno);
    }
    if (n == 0) break;
    // write may take less than asked: of 1048576 bytes, 600000 written leaves 448576 for the next
    // round.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", tmp_path, errno);
      }
      off += w;
    }
  }
  // The data must be on disk before the source, the only other copy, is removed.
  if (::fsync(out) != 0) return ErrnoError("sync", tmp_path, errno);
  // The temporary file was created as 0600. Only the permission bits carry over, so 04755 becomes
  // 0755.
  if (::fchmod(out, source_info.st_mode & 0777) != 0) return ErrnoError("chmod", tmp_path, errno);
  const int closing = out;
  // Cleared before the close, so that remove_tmp does not close the descriptor a second time.
  out = -1;
  if (::close(closing) != 0) return ErrnoError("close", tmp_path, errno);
  struct stat again{};
  if (::fstatat(from.dir.fd(), from.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError("stat", src, errno);
  }
  const auto after = fileops::DiskSnapshot(src, &again);
  if (after.first != before.first || after.second != before.second) return errFileChangedAfterRead;
  if (int e = in.Close(); e != 0) return ErrnoError("close", src, e);
  for (;;) {
    // linkat fails with EEXIST where a plain rename would overwrite, so a destination that
    // appeared during the copy is kept.
    if (::linkat(to.dir.fd(), tmp_name.c_str(), to.dir.fd(), to.name.c_str(), 0) == 0) break;
    if (errno == EINTR) continue;
    return ErrnoError2("link", tmp_path, dst, errno);
  }
  if (::unlinkat(from.dir.fd(), from.name.c_str(), 0) != 0) {
    // Both names hold the file at this point, and the message says so, because a plain retry would
    // meet the existing destination.
    return Errorf("destination committed but source removal failed: %w", ErrnoError("remove", src, errno));
  }
  return {};
}

class MoveFileTool final : public Tool, public WriteAccessDeclarer, public WriteRootSetBindable {
 public:
  explicit MoveFileTool(WriterOptions o) : o_(std::move(o)) {}

  std::string Name() const override { return "move_file"; }
  std::string Description() const override {
    return "Move or rename a file from source_path to destination_path. Creates the destination parent directory as "
           "needed. Use instead of shell mv, Move-Item, or ren for file moves so workspace confinement and file-edit "
           "permissions apply.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"source_path":{"type":"string","description":"Existing file path to move"},"destination_path":{"type":"string","description":"Destination file path; must not already exist"}},"required":["source_path","destination_path"]})json";
  }
  bool ReadOnly() const override { return false; }

  // A move changes two directories, losing an entry in one and gaining it in the other, so both
  // paths are declared.
  Result<WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const override {
    moveArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    return declareParentWriteDirs(o_.work_dir, {args.source_path, args.destination_path});
  }

  // Returns a new tool with the set bound; this one keeps its own options.
  ToolPtr WithWriteRootSet(std::shared_ptr<sandbox::WritableRootSet> set) const override {
    WriterOptions o = o_;
    o.root_set = std::move(set);
    return std::make_shared<MoveFileTool>(std::move(o));
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    moveArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.source_path.empty()) return Error::New("source_path is required");
    if (args.destination_path.empty()) return Error::New("destination_path is required");
    // Both names are resolved once, up to their last element (the entry that
    // moves), and then only opened beneath their write roots without
    // following links.
    const WriteRoots roots = effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots);
    TW_ASSIGN_OR_RETURN(const writeTarget from, confineWriteTarget(ctx, roots, o_.managed, o_.guard,
                                                                   resolveIn(o_.work_dir, args.source_path), true));
    TW_ASSIGN_OR_RETURN(const writeTarget to, confineWriteTarget(ctx, roots, o_.managed, o_.guard,
                                                                 resolveIn(o_.work_dir, args.destination_path), true));
    const std::string& src = from.path;
    const std::string& dst = to.path;
    // A directory moved into a git directory would bring whatever it holds
    // (a configuration, hooks) past the checks of single entries.
    for (const std::string& part : Split(ToLower(dst), "/")) {
      // Whole elements are compared in lower case: "/w/.GIT/hooks" is refused, "/w/.github/x" is
      // not.
      if (part == ".git") return gitPlantRefusal(args.destination_path);
    }

    struct stat pre{};
    const bool pre_ok = ::stat(src.c_str(), &pre) == 0;
    // Both targets are locked in one call, and the locks last until Execute returns, covering the
    // checks, the move and the store update.
    onExit release{
        fileops::LockMany({fileops::DiskTarget(src, pre_ok ? &pre : nullptr), fileops::DiskTarget(dst, nullptr)})};

    auto notFound = [&](Error cause) {
      return OperationError{
          {.code = "FS_NOT_FOUND", .path = src, .recovery = "inspect the current source path before retrying the move"},
          std::move(cause)}
          .ToError();
    };
    Result<writeParent> src_at = openWriteParent(from.root, src, false);
    if (!src_at.ok()) {
      if (Is(src_at.error(), kErrNotExist)) return notFound(src_at.error());
      return src_at.error();
    }
    struct stat src_info{};
    // Links are followed, so a dangling symlink counts as not found and a link to a directory is
    // refused below.
    if (::fstatat(src_at->dir.fd(), src_at->name.c_str(), &src_info, 0) != 0) {
      return notFound(ErrnoError("stat", src, errno));
    }
    if (S_ISDIR(src_info.st_mode)) return Errorf("%s is a directory; move_file only moves files", src);
    // Comes after the existence check, so moving a missing file onto itself is still an error.
    if (src == dst) return Sprintf("%s is already at %s; no changes made", src, dst);

    bool same_file = false;
    Result<writeParent> dst_at = openWriteParent(to.root, dst, false);
    struct stat dst_info{};
    // Stays ENOENT when the destination's parent is missing, since the destination is then missing
    // too.
    int dst_errno = ENOENT;
    if (dst_at.ok()) {
      dst_errno = ::fstatat(dst_at->dir.fd(), dst_at->name.c_str(), &dst_info, 0) == 0 ? 0 : errno;
    } else if (!Is(dst_at.error(), kErrNotExist)) {
      return dst_at.error();
    }
    if (dst_errno == 0) {
      if (dst_info.st_dev != src_info.st_dev || dst_info.st_ino != src_info.st_ino) {
        return OperationError{{.code = "FS_ALREADY_EXISTS",
                               .path = dst,
                               .recovery = "choose a different destination or inspect the existing target"},
                              ErrnoError2("rename", src, dst, EEXIST)}
            .ToError();
      }
      // An existing destination is accepted only when it leads to the source's own file, by a hard
      // link, a symlink or another spelling of the name.
      same_file = true;
    } else if (dst_errno != ENOENT) {
      return Errorf("stat %s: %w", dst, ErrnoError("stat", dst, dst_errno));
    }

    // Directories are created only now, so a move refused by the checks above leaves none behind.
    if (!dst_at.ok()) {
      dst_at = openWriteParent(to.root, dst, true, 0777);
      if (!dst_at.ok()) return Errorf("mkdir %s: %w", parentOf(dst), dst_at.error());
    }

    if (Error err = fileutil::RenameNoReplaceAt(src_at->dir, src_at->name, dst_at->dir, dst_at->name)) {
      // Tested first, because for one file under two names the refused rename is expected and is
      // no conflict.
      if (same_file) {
        if (Error e2 = renameSameFileDestination(*src_at, *dst_at)) return Errorf("move %s to %s: %w", src, dst, e2);
      } else if (isCrossDeviceMove(err)) {
        if (Error e2 = copyRegularFileAndRemoveSource(*src_at, *dst_at, src_info)) {
          return Errorf("move %s to %s: %w", src, dst, e2);
        }
      } else if (Is(err, kErrExist)) {
        return OperationError{{.code = "FS_ALREADY_EXISTS",
                               .path = dst,
                               .recovery = "the destination appeared concurrently; inspect it and choose another path"},
                              err}
            .ToError();
      } else {
        return Errorf("move %s to %s: %w", src, dst, err);
      }
    }

    if (std::shared_ptr<fileops::Store> store = fileops::StoreFromContext(ctx)) {
      store->ObserveAbsent(fileops::DiskTarget(src, nullptr));
      struct stat now{};
      // The move is already done, so a failed stat only skips this observation.
      if (::fstatat(dst_at->dir.fd(), dst_at->name.c_str(), &now, 0) == 0) {
        const auto snap = fileops::DiskSnapshot(dst, &now);
        store->ObservePresent(snap.first, snap.second);
      }
    }
    return Sprintf("moved %s to %s", src, dst);
  }

 private:
  WriterOptions o_;
};

}  // namespace

ToolPtr NewMoveFile(WriterOptions options) {
  return std::make_shared<MoveFileTool>(std::move(options));
}

}  // namespace tw::tool::builtin
