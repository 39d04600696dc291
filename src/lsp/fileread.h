#pragma once

// Whole-file reads and metadata of the source files the servers are told
// about (errors as "open <path>: <reason>", "stat <path>: <reason>").

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::lsp {

Result<std::string> readWholeFile(std::string_view path);

struct fileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};
// The size and modification time of a regular file (following links).
Result<fileStamp> statFile(std::string_view path);

}  // namespace tw::lsp
