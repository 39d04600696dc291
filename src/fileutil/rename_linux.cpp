/*
 * Wraps Linux renameat2 for a rename that refuses an existing target and for a swap of two paths,
 * passing its result through.
 */
#include <fcntl.h>
#include <stdio.h>

#include "fileutil/atomic_write.h"

namespace tw::fileutil::internal {

int RenameNoReplaceCall(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  return ::renameat2(from_dirfd, from, to_dirfd, to, RENAME_NOREPLACE);
}

int RenameExchangeCall(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

}  // namespace tw::fileutil::internal
