/*
 * Wraps macOS renameatx_np for a rename that refuses an existing target and for a swap of two
 * paths, passing its result through.
 */
#include <fcntl.h>
#include <stdio.h>

#include "fileutil/atomic_write.h"

namespace tw::fileutil::internal {

int RenameNoReplaceCall(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  return ::renameatx_np(from_dirfd, from, to_dirfd, to, RENAME_EXCL);
}

int RenameExchangeCall(const char* a, const char* b) {
  return ::renameatx_np(AT_FDCWD, a, AT_FDCWD, b, RENAME_SWAP);
}

}  // namespace tw::fileutil::internal
