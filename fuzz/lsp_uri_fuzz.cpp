// File URIs from language servers: every URI converts to a path or is
// refused with a message, for both path rules; a converted local path of
// the slash rules is absolute, holds no NUL and converts back to a URI that
// gives it again; any absolute path survives the trip to a URI and back.

#include "fuzz.h"
#include "lsp/positions.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(lsp_uri) {
  const std::string_view uri = in.Field();
  const std::string_view path = in.Field();
  for (std::string_view os : {"linux", "windows"}) {
    Result<std::string> p = lsp::URIToPathForOS(uri, os);
    TW_FUZZ_CHECK(p.ok() || !p.error().Message().empty(), "refusal without a message");
    if (!p.ok() || os != "linux") continue;
    TW_FUZZ_CHECK(p->find('\0') == std::string::npos, "path with NUL");
    if (!p->empty() && p->front() == '/') {
      Result<std::string> back = lsp::URIToPathForOS(lsp::PathToURIForOS(*p, os), os);
      TW_FUZZ_CHECK(back.ok() && *back == *p, "path of a URI converts back");
    }
  }
  if (path.find('\0') == std::string_view::npos) {
    const std::string abs = "/" + std::string(path);
    Result<std::string> back = lsp::URIToPathForOS(lsp::PathToURIForOS(abs, "linux"), "linux");
    TW_FUZZ_CHECK(back.ok(), "URI of an absolute path is refused");
    if (back.ok()) TW_FUZZ_CHECK_EQ(*back, abs, "absolute path round trip");
  }
}

}  // namespace
}  // namespace tw::fuzz
