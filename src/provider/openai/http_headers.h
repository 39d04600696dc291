#pragma once

// The headers of a connection's requests: the user's custom headers (cleaned
// of the reserved names the adapter sets itself) and the API key header.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "netclient/http.h"

namespace tw::provider::openai {

using HeaderMap = std::map<std::string, std::string>;

// Each key and value trimmed; entries with an empty key or value, and the
// reserved keys host, accept, content-type and authorization (any case), are
// dropped. nullopt when nothing remains.
std::optional<HeaderMap> cleanCustomHeaders(const HeaderMap* headers);

// Cleans headers again and sets each under its canonical name, replacing any
// value set before.
void applyCustomHeaders(netclient::Header& header, const HeaderMap* headers);

// Sets the API key (trimmed; nothing for an empty key): "Api-Key" for a MiMo
// endpoint, else "Authorization: Bearer <key>".
void applyAPIKeyHeader(netclient::Header& header, std::string_view base_url, std::string_view api_key);

// "content-type" -> "Content-Type"; a key with characters that cannot be in
// a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace tw::provider::openai
