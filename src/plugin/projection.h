#pragma once

// The projection of an MCP "tools/call" result into what the model sees: one
// text, the result's images as data URLs (at most five) and, for a result the
// server marked as failed, an error. Every content kind has a fixed textual
// form; blocks are bounded to 32768 bytes each and 65536 bytes together, a
// base64 payload to 4194304 bytes. App mode keeps only text and image
// markers. Pure; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::plugin {

// The payload of the error of a result with "isError": true. Repeating the
// call will not help.
struct mcpApplicationError {
  std::string message;
  bool retryable = false;
};

struct toolResultProjected {
  std::string text;
  std::vector<std::string> images;
  Error err;  // set for an error result (beside the text) and for decode failures (no text)
};

toolResultProjected parseToolResultProjection(std::string_view raw, bool full);
toolResultProjected parseToolResultWithSchema(std::string_view raw, std::string_view output_schema);

// Building blocks, for tests.
std::string clipToolResultProjection(std::string_view text, int64_t limit);
std::string validToolResultUTF8Prefix(std::string_view text, int64_t n);
std::string toolResultProjectionOmission(std::string_view label, int64_t length, int64_t limit, std::string_view kind);

}  // namespace tw::plugin
