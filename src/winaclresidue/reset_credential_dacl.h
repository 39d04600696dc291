#pragma once

// Resetting the access-control list of a credential file only means
// something on a platform with such lists; here it is a stub.

#include <string_view>

#include "base/error.h"

namespace tw::winaclresidue {

// Does nothing and always fails with the platform's "operation not
// supported" error (errno ENOTSUP).
Error ResetCredentialDACL(std::string_view path);

}  // namespace tw::winaclresidue
