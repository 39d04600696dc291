#include <stdio.h>

#include <cerrno>
#include <string>

#include "fileutil/atomic_write.h"

namespace tw::fileutil {

Error RenameNoReplace(std::string_view oldpath, std::string_view newpath) {
  const std::string from(oldpath);
  const std::string to(newpath);
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return ErrnoError2("rename", from, to, errno);
  return Error();
}

}  // namespace tw::fileutil
