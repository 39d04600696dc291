/*
 * Builds the ENOTSUP error from the path text alone, without opening the file.
 */
#include "winaclresidue/reset_credential_dacl.h"

#include <cerrno>

namespace tw::winaclresidue {

Error ResetCredentialDACL(std::string_view path) {
  return ErrnoError("reset credential dacl", path, ENOTSUP);
}

}  // namespace tw::winaclresidue
