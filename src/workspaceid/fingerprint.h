#pragma once

#include <string>
#include <string_view>

namespace tw::workspaceid {

// A fixed-length digest of a path's resolved form: the SHA-256 of the path
// made absolute (against the current directory), with symbolic links
// resolved (when it exists) and cleaned, as 64 lower-case hexadecimal digits.
// Surrounding white space is ignored; a blank path gives "". Never fails.
std::string PathFingerprint(std::string_view path);

}  // namespace tw::workspaceid
