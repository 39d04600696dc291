/*
 * Sorts the text of an install source into URLs, package names and repository links, and derives
 * names, kinds and scopes from it. The URL helpers share parseURL, and text that does not parse
 * gives false, an empty optional or a fallback value instead of an error. Names taken from URLs
 * pass through sanitizeName, apart from a few fixed fallbacks. The normalize functions map
 * free-form options onto small fixed sets. fetchText does the network work, with a limit on both
 * time and size.
 */
#include <cctype>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "installsource/internal.h"
#include "netclient/guard.h"

namespace tw::installsource {
namespace {

constexpr size_t kMaxFetchBytes = 2097152;
// Applies only when the caller's context has no deadline; fetchText keeps an existing one, even a
// longer one.
constexpr auto kFetchTimeout = std::chrono::seconds(30);

// An empty segment fails, which is how "@/x" is turned down as a scoped package.
bool nameSegment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // holds for non-ASCII bytes where char is signed.
    if (!((std::isalnum(static_cast<unsigned char>(c)) != 0) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

std::optional<url::URL> parseURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u.ok()) return std::nullopt;
  return *u;
}

// Trims both ends and keeps inner matches: "//a/b/" with "/" has b = 2 and e = 4, so three
// characters, "a/b", remain. A string made up of trimmed characters gives "".
std::string trimChars(std::string s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Equal ignoring case (Unicode simple case mapping).
bool EqualFoldU(std::string_view a, std::string_view b) {
  return ToLower(a) == ToLower(b);
}

}  // namespace

bool blockedFetchIP(std::string_view ip) {
  return !netclient::InternalAddressClass(ip).empty();
}

bool isURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return false;
  const std::string scheme = ToLowerASCII(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty();
}

bool looksLikeMarkdownURL(std::string_view text) {
  auto u = parseURL(text);
  return u && EqualFoldU(Ext(u->path), ".md");
}

bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = parseURL(text);
  return u && EqualFoldU(Base(u->path), ".mcp.json");
}

// A guess from spelling, with nothing contacted. The host tests expect "mcp" next to a dot or
// dash, while the path tests accept a substring anywhere.
bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return false;
  const std::string host = ToLower(u->Hostname());
  const std::string path = ToLower(u->path);
  return HasPrefix(host, "mcp.") || HasPrefix(host, "mcp-") || Contains(host, ".mcp.") || Contains(host, "-mcp.") ||
         Contains(path, "mcp") || Contains(path, "sse");
}

// Turns the path "/o/r/blob/main/docs/a.md" into hosts.raw plus "/o/r/main/docs/a.md": the marker
// in parts[2] is dropped, and so is a query. Text that does not fit comes back unchanged.
std::string rawGitHubBlobURL(std::string_view text, const GitHubHosts& hosts) {
  auto u = parseURL(text);
  if (!u || !EqualFoldU(u->Hostname(), hosts.web)) return std::string(text);
  std::string path = trimChars(u->path, "/");
  std::vector<std::string> parts = Split(path, "/");
  // Five parts are the least that can name a file: owner, repository, marker, ref and one path
  // part.
  if (parts.size() < 5 || (parts[2] != "blob" && parts[2] != "raw")) return std::string(text);
  std::vector<std::string> rest(parts.begin() + 4, parts.end());
  return Sprintf("%s/%s/%s/%s/%s", trimChars(hosts.raw, "/"), parts[0], parts[1], parts[3], Join(rest, "/"));
}

// A scoped name needs exactly two segments. Without "@" a slash fails in nameSegment, so
// "owner/repo" is not a package.
bool looksLikePackage(std::string_view text) {
  if (text.find_first_of(" \t\n\\") != std::string_view::npos) return false;
  if (HasPrefix(text, ".") || HasPrefix(text, "/")) return false;
  if (HasPrefix(text, "@")) {
    std::vector<std::string> parts = Split(text, "/");
    return parts.size() == 2 && nameSegment(std::string_view(parts[0]).substr(1)) && nameSegment(parts[1]);
  }
  return nameSegment(text);
}

bool isExecutableMode(bool regular, unsigned mode) {
  return regular && (mode & 0111) != 0;
}

std::string nameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return "skill";
  std::string base = Base(u->path);
  std::string ext = Ext(base);
  return sanitizeName(base.substr(0, base.size() - ext.size()));
}

// "@Scope/My  Tool!" becomes "scope-my-tool": the "@" goes, the slash and the two spaces give one
// dash each, and the dash from "!" is trimmed at the end. Text with nothing usable gives "mcp", so
// the result is never empty.
std::string sanitizeName(std::string_view text) {
  std::string s(TrimSpace(ToLower(text)));
  if (HasPrefix(s, "@")) s.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += c;
      continue;
    }
    if (c == '/') {
      out += '-';
      continue;
    }
    // Any other character (a whole UTF-8 sequence) gives one "-".
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    if (out.empty() || out.back() != '-') out += '-';
  }
  out = trimChars(out, "-._");
  if (out.empty()) return "mcp";
  // The first character is a letter or digit after the trim above, so removing separators exposed
  // by the cut cannot empty the name.
  if (out.size() > 64) {
    out.resize(64);
    while (!out.empty() && (out.back() == '-' || out.back() == '.' || out.back() == '_')) out.pop_back();
  }
  return out;
}

std::string mcpNameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || u->Hostname().empty()) return "mcp";
  std::string host = ToLower(u->Hostname());
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    return u->Port().empty() ? "local" : sanitizeName("local-" + u->Port());
  }
  // Each prefix is tried once, in this order, on the host as already shortened:
  // "mcp.api.example.com" loses two and becomes "example.com".
  for (std::string_view p : {"mcp.", "api.", "www.", "mcp-", "mcp_"}) {
    if (HasPrefix(host, p)) host.erase(0, p.size());
  }
  std::vector<std::string> parts = Split(host, ".");
  std::string chosen;
  if (parts.size() == 1) {
    chosen = parts[0];
  } else if (parts.size() == 2) {
    chosen = parts[0];
  } else {
    // A two-letter last label is taken as a country code behind a second-level label.
    // "shop.example.co.uk" and "docs.example.com" both pick index 1, "example".
    chosen = parts.back().size() == 2 ? parts[parts.size() - 3] : parts[parts.size() - 2];
  }
  return sanitizeName(chosen);
}

// Trims keys but not values. When two keys become equal by trimming, the one visited later wins.
StringMap cleanMap(const StringMap& m) {
  StringMap out;
  for (const auto& [k, v] : m) {
    std::string key(TrimSpace(k));
    if (!key.empty()) out[key] = v;
  }
  return out;
}

std::string collapseSpaces(std::string_view text) {
  return Join(Fields(text), " ");
}

// Unknown and empty text both become "auto", so a caller cannot tell a typo from a deliberate
// "auto".
std::string normalizeKind(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  return s == "skill" || s == "mcp" || s == "plugin" ? s : "auto";
}

std::string normalizeMode(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  return s == "copy" || s == "link" || s == "register" ? s : "auto";
}

std::string normalizeTransport(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s == "streamable-http") return "http";
  return s == "stdio" || s == "http" || s == "sse" ? s : "auto";
}

// Has no default, unlike the other normalizers: check the bool before using the string.
std::pair<std::string, bool> normalizeScope(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s == "global" || s == "project") return {s, true};
  return {"", false};
}

// Without a ref the default branch is not known, so both usual names are offered as candidates,
// "main" first.
std::vector<std::string> GitHubRepoSource::branches() const {
  if (!ref.empty()) return {ref};
  return {"main", "master"};
}

// Finds control characters, Unicode spaces and line separators, and bytes that cannot start a
// UTF-8 sequence. parseGitHubRepoSource applies it to the raw source and again to each decoded
// segment, since escapes can hide such characters.
bool hasUnsafeGitHubSourceCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence.
    uint32_t cp = 0;
    size_t n = 0;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return true;
    }
    // Also keeps the loop below from reading past the end of the text.
    if (i + n > text.size()) return true;
    // Each further byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028, the line
    // separator.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return true;
    }
    i += n;
  }
  return false;
}

// Accepts a repository root or a "tree" page on web_host and nothing else; each deviation gives
// nullopt instead of a best guess.
std::optional<GitHubRepoSource> parseGitHubRepoSource(std::string_view source, std::string_view web_host) {
  if (hasUnsafeGitHubSourceCharacters(source)) return std::nullopt;
  auto u = parseURL(source);
  if (!u) return std::nullopt;
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // A bare "?" or "#" at the end leaves the query or fragment empty, so force_query and the search
  // for "#" are what catch it.
  if (!EqualFoldU(u->Hostname(), web_host) || !u->Port().empty() || u->user.has_value() || !u->raw_query.empty() ||
      !u->fragment.empty() || u->force_query || Contains(source, "#")) {
    return std::nullopt;
  }
  // The path is split while still escaped and decoded afterwards. An escaped slash thus stays
  // inside its segment and is rejected there, instead of shifting the segments after it.
  std::string path = u->EscapedPath();
  if (!HasPrefix(path, "/")) return std::nullopt;
  path.erase(0, 1);
  if (Contains(path, "//")) return std::nullopt;
  if (HasSuffix(path, "/")) path.pop_back();
  if (path.empty()) return std::nullopt;
  std::vector<std::string> segs;
  for (const std::string& raw : Split(path, "/")) {
    auto dec = url::PathUnescape(raw);
    if (!dec.ok()) return std::nullopt;
    const std::string& s = *dec;
    if (s.empty() || s == "." || s == ".." || s.find_first_of("/\\") != std::string::npos ||
        hasUnsafeGitHubSourceCharacters(s)) {
      return std::nullopt;
    }
    segs.push_back(s);
  }
  if (segs.size() < 2) return std::nullopt;
  GitHubRepoSource out;
  out.owner = segs[0];
  out.repo = segs[1];
  // A repository called just ".git" becomes empty here and fails the nameSegment check that
  // follows.
  if (out.repo.size() >= 4 && HasSuffix(out.repo, ".git")) out.repo.resize(out.repo.size() - 4);
  if (!nameSegment(out.owner) || !nameSegment(out.repo)) return std::nullopt;
  if (segs.size() == 2) return out;
  if (segs.size() < 4 || segs[2] != "tree") return std::nullopt;
  // The ref is exactly one segment: "/o/r/tree/main/a/b" gives ref "main" and path "a/b". With
  // four segments the path is empty.
  out.ref = segs[3];
  out.path = Join(std::vector<std::string>(segs.begin() + 4, segs.end()), "/");
  return out;
}

// Empty and slash-only parts vanish, so {"a/", "", "/b"} gives "a/b" without doubled slashes.
std::string joinURLPath(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& p : parts) {
    std::string t = trimChars(p, "/");
    if (!t.empty()) kept.push_back(t);
  }
  return Join(kept, "/");
}

Result<std::string> InstallSourceTool::fetchText(const Context& ctx, const std::string& u) const {
  Context call = ctx;
  std::function<void()> cancel;
  // The time limit covers the body read too, because Release cancels only when the function
  // returns.
  if (!ctx.Deadline()) std::tie(call, cancel) = WithTimeout(ctx, kFetchTimeout);
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{cancel};
  if (!client_.transport()) return newErr(errSourceUnreadable, Sprintf("%s: no guarded HTTP client", u));
  netclient::Request req;
  req.method = "GET";
  req.url = u;
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", "tarnwick-install/1.0");
  auto resp = client_.Do(call, std::move(req));
  if (!resp.ok()) return newErr(errSourceUnreadable, Sprintf("%s: %s", u, resp.error().Message()));
  // Declared after resp and release, so on each return below the response is closed before it is
  // destroyed and before the context is cancelled.
  struct Closer {
    netclient::Response* r;
    ~Closer() { r->Close(); }
  } closer{&*resp};
  if (resp->status == 401 || resp->status == 403) {
    return newErr(errAuthenticationRequired, Sprintf("%s: HTTP %d", u, resp->status));
  }
  if (resp->status < 200 || resp->status > 299) {
    return newErr(errSourceUnreadable, Sprintf("%s: HTTP %d", u, resp->status));
  }
  // Asking for one byte more than the limit tells a body of exactly 2 MiB, which is accepted, from
  // a longer one, which is an error and not cut short.
  auto body = resp->ReadAll(kMaxFetchBytes + 1);
  if (!body.ok()) return newErr(errSourceUnreadable, Sprintf("%s: read body: %s", u, body.error().Message()));
  if (body->size() > kMaxFetchBytes) {
    return newErr(errSourceUnreadable,
                  Sprintf("%s: body exceeds %d-byte limit", u, static_cast<int64_t>(kMaxFetchBytes)));
  }
  return std::move(*body);
}

}  // namespace tw::installsource
