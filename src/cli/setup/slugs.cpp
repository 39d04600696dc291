/*
 * Derives connection names and short hashes from text and asks a base URL which models it serves.
 * Both naming functions depend on nothing but their arguments, so one URL gets the same name on
 * each run. The probe tries its candidate URLs in order, and a real failure outranks the misses
 * around it.
 */
#include "cli/setup/slugs.h"

#include <cstdint>
#include <cstdio>

#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/provider_settings.h"
#include "netclient/proxy.h"
#include "provider/openai/models.h"

namespace tw::cli::setup {

namespace {

std::string hex32(uint32_t v) {
  // Eight digits and the closing NUL.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::string fnv1a32Hex(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  uint32_t hash = 2166136261u;
  auto mix = [&hash](uint32_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  };
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    uint32_t r = static_cast<uint32_t>(d.rune);
    // A size of 0 still drops one byte, so the loop ends.
    text.remove_prefix(d.size > 0 ? static_cast<size_t>(d.size) : 1);
    // U+1F600 becomes 0xF600 here and is mixed as 0xD83D, then 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      mix(0xD800 + (r >> 10));
      mix(0xDC00 + (r & 0x3FF));
    } else {
      mix(r);
    }
  }
  return hex32(hash);
}

std::string providerSlug(std::string_view prefix, std::string_view base_url) {
  std::string host;
  if (Result<url::URL> u = url::Parse(base_url); u.ok()) host = u->host;
  if (!host.empty()) {
    if (host.size() >= 4 && host.compare(0, 4, "www.") == 0) host.erase(0, 4);
    std::string suffix;
    for (char c : ToLower(host)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        suffix.push_back(c);
      } else if (!suffix.empty() && suffix.back() != '-') {
        // A dash needs a kept character before it: "[::1]:11434" gives "1-11434".
        suffix.push_back('-');
      }
    }
    while (!suffix.empty() && suffix.back() == '-') suffix.pop_back();
    if (!suffix.empty()) return std::string(prefix) + "-" + suffix;
  }
  return std::string(prefix) + "-" + HexEncode(Sha1(base_url).substr(0, 4));
}

Result<std::vector<std::string>> fetchModelListCompat(const Context& ctx, std::string_view base_url,
                                                      std::string_view api_key, const netclient::ProxySpec& proxy) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> candidates, config::BuildModelFetchURLs(base_url, ""));
  provider::openai::modelFetchOptions options;
  options.proxy = proxy;
  Error remembered;
  Error last;
  for (const std::string& candidate : candidates) {
    Result<std::vector<std::string>> ids = provider::openai::FetchModelsWithOptions(ctx, candidate, api_key, options);
    if (ids.ok()) return ids;
    last = ids.error();
    // Keeps the first failure that is not a miss but goes on, since a later candidate may still
    // answer.
    if (!remembered && !provider::openai::IsModelFetchEndpointMiss(last)) remembered = last;
  }
  if (remembered) return remembered;
  log::Debug("model-list probe: all candidates missed",
             {{"base_url", std::string(base_url)}, {"err", last ? last.Message() : std::string()}});
  return std::vector<std::string>{};
}

}  // namespace tw::cli::setup
