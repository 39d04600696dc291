#pragma once

// The one way the system writes a whole file: the data goes into a
// temporary file beside the target, is flushed to stable storage and given
// its final permission bits, and only then is put in place by a rename
// (replacing the target) or a hard link (never replacing one). Where the
// file system allows, the temporary file has no name while it is written
// (O_TMPFILE): a new file is linked straight to its name, a replacement gets
// the hidden name ".atomic-<random>.tmp" only for its rename; elsewhere it
// is that named file from the start. Readers see the old file or the
// complete new one; a crash leaves at most a stray temporary file (see
// stale_temps.h), and a kill during the write of an unnamed one leaves
// nothing. No lock is taken: concurrent writers of one
// target never mix bytes, the last rename wins. Callers that need
// read-modify-write exclusion take a file lock first.
//
// Every failure before the publish step leaves the target untouched and
// removes the temporary file; a failed publish removes it as well.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::fileutil {

class DirHandle;

// Rename retry policy of ReplaceFile and ClaimRename: at most this many
// retries after the first attempt, the n-th waiting n * kRenameRetryStep.
inline constexpr int kRenameMaxRetries = 12;
inline constexpr std::chrono::milliseconds kRenameRetryStep{20};

// Lenient atomic write: temporary file, then rename over the target; a rename
// across volumes falls back to a (non-atomic) copy. The parent directory is
// not flushed. `perm` is applied explicitly, so the umask does not reduce it.
// Missing parent directories are created (0755 when perm grants group or
// other bits, else 0700).
Error AtomicWriteFile(std::string_view path, std::string_view data, mode_t perm);

// Strict atomic write: no copy fallback (a cross-volume rename fails), and the
// parent directory is flushed after the rename (a failed flush is not reported:
// the new content is in place).
Error AtomicWriteFileStrict(std::string_view path, std::string_view data, mode_t perm);

// Replacement of a file that its readers rebuild when it is missing or
// damaged (an index, a cache): temporary file and rename, with nothing
// flushed to stable storage. Readers see the old file or the complete new
// one while the machine runs; after a power loss the target may be the old
// file, empty or missing. No copy fallback.
Error ReplaceDisposableFile(std::string_view path, std::string_view data, mode_t perm);

// Where a producer hands over the bytes of a file, piece by piece, as it
// makes them; an error it returns ends the write.
using WriteSink = std::function<Error(std::string_view piece)>;
using FileProducer = std::function<Error(const WriteSink& sink)>;
// ReplaceDisposableFile of the bytes produce hands over, so that a large
// file is never whole in memory: they are written as they come (gathered
// into blocks of 64 KiB). produce runs once; when it fails, nothing is
// published and the temporary file goes.
Error ReplaceDisposableFileFrom(std::string_view path, const FileProducer& produce, mode_t perm);

// Replacement whose rename a power loss may undo: the content is flushed
// before the rename (so the target is never empty or torn, only the old or
// the new file), the directory is not flushed afterwards. For a state whose
// previous version is an acceptable outcome of a crash until a later strict
// write of the same directory, which makes this one durable too. No copy
// fallback.
Error AtomicReplaceFileOrdered(std::string_view path, std::string_view data, mode_t perm);

// Strict atomic write of the file that `path` finally names once symbolic
// links are resolved (the path as given when resolving fails). When that file
// exists its own permission bits replace `perm`. A link stays a link.
Error AtomicOverwriteFileStrict(std::string_view path, std::string_view data, mode_t perm);

// Create-only write: publishes with a hard link, so an existing target is
// never replaced; then fails with "publish new file <path>: link ...: file
// exists" (Is(err, kErrExist)) and the target keeps its content.
Error AtomicCreateFile(std::string_view path, std::string_view data, mode_t perm);

// The same writes relative to an open directory, for callers that opened it
// themselves (for instance beneath a root without following links): `name`
// is one element in `dir`, the temporary file is created in that directory
// and every step works on the descriptor, so nothing is looked up by path
// again. A link at `name` is replaced (AtomicWriteFileAt) or counts as an
// existing target (AtomicCreateFileAt); it is never followed. Missing
// directories are not created. AtomicWriteFileAt is strict: no copy
// fallback, the directory is flushed after the rename. After a write the
// stray temporary files of killed writes in `dir` are removed
// (RemoveStaleAtomicTempsAt).
Error AtomicWriteFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm);
Error AtomicCreateFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm);

// AtomicCreateFileAt in two steps, for a caller that makes something else
// durable while the bytes go to disk: PrepareNewFileAt writes and flushes
// them into a file of dir that has no name yet (nothing is visible, and a
// prepared file dropped or left by a kill leaves nothing), and
// CreatePreparedFileAt then gives it `name` as AtomicCreateFileAt does, with
// the same data and perm. Where the file system cannot make unnamed files
// the first step holds nothing and the second writes the bytes.
struct PreparedNewFile {
  UniqueFd unnamed;  // empty where unnamed files cannot be made
};
Result<PreparedNewFile> PrepareNewFileAt(const DirHandle& dir, std::string_view name, std::string_view data,
                                         mode_t perm);
Error CreatePreparedFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm,
                           PreparedNewFile prepared);

// Moves an existing file over the target, retrying transient failures while
// the source exists; across volumes it copies (lenient). No directory flush.
Error ReplaceFile(std::string_view source, std::string_view target);

// Moves a file over the target with the retry policy and no copy fallback.
Error ClaimRename(std::string_view source, std::string_view target);

// One rename that fails when `newpath` exists (the platform's file-exists
// error, Is(err, kErrExist)). No retries, no fallback.
Error RenameNoReplace(std::string_view oldpath, std::string_view newpath);
// The same for one element in each of two open directories.
Error RenameNoReplaceAt(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir, std::string_view to);

// Swaps two existing entries in one step (renameat2 RENAME_EXCHANGE,
// renameatx_np RENAME_SWAP): each name then holds what the other held, and
// no reader sees either name missing. Fails when either is missing.
Error ExchangePaths(std::string_view a, std::string_view b);

// Flushes the directory that holds `path`. File systems that cannot flush a
// directory (EINVAL, ENOTSUP, ENOSYS) count as success.
Error SyncParentDir(std::string_view path);

namespace internal {

// Seams for tests that need failures the machine will not produce on demand.
// Each defaults to the real system call; set them only while no write runs.
struct AtomicWriteHooks {
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
AtomicWriteHooks& Hooks();
// Restores every hook to the real call.
void ResetHooks();

// The platform's rename that never replaces (renameat2 RENAME_NOREPLACE,
// renameatx_np RENAME_EXCL): 0, or -1 with errno set.
int RenameNoReplaceCall(int from_dirfd, const char* from, int to_dirfd, const char* to);
// The platform's rename that swaps two entries: 0, or -1 with errno set.
int RenameExchangeCall(const char* a, const char* b);

}  // namespace internal
}  // namespace tw::fileutil
