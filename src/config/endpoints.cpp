// Request URLs per protocol, exact URL comparison, and the repair of an
// entry whose request URL is its vendor's URL of another protocol.

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "config/internal.h"
#include "config/provider_settings.h"

namespace tw::config {
namespace {

// The endpoint suffix of a protocol, or empty.
std::string_view EndpointSuffix(std::string_view protocol) {
  // Expects a normalized protocol name; an alias such as "dashscope-responses" would get no
  // suffix.
  if (protocol == "openai") return "/chat/completions";
  if (protocol == "anthropic") return "/messages";
  if (protocol == "responses") return "/responses";
  return {};
}

// A parsed URL that these rules accept: scheme and host, no user
// information, query or fragment.
std::optional<url::URL> ParseExact(std::string_view raw) {
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  if (!u.ok()) return std::nullopt;
  // The force_query test catches a URL that ends in a bare question mark, whose query text is
  // empty.
  if (u->scheme.empty() || u->host.empty() || u->user || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || !u->raw_fragment.empty()) {
    return std::nullopt;
  }
  return std::move(*u);
}

}  // namespace

// Removes every slash at the end, so "/" becomes empty; callers that need a root path put it back
// themselves.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string ProviderEndpointMismatch::Text() const {
  if (!recommended.empty()) {
    return Sprintf("provider endpoint %q does not match protocol %q; use %s", request_url, protocol, recommended);
  }
  return Sprintf("provider endpoint %q does not match protocol %q", request_url, protocol);
}

// The error carries the whole mismatch along with its text.
Error ProviderEndpointMismatch::ToError() const {
  return Error::Typed(*this, Text());
}

// An unknown kind comes back trimmed and in lower case, not as an error.
std::string normalizedProviderProtocol(std::string_view kind) {
  std::string p = ToLowerASCII(TrimSpace(kind));
  if (p == "dashscope-responses") return "responses";
  return p;
}

// For "anthropic" a base may end in nothing special, in /v1 or in /messages: paths "", "/v1" and
// "/v1/messages" all give "/v1/messages". The other two protocols just append their suffix, so
// their base must already contain any version part. An unknown protocol yields the base itself,
// and an empty base yields an empty string.
std::string ProviderRequestURL(std::string_view protocol, std::string_view base_url) {
  const std::string base = TrimTrailingSlashes(TrimSpace(base_url));
  if (base.empty()) return "";
  const std::string p = normalizedProviderProtocol(protocol);
  if (p == "openai") return base + "/chat/completions";
  if (p == "anthropic") {
    if (HasSuffix(base, "/messages")) return base;
    if (HasSuffix(base, "/v1")) return base + "/messages";
    return base + "/v1/messages";
  }
  if (p == "responses") return base + "/responses";
  return base;
}

// An explicit request URL wins and is only trimmed of white space; the kind then plays no part in
// the address.
std::string ProviderEffectiveRequestURL(const ProviderEntry& entry) {
  if (std::string_view r = TrimSpace(entry.request_url); !r.empty()) return std::string(r);
  return ProviderRequestURL(entry.kind, entry.base_url);
}

// The result is meant for comparing. Scheme and host ignore letter case but the path does not:
// host "H" with path "/V1/" becomes "h" with "/V1".
std::optional<std::string> normalizedExactProviderRequestURL(std::string_view raw_url) {
  std::optional<url::URL> u = ParseExact(raw_url);
  if (!u) return std::nullopt;
  std::string path = TrimTrailingSlashes(u->EscapedPath());
  // A missing path and a lone slash must compare equal.
  if (path.empty()) path = "/";
  return ToLowerASCII(u->scheme) + "://" + ToLowerASCII(u->host) + path;
}

// Without a known preset id there is no catalog, and then the repair below leaves the entry alone.
std::optional<EntryCatalog> CatalogForProviderEntry(const ProviderEntry& entry) {
  const std::string_view id = TrimSpace(entry.preset_id);
  if (id.empty()) return std::nullopt;
  auto [preset, found] = CuratedProviderPreset(id);
  if (!found) return std::nullopt;
  return EntryCatalog{CatalogForProviderPreset(preset), preset.id};
}

std::string recommendedProviderRequestURL(std::string_view protocol, const ProviderCatalog& catalog) {
  const std::string p = normalizedProviderProtocol(protocol);
  auto it = catalog.protocols.find(p);
  // An empty result means that the vendor does not offer this protocol.
  if (it == catalog.protocols.end()) return "";
  return ProviderRequestURL(p, it->second.base_url);
}

// Changes the entry only if its effective URL equals the vendor's URL of exactly one protocol and
// the entry names another. An entry of kind "openai" whose URL is the vendor's "anthropic" one
// becomes "anthropic". In all other cases the entry is left untouched and nothing is returned.
std::optional<ProviderEndpointRepair> RepairProviderEndpointContract(ProviderEntry& entry) {
  const std::string p = normalizedProviderProtocol(entry.kind);
  const std::string u = ProviderEffectiveRequestURL(entry);
  const std::optional<std::string> form = normalizedExactProviderRequestURL(u);
  if (!form) return std::nullopt;
  const std::optional<EntryCatalog> cat = CatalogForProviderEntry(entry);
  if (!cat) return std::nullopt;
  // The map iterates protocol names in ascending byte order.
  std::map<std::string, ProviderProtocolEndpoint> matches;
  for (const auto& [name, ep] : cat->catalog.protocols) {
    std::optional<std::string> f = normalizedExactProviderRequestURL(ProviderRequestURL(name, ep.base_url));
    // Keying by the normalized name makes two aliases of one protocol count as a single match.
    if (f && *f == *form) matches[normalizedProviderProtocol(name)] = ep;
  }
  // With no match the URL is not the vendor's, and with several the protocol cannot be told from
  // it.
  if (matches.size() != 1) return std::nullopt;
  const auto& [t, ep] = *matches.begin();
  if (t.empty() || t == p) return std::nullopt;
  ProviderEndpointRepair report;
  report.provider_name = TrimSpace(entry.display_name).empty() ? entry.name : entry.display_name;
  report.request_url = u;
  report.from_protocol = p;
  report.to_protocol = t;
  entry.kind = t;
  entry.base_url = ep.base_url;
  // The URL now follows from the new kind and base, and compares equal to the old one. A second
  // repair therefore finds the right protocol and does nothing.
  entry.request_url.clear();
  entry.auth_header = ep.auth_header;
  // The mode is cleared for other protocols so that no old value lingers.
  entry.responses_mode = t == "responses" ? ep.responses_mode : "";
  return report;
}

std::vector<ProviderEndpointRepair> repairProviderEndpointContracts(Config& cfg) {
  std::vector<ProviderEndpointRepair> out;
  // The reference matters: entries are repaired in place, and only the changed ones are reported.
  for (ProviderEntry& e : cfg.providers) {
    if (std::optional<ProviderEndpointRepair> r = RepairProviderEndpointContract(e)) out.push_back(std::move(*r));
  }
  return out;
}

// Judges only entries with a known protocol and an acceptable URL; for the rest it reports no
// mismatch. It changes nothing, unlike the repair above.
std::optional<ProviderEndpointMismatch> ProviderEndpointMismatchForEntry(const ProviderEntry& entry) {
  const std::string p = normalizedProviderProtocol(entry.kind);
  const std::string_view s = EndpointSuffix(p);
  if (s.empty()) return std::nullopt;
  const std::string u = ProviderEffectiveRequestURL(entry);
  if (u.empty()) return std::nullopt;
  const std::optional<url::URL> parsed = ParseExact(u);
  if (!parsed) return std::nullopt;
  const std::string path = TrimTrailingSlashes(parsed->EscapedPath());

  const std::optional<EntryCatalog> cat = CatalogForProviderEntry(entry);
  std::string r;
  if (cat) {
    r = recommendedProviderRequestURL(p, cat->catalog);
    Result<url::URL> ru = url::Parse(r);
    // The vendor's own URL for this protocol is accepted at once, before the suffix rules can
    // object to it.
    if (!r.empty() && ru.ok() && EqualFoldASCII(ru->scheme, parsed->scheme) && EqualFoldASCII(ru->host, parsed->host) &&
        TrimTrailingSlashes(ru->EscapedPath()) == path) {
      return std::nullopt;
    }
  }
  const ProviderEndpointMismatch mismatch{p, u, r};
  for (std::string_view suffix : {"/v1/messages", "/messages", "/chat/completions", "/responses"}) {
    // The path ends like another protocol and not like its own, for example "/v1/messages" under
    // "openai". A path with no known ending passes.
    if (HasSuffix(path, suffix) && !HasSuffix(path, s)) return mismatch;
  }
  // The ending can be right while the part before it belongs to another protocol of the same
  // vendor.
  if (cat && HasSuffix(path, s)) {
    auto own = cat->catalog.protocols.find(p);
    if (own != cat->catalog.protocols.end()) {
      Result<url::URL> own_url = url::Parse(own->second.base_url);
      // Only the vendor's own host is judged this way; a proxy elsewhere may lay out its paths as
      // it likes.
      if (own_url.ok() && EqualFoldASCII(own_url->Hostname(), parsed->Hostname())) {
        for (const auto& [name, ep] : cat->catalog.protocols) {
          const std::string n = normalizedProviderProtocol(name);
          if (n == p) continue;
          Result<url::URL> nu = url::Parse(ProviderRequestURL(n, ep.base_url));
          if (!nu.ok() || !EqualFoldASCII(nu->Hostname(), parsed->Hostname())) continue;
          std::string rest = TrimTrailingSlashes(nu->EscapedPath());
          if (std::string_view ns = EndpointSuffix(n); !ns.empty() && HasSuffix(rest, ns)) {
            // What is left is the base path of the other protocol: "/anthropic/v1/messages" gives
            // "/anthropic/v1".
            rest.resize(rest.size() - ns.size());
          }
          // With that base, "/anthropic/v1/chat/completions" under "openai" is a mismatch. An
          // empty base is skipped, since it would match the protocol's own ending directly under
          // the host.
          if (!rest.empty() && rest != "/" && path == rest + std::string(s)) return mismatch;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace tw::config
