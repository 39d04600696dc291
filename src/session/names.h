#pragma once

// File names made from session ids. An id may have 255 bytes, the most a
// file name may have, so a name that adds a prefix or suffix to it would not
// fit: such names use a fixed-length digest of the id instead
// ("sha256-" and 64 hex characters), while every name that fits keeps the id
// exactly.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::session {

inline constexpr size_t kMaxFileNameBytes = 255;

// prefix + id + suffix when that fits in one file name, else prefix +
// "sha256-" + hex SHA-256 of the id + suffix.
std::string fitIDName(std::string_view prefix, std::string_view id, std::string_view suffix);

// Creates a directory and its missing parents with mode 0700.
Error makeDirs(std::string_view path);

}  // namespace tw::session
