// The images of a turn's input.

#include "base/strings.h"
#include "control/refs_resolve.h"

namespace tw::control {

bool hasExplicitImageAttachment(std::string_view text) {
  for (const std::string& tok : parseRefTokens(text)) {
    if (HasPrefix(tok, kAttachmentRefPrefix) && isImageAttachmentRef(tok)) return true;
  }
  return false;
}

}  // namespace tw::control
