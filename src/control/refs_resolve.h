#pragma once

// A turn's references resolved into the referenced-context block that goes
// in front of its input, the resolution messages of references that could
// not be used, the image values sent as direct image input and the failures
// of attachment images (refs_resolve.cpp).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attachment/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "control/refs.h"

namespace tw::attachment {
struct Source;
}  // namespace tw::attachment

namespace tw::control {

// One image that cannot be used.
struct ImageReferenceFailure {
  std::string Code;  // missing, unreadable, changed, corrupt, canceled, size_limit, unsafe_path, unsupported_format
  std::string Name;
  int Index = 0;
  tw::Error Cause;

  // "image attachment %q %s; remove and re-add it, then retry (%s)".
  std::string Error() const;
  const tw::Error& Unwrap() const { return Cause; }
};

struct ImageReferenceFailures {
  std::vector<ImageReferenceFailure> items;
  // The texts joined with "; "; "image attachments could not be read" when empty.
  std::string Error() const;
  tw::Error ToError() const;
};

// The images of a submission stored before admission.
struct preparedImageReferences {
  std::map<std::string, std::string> byPath;  // cleaned path or "attachment:<id>" -> digest
  std::vector<std::string> ordered;
  std::vector<attachment::ImageInput> inputs;
  bool requiresImageUnderstanding = false;
};
inline const ContextKey<preparedImageReferences> preparedImageReferencesContextKey{"preparedImageReferences"};
// The prepared references of a context; empty ones when it carries none.
const preparedImageReferences& preparedImageReferencesOf(const Context& ctx);
Context withPreparedImageReferences(const Context& ctx, preparedImageReferences refs);

struct resolvedReferences {
  std::string block;
  std::vector<std::string> errs;
  std::vector<std::string> images;
  std::vector<ImageReferenceFailure> imageErrs;
};

// What resolution needs of the controller.
struct refResolveEnv {
  refEnv classify;
  std::shared_ptr<const memory::Set> memory;
  bool imageInputEnabled = false;
  // An MCP resource's text.
  std::function<Result<std::string>(const Context&, const std::string& server, const std::string& uri)> readResource;
  // The image value of a reference (data URL, address or file identifier).
  std::function<Result<std::string>(const ref&)> resolveReferenceImage;
};

resolvedReferences resolveRefsForTurn(const Context& ctx, const refResolveEnv& env, std::string_view text, bool scoped);
// The referenced-context heading and block in front of the input; the input
// alone for an empty block.
std::string withReferencedContext(std::string_view block, std::string_view input);

tw::Error statAttachmentImage(std::string_view root, std::string_view path);
std::string normalizedImageReferencePath(std::string_view path);
std::optional<std::string> preparedImageReference(const Context& ctx, std::string_view path);
std::vector<attachment::Source> explicitImageSources(std::string_view workspace_root, std::string_view text);
std::vector<std::string> resolveInputImageCandidates(const refResolveEnv& env, std::string_view text);
ImageReferenceFailures imageFailuresFromAttachment(const tw::Error& err);
ImageReferenceFailure imageReferenceFailure(std::string_view path, const tw::Error& err);

// Whether a token of the text names an image of the workspace attachment
// folder (turn_images.cpp).
bool hasExplicitImageAttachment(std::string_view text);

}  // namespace tw::control
