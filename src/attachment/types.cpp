/*
 * Builds, converts and describes attachment errors, and checks image inputs before they are used.
 * A failed check becomes an Error struct, and ToError turns it into a tw::Error that carries both
 * the struct and its readable text. AsError goes the other way and gives a code and a retry flag
 * even for an error of another type. The remaining helpers copy or collect from lists of inputs,
 * and nothing here keeps state between calls.
 */
#include "attachment/types.h"

#include "attachment/error.h"
#include "base/strings.h"

namespace tw::attachment {
namespace {

// The initializer is positional, so it depends on the order of Error's members. Retry is false:
// checking the same value again gives the same result.
tw::Error failWithMessage(std::string_view code, std::string_view message) {
  return Error{std::string(code), "", 0, false, tw::Error(), std::string(message), ""}.ToError();
}

// Each phrase continues the sentence that Text starts with the image's label. A code not listed
// here gets the general phrase at the end.
std::string DefaultDetail(std::string_view code) {
  if (code == kCodeCanceled) return "was canceled";
  if (code == kCodeTooMany) return "exceeds the allowed count";
  if (code == kCodeBatchSize) return "exceeds the allowed batch size";
  if (code == kCodeSizeLimit) return "exceeds the allowed size";
  if (code == kCodeCorrupt) return "is damaged";
  if (code == kCodeUnsupportedFormat) return "is not an image or uses an unsupported format";
  if (code == kCodeMissing) return "does not exist";
  if (code == kCodeChanged) return "changed while it was being read";
  if (code == kCodeUnsafePath) return "has an unsafe path";
  return "could not be read";
}

}  // namespace

// An index of 0 or less leaves the number out. Code "changed" with index 2 and a blank name and
// message gives: image attachment 2 "image" changed while it was being read (changed).
std::string Error::Text() const {
  std::string label(TrimSpace(name));
  if (label.empty()) label = "image";
  std::string detail(TrimSpace(message));
  if (detail.empty()) detail = DefaultDetail(code);
  if (index > 0) return Sprintf("image attachment %d %q %s (%s)", index, label, detail, code);
  return Sprintf("image attachment %q %s (%s)", label, detail, code);
}

// The text is built at this moment, so name and index must be set before the call to appear in it.
tw::Error Error::ToError() const {
  return tw::Error::Typed(*this, Text(), {cause});
}

std::string BatchError::Text() const {
  if (errors.empty()) return "image attachments could not be read";
  std::string out;
  for (const Error& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.Text();
  }
  return out;
}

tw::Error BatchError::ToError() const {
  // The errors are not causes: a batch is not one of its images' failures.
  return tw::Error::Typed(*this, Text());
}

const Error* AsAttachmentError(const tw::Error& err) {
  return As<Error>(err);
}

tw::Error Fail(std::string_view code, std::string_view message, bool retry, tw::Error cause) {
  Error e;
  e.code = std::string(code);
  e.message = std::string(message);
  e.retry = retry;
  e.cause = std::move(cause);
  return e.ToError();
}

tw::Error CanceledError(const tw::Error& context_error) {
  return Fail(kCodeCanceled, "was canceled", true, context_error);
}

// A batch also ends up as unreadable, because its errors are not linked as causes and the search
// finds no Error in it.
Error AsError(const tw::Error& err) {
  if (const Error* found = As<Error>(err)) return *found;
  Error e;
  e.code = std::string(kCodeUnreadable);
  e.message = "could not be read";
  e.retry = true;
  e.cause = err;
  return e;
}

std::vector<sessioncontent::Ref> CollectContentRefs(const std::vector<ImageInput>& inputs) {
  std::vector<sessioncontent::Ref> out;
  for (const ImageInput& in : inputs) {
    // The tests run left to right, so the optional is read only when it holds a value. Inputs need
    // not have passed Validate.
    if (in.kind == kKindAttachment && in.attachment && !in.attachment->content.digest.empty()) {
      out.push_back(in.attachment->content);
    }
  }
  return out;
}

std::vector<ImageInput> CloneImageInputs(const std::vector<ImageInput>& inputs) {
  // Values copy deeply: the optional reference is a fresh copy in each input.
  return inputs;
}

// The first failed check decides the error: version 2 with an empty digest reports
// unsupported_format, not corrupt.
tw::Error AttachmentRef::Validate() const {
  if (version != 1) return failWithMessage(kCodeUnsupportedFormat, "unsupported attachment reference version");
  if (content.digest.empty() || content.bytes <= 0)
    return failWithMessage(kCodeCorrupt, "attachment reference is incomplete");
  if (width <= 0 || height <= 0) return failWithMessage(kCodeCorrupt, "attachment reference is missing dimensions");
  return tw::Error();
}

// Only the presence of url and files_id is checked, not their form. Errors of the attachment
// itself are passed on unchanged.
tw::Error ImageInput::Validate() const {
  if (kind == kKindAttachment) {
    if (!attachment || !url.empty() || !files_id.empty()) {
      return failWithMessage(kCodeUnsupportedFormat, "attachment image input is malformed");
    }
    return attachment->Validate();
  }
  if (kind == kKindURL) {
    if (attachment || !files_id.empty() || url.empty())
      return failWithMessage(kCodeUnsupportedFormat, "url image input is malformed");
    return tw::Error();
  }
  if (kind == kKindFiles) {
    if (attachment || !url.empty() || files_id.empty()) {
      return failWithMessage(kCodeUnsupportedFormat, "files image input is malformed");
    }
    return tw::Error();
  }
  return failWithMessage(kCodeUnsupportedFormat, "unknown image input kind");
}

TW_JSON_DEFINE(AttachmentRef);
TW_JSON_DEFINE(ImageInput);

}  // namespace tw::attachment
