/*
 * Puts the custom headers and the API key on an outgoing request. Custom entries pass through one
 * filter, which applyCustomHeaders runs itself, so its caller need not have cleaned the map;
 * surviving names are then brought to one spelling before they are set. The key takes a separate
 * path, where the base URL picks the field that carries it.
 */
#include "provider/openai/http_headers.h"

#include <cctype>

#include "base/strings.h"
#include "provider/openai/vendor.h"

namespace tw::provider::openai {

namespace {

bool IsReservedHeader(std::string_view key) {
  const std::string k = ToLowerASCII(TrimSpace(key));
  return k == "host" || k == "accept" || k == "content-type" || k == "authorization";
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<HeaderMap> cleanCustomHeaders(const HeaderMap* headers) {
  if (headers == nullptr) return std::nullopt;
  HeaderMap out;
  for (const auto& [k, v] : *headers) {
    const std::string_view key = TrimSpace(k);
    const std::string_view value = TrimSpace(v);
    if (key.empty() || value.empty() || IsReservedHeader(key)) continue;
    // Keys that differ only in outer spaces meet here, and the later in map order wins: " x" sorts
    // before "x", so the value of "x" stays.
    out[std::string(key)] = std::string(value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void applyCustomHeaders(netclient::Header& header, const HeaderMap* headers) {
  std::optional<HeaderMap> clean = cleanCustomHeaders(headers);
  if (!clean) return;
  for (const auto& [k, v] : *clean) header.Set(CanonicalHeaderKey(k), v);
}

void applyAPIKeyHeader(netclient::Header& header, std::string_view base_url, std::string_view api_key) {
  const std::string_view key = TrimSpace(api_key);
  if (key.empty()) return;
  if (IsMiMo(base_url)) {
    header.Set("Api-Key", key);
  } else {
    header.Set("Authorization", "Bearer " + std::string(key));
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace tw::provider::openai
