#pragma once

// How a connection made by `tarnwick setup` is named from its base URL, the
// short hash used when no readable name is left, and the model-list probe
// the add-provider dialogues run.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {
class Context;
}
namespace tw::netclient {
struct ProxySpec;
}

namespace tw::cli::setup {

// "<prefix>-<suffix>": the URL's host (and port) lower-cased, a leading
// "www." dropped, every run of other characters one "-"; without a usable
// host the first 4 bytes of the SHA-1 of the whole text in hex.
std::string providerSlug(std::string_view prefix, std::string_view base_url);

// FNV-1a (32 bits) of the trimmed text's UTF-16 code units, 8 lower-case hex
// digits.
std::string fnv1a32Hex(std::string_view text);

// The model ids the connection at base_url serves: the first candidate list
// URL that answers wins (also with an empty list); when every candidate is
// missing (404/405) the list is empty and there is no error; otherwise the
// first failure that is not a miss.
Result<std::vector<std::string>> fetchModelListCompat(const Context& ctx, std::string_view base_url,
                                                      std::string_view api_key, const netclient::ProxySpec& proxy);

}  // namespace tw::cli::setup
