/*
 * Turns configured names and specs into forms that can be compared or embedded elsewhere: a
 * runtime identity, tool ids, file names, a URL origin check and the features of a host profile.
 * Cleaning a name loses information, so both cleaners append a hash of the original name whenever
 * the result differs from it, while a name that is already clean normally passes through as it is.
 * The identity trims or resolves values whose spelling carries no meaning and compares the others
 * as configured. The profile functions first reduce an unknown name to the core profile. Nothing
 * here keeps state between calls.
 */
#include "plugin/spec.h"

#include <cstdio>
#include <string>
#include <tuple>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/url.h"
#include "mcplaunch/store.h"

namespace tw::plugin {

namespace {

bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isSlugByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The zero-padded width matters: the cut to six digits then keeps the leading zeros of a small
// hash. For the empty name, 811c9dc5 gives "811c9d".
std::string shortNameHash(std::string_view name) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", Fnv1a32(name));
  return std::string(buf, 6);
}

// A sandbox record as the identity compares it: the root lists count as
// absent when empty, which an empty vector already is.
auto sandboxIdentity(const sandbox::Confinement& c) {
  // The tuple holds references into c, so it may be used only while c lives; MCPRuntimeSpecMatches
  // compares two of them within one expression. A new Confinement field counts only once it is
  // listed here.
  return std::tie(c.mode, c.read_only, c.write_roots, c.forbid_read_roots, c.network, c.host_loopback, c.minimal_writes,
                  c.shell, c.session_temp, c.protected_write_roots);
}

std::vector<std::string> launchArgsIdentity(const Spec& s) {
  return s.LaunchArgs ? *s.LaunchArgs : std::vector<std::string>{};
}

}  // namespace

std::string ResolvedProcessMode(const Spec& spec) {
  return spec.ProcessMode == kProcessModeConfined ? std::string(kProcessModeConfined) : std::string(kProcessModeHost);
}

Duration ResolvedStartupTimeout(const Spec& spec) {
  if (spec.StartupTimeout > Duration::zero()) return spec.StartupTimeout;
  if (spec.DefaultStartupTimeout > Duration::zero()) return spec.DefaultStartupTimeout;
  return std::chrono::seconds(30);
}

std::string canonicalMCPRuntimeTransport(std::string_view type) {
  std::string t = ToLowerASCII(TrimSpace(type));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "streamable-http";
  return t;
}

namespace {
// Without a store both parts are empty. Two specs with different Manager objects still match when
// path and fingerprint agree.
std::pair<std::string, std::string> launchStoreIdentity(const Spec& s) {
  if (!s.LaunchManager) return {};
  return {s.LaunchManager->Path(), s.LaunchManager->WorkspaceFingerprint()};
}
}  // namespace

// Budgets are compared as configured, not as resolved: an unset default and a default of 30
// seconds both resolve to 30 seconds, yet the two specs do not match.
bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b) {
  auto id = [](const Spec& s) {
    return std::make_tuple(std::string(TrimSpace(s.Name)), std::string(TrimSpace(s.Package)),
                           canonicalMCPRuntimeTransport(s.Type), s.Command, s.Args, s.Env, s.URL, s.Headers,
                           s.DefaultStartupTimeout, s.StartupTimeout, s.DefaultCallTimeout, s.CallTimeout,
                           s.ToolTimeouts, s.Dir, s.WorkspaceRoot, launchStoreIdentity(s),
                           std::string(TrimSpace(s.ConfigSource)), s.RequireLaunchApproval, launchArgsIdentity(s),
                           s.LauncherIdentityArgs, s.LauncherLocator, s.LauncherResolvedVersion, s.LauncherDigest,
                           ResolvedProcessMode(s), s.StateDir, s.StripRawPrefix, s.LowPriority);
  };
  return id(a) == id(b) && sandboxIdentity(a.Sandbox) == sandboxIdentity(b.Sandbox);
}

std::string normalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  for (unsigned char c : name) {
    if (isNameByte(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // Only the first byte of an unsuitable run writes "_". Underscores of the name itself are
      // copied one by one, so "a._b" becomes "a__b".
      out += '_';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(b, out.find_last_not_of('_') - b + 1);
  }
  if (out.empty()) out = "unnamed";
  // The hash keeps apart names that clean to the same text, such as "a.b" and "a b". A server
  // really called "unnamed" stays bare, while "" gives "unnamed_811c9d".
  if (out == name) return out;
  return out + "_" + shortNameHash(name);
}

std::string ModelToolName(std::string_view server, std::string_view tool) {
  return "mcp__" + normalizeName(server) + "__" + normalizeName(tool);
}

std::string ToolPrefix(std::string_view server) {
  return "mcp__" + normalizeName(server) + "__";
}

std::string MCPConnectPermissionName(std::string_view server) {
  return "mcp_connect__" + normalizeName(server);
}

bool sameHTTPOrigin(std::string_view a, std::string_view b) {
  // Rejected before parsing, so two blank URLs never count as one origin.
  if (TrimSpace(a).empty() || TrimSpace(b).empty()) return false;
  Result<url::URL> ua = url::Parse(a);
  Result<url::URL> ub = url::Parse(b);
  if (!ua.ok() || !ub.ok()) return false;
  // Filling in the default makes https without a port equal to https with 443. Other schemes get
  // no default: ftp without a port gives "" and with port 21 gives "21", so those differ.
  auto port = [](const url::URL& u) {
    std::string p = u.Port();
    if (!p.empty()) return p;
    std::string scheme = ToLowerASCII(u.scheme);
    if (scheme == "http") return std::string("80");
    if (scheme == "https") return std::string("443");
    return std::string();
  };
  return EqualFoldASCII(ua->scheme, ub->scheme) && EqualFoldASCII(ua->Hostname(), ub->Hostname()) &&
         port(*ua) == port(*ub);
}

std::string slug(std::string_view name) {
  std::string lowered = ToLowerASCII(name);
  std::string out;
  bool in_run = false;
  for (unsigned char c : lowered) {
    if (isSlugByte(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('-') - b + 1);
  if (out.empty()) out = "_";
  static const char* const kReserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                          "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                          "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  bool reserved = false;
  for (const char* r : kReserved) reserved = reserved || out == r;
  // "con" survives cleaning unchanged but still needs the suffix, since Windows reserves it as a
  // device name. The hash covers the name before lower-casing, so "GitHub" and "github" get
  // different slugs.
  if (out == name && !reserved) return out;
  return out + "-" + Sha256Hex(name).substr(0, 12);
}

std::string cappedSlug(std::string_view name, size_t max) {
  std::string s = slug(name);
  // The 13 bytes are "-" and 12 hash digits: with max 20, seven bytes stay and 7 + 13 = 20. A max
  // below 13 has no room for them, so the slug comes back uncut and may exceed max.
  if (s.size() <= max || max < 13) return s;
  s.resize(max - 13);
  return s + "-" + Sha256Hex(name).substr(0, 12);
}

HostProfile HostProfile::Normalize() const {
  if (name_ == kProfileInteractive || name_ == kProfileDesktopApps) return *this;
  return HostProfile(std::string(kProfileCore));
}

HostProfile::Capabilities HostProfile::capabilities() const {
  const std::string n = String();
  // The values follow the field order of Capabilities; reordering those fields would silently
  // change what a profile offers.
  if (n == kProfileInteractive) return {true, true, false};
  if (n == kProfileDesktopApps) return {true, true, true};
  return {};
}

std::string HostProfile::DisplayName() const {
  const std::string n = String();
  if (n == kProfileInteractive) return "Interactive Host";
  if (n == kProfileDesktopApps) return "Apps Host";
  return "Core Host";
}

std::string ProfileCapabilitiesJSON(const HostProfile::Capabilities& caps) {
  std::string out = "{";
  auto add = [&](bool on, const char* key) {
    if (!on) return;
    // A size above 1 means a key already follows the brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":true";
  };
  add(caps.ElicitationForms, "elicitationForms");
  add(caps.ElicitationURL, "elicitationURL");
  add(caps.AppsUI, "appsUI");
  return out + "}";
}

// Hashes the features and not the name, so an unknown profile shares the hash of core-v1. Changing
// the spelling or order of the JSON keys changes the hash of the profiles that have them.
std::string HostProfile::ProfileCacheHash() const {
  return Sha256Hex(ProfileCapabilitiesJSON(capabilities())).substr(0, 12);
}

}  // namespace tw::plugin
