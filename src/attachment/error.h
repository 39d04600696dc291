#pragma once

// The one failure type of attachment operations: a machine code, the display
// name and batch position of the image concerned, and whether retrying helps.

#include <string>
#include <string_view>
#include <vector>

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

// The failures of one batch, in batch order; found with As<BatchError>.
struct BatchError {
  std::vector<Error> errors;

  // The texts of the errors joined with "; "; "image attachments could not be
  // read" when there are none.
  std::string Text() const;
  tw::Error ToError() const;
};

// An attachment Error found in the chain of err, or null.
const Error* AsAttachmentError(const tw::Error& err);

// An Error value with the given parts as a tw::Error.
tw::Error Fail(std::string_view code, std::string_view message = "", bool retry = false, tw::Error cause = {});
// The failure of a cancelled operation: "canceled", "was canceled", the
// context's error as cause, retry allowed.
tw::Error CanceledError(const tw::Error& context_error);
// err as an attachment Error: one found in its chain as it is, anything else
// "unreadable" with err as cause and retry allowed.
Error AsError(const tw::Error& err);

}  // namespace tw::attachment
