#pragma once

// Attachment references and image inputs: the small values in which stored
// images travel through the system and are persisted inside messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sessioncontent/ref.h"

namespace tw::attachment {

// The kind of an image input: "attachment", "url" or "files".
using Kind = std::string;
inline constexpr std::string_view kKindAttachment = "attachment";
inline constexpr std::string_view kKindURL = "url";
inline constexpr std::string_view kKindFiles = "files";

// One stored image. A holder that keeps one treats it as immutable.
struct AttachmentRef {
  int version = 0;              // "v": 1 is the only valid version
  sessioncontent::Ref content;  // "content": the stored object
  int width = 0;                // "width", omitted when 0
  int height = 0;               // "height", omitted when 0
  std::string display_name;     // "name", omitted when empty

  const std::string& Digest() const { return content.digest; }
  const std::string& MIME() const { return content.media_type; }
  // Version 1 with a digest, a positive byte count and positive dimensions;
  // otherwise an attachment Error ("unsupported_format" or "corrupt").
  tw::Error Validate() const;

  bool operator==(const AttachmentRef&) const = default;
};

TW_JSON_RECORD(AttachmentRef, TW_JSON_FIELD(version, "v"), TW_JSON_FIELD(content, "content"),
               TW_JSON_FIELD(width, "width", json::OmitEmpty), TW_JSON_FIELD(height, "height", json::OmitEmpty),
               TW_JSON_FIELD(display_name, "name", json::OmitEmpty));

// One image of a message: a stored attachment, a remote image address or an
// image already uploaded to the provider's file service.
struct ImageInput {
  Kind kind;                                // "kind", always written
  std::optional<AttachmentRef> attachment;  // "attachment", kind "attachment" only
  std::string url;                          // "url", kind "url" only
  std::string files_id;                     // "filesId", kind "files" only

  // Exactly the member its kind needs, and a valid attachment reference;
  // otherwise an attachment Error ("unsupported_format" or "corrupt").
  tw::Error Validate() const;

  bool operator==(const ImageInput&) const = default;
};

TW_JSON_RECORD(ImageInput, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(attachment, "attachment", json::OmitEmpty),
               TW_JSON_FIELD(url, "url", json::OmitEmpty), TW_JSON_FIELD(files_id, "filesId", json::OmitEmpty));

// The content references of the attachment inputs with a digest, in input
// order, duplicates kept.
std::vector<sessioncontent::Ref> CollectContentRefs(const std::vector<ImageInput>& inputs);
// A copy that shares nothing mutable with the inputs.
std::vector<ImageInput> CloneImageInputs(const std::vector<ImageInput>& inputs);

}  // namespace tw::attachment
