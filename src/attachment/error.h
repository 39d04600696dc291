#pragma once

// The one failure type of attachment operations: a machine code, the display
// name and batch position of the image concerned, and whether retrying helps.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::attachment {

// The failure class.
using Code = std::string;
inline constexpr std::string_view kCodeUnreadable = "unreadable";
inline constexpr std::string_view kCodeCanceled = "canceled";
inline constexpr std::string_view kCodeTooMany = "too_many";
inline constexpr std::string_view kCodeBatchSize = "batch_size";
inline constexpr std::string_view kCodeSizeLimit = "size_limit";
inline constexpr std::string_view kCodeCorrupt = "corrupt";
inline constexpr std::string_view kCodeUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kCodeMissing = "missing";
inline constexpr std::string_view kCodeChanged = "changed";
inline constexpr std::string_view kCodeUnsafePath = "unsafe_path";

// The failure of one image. Found in an error chain with As<attachment::Error>.
struct Error {
  Code code;
  std::string name;      // display name; "image" in the text when blank
  int index = 0;         // 1-based position in its batch; 0 when none applies
  bool retry = false;    // the failure may go away by itself
  tw::Error cause;       // the underlying error, may be empty
  std::string message;   // detail text; blank means the code's default detail
  std::string diagnose;  // free diagnostic text, not part of the error text

  // "image attachment [%d ]%q %s (%s)": index, name, detail and code.
  std::string Text() const;
  bool Retryable() const { return retry; }
  // This failure as an error value carrying it (and its cause).
  tw::Error ToError() const;
};

}  // namespace tw::attachment
