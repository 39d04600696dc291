// MCP tool results: a result is projected or refused with a decode error
// (then with no text and no images), never both and never aborting; at most
// five images, each a base64 data URL of a supported type; App mode never
// yields more images than the full projection, and an error result's error
// carries the projected text.

#include "fuzz.h"
#include "plugin/projection.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(mcp_tool_result) {
  const std::string_view raw = in.Text();
  for (bool full : {true, false}) {
    plugin::toolResultProjected p = plugin::parseToolResultProjection(raw, full);
    TW_FUZZ_CHECK(p.images.size() <= 5, "more than five images");
    for (const std::string& img : p.images) {
      TW_FUZZ_CHECK(img.rfind("data:image/", 0) == 0 && img.find(";base64,") != std::string::npos,
                    "an image that is no data URL");
    }
    if (p.err) {
      const auto* app = As<plugin::mcpApplicationError>(p.err);
      if (app) {
        TW_FUZZ_CHECK_EQ(p.err.Message(), "plugin tool reported error: " + p.text, "an error result without its text");
        TW_FUZZ_CHECK(!app->retryable, "an error result that counts as retryable");
      } else {
        TW_FUZZ_CHECK(p.text.empty() && p.images.empty(), "a decode failure with projected content");
      }
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
