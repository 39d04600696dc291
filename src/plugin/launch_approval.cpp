/*
 * Decides whether a project's MCP server may start, by reducing what its spec would launch or
 * contact to a digest and comparing that with stored grants. Authorizing pins the launcher, builds
 * the identity, digests it and stores the grant; resolving repeats the digest and looks the grant
 * up. Both sides must arrive at the same digest for an unchanged spec, which is why names,
 * transports and URLs are normalized first. Credentials enter the identity by name or as a
 * placeholder, not by value.
 */
#include "plugin/launch_approval.h"

#include <algorithm>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "mcplaunch/fingerprint.h"
#include "plugin/launcher_lock.h"
#include "plugin/stdio.h"
#include "secrets/redact.h"

namespace tw::plugin {

namespace {

// Folds spellings of one transport together, so changing "streamable-http" to "http" does not void
// a grant. An empty type means stdio, and an unknown type is kept in lower case.
std::string identityTransport(std::string_view type) {
  std::string t = ToLowerASCII(TrimSpace(type));
  if (t.empty()) return "stdio";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "http";
  return t;
}

constexpr std::string_view kRedacted = "__redacted__";

}  // namespace

// The typed payload lets requiresLaunchApproval recognize this error through As without reading
// its text; changed tells a differing grant from a missing one.
Error newLaunchApprovalError(std::string_view server, bool changed) {
  std::string msg =
      changed ? Errorf(
                    "project-provided MCP server %q changed; blocked before process or network startup and requires "
                    "explicit re-authorization",
                    server)
                    .Message()
              : Errorf(
                    "project-provided MCP server %q is blocked before process or network startup until the user "
                    "authorizes it",
                    server)
                    .Message();
  return Error::Typed(launchApprovalError{std::string(server), changed}, std::move(msg));
}

bool requiresLaunchApproval(const Error& err) {
  return err && As<launchApprovalError>(err) != nullptr;
}

std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    // Trims before sorting, because leading blanks would otherwise affect the order: " b" sorts
    // before "a", but "b" does not.
    std::string t(TrimSpace(k));
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<mcplaunch::ProjectLaunchIdentity> buildProjectLaunchIdentity(const Context& ctx, const Spec& spec) {
  mcplaunch::ProjectLaunchIdentity id;
  id.Server = spec.Name;
  id.Transport = identityTransport(spec.Type);
  id.Args = spec.LauncherIdentityArgs.empty() ? effectiveLaunchArgs(spec) : spec.LauncherIdentityArgs;
  id.EnvKeys = sortedMapKeys(spec.Env);
  id.HeaderKeys = sortedMapKeys(spec.Headers);
  id.LauncherDigest = spec.LauncherDigest;
  // The values of variables that hold no credential decide what the server
  // runs (NODE_OPTIONS, LD_PRELOAD, PATH): their digests take part; a
  // credential is identified by its name only.
  for (const auto& [k, v] : spec.Env) {
    std::string name(TrimSpace(k));
    if (name.empty() || secrets::EnvKeySensitive(name)) continue;
    id.EnvValueDigests[name] = mcplaunch::DigestText(v);
  }
  if (id.Transport == "stdio") {
    id.Dir = stdioWorkingDir(spec);
    if (TrimSpace(spec.Command).empty()) return Errorf("stdio plugin %q: command is required", spec.Name);
    TW_ASSIGN_OR_RETURN(resolvedExecutable exe,
                        resolveStdioExecutable(ctx, mergeEnv(secrets::ProcessEnv(), spec.Env), spec));
    // Hashing the file's content as well as recording its path lets the identity tell apart
    // different programs installed at the same place.
    Result<std::string> digest = mcplaunch::CachedFileSHA256(exe.path);
    if (!digest.ok()) return Errorf("hash MCP executable %q: %w", exe.path, digest.error());
    id.CommandPath = exe.path;
    id.CommandSHA256 = *digest;
  } else {
    id.Dir = spec.Dir;
    id.URL = normalizeIdentityURL(spec.URL);
  }
  return id;
}

Result<std::string> projectLaunchIdentityDigest(const Context& ctx, const Spec& spec) {
  TW_ASSIGN_OR_RETURN(mcplaunch::ProjectLaunchIdentity id, buildProjectLaunchIdentity(ctx, spec));
  return mcplaunch::ProjectLaunchIdentityDigest(id);
}

// Stores a grant for the spec as it will really be launched. With persist a launcher lock may be
// newly made; without it, a lock already stored is applied.
Error authorizeSpecLaunch(const Context& ctx, bool persist, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return Error();
  if (!spec.LaunchManager) return Error::New("MCP launch authorization store is unavailable");
  Spec prepared;
  std::optional<mcplaunch::LauncherLock> lock;
  if (persist) {
    TW_ASSIGN_OR_RETURN(auto pinned, preparePersistentLauncher(ctx, spec));
    prepared = std::move(pinned.first);
    lock = std::move(pinned.second);
  } else {
    TW_ASSIGN_OR_RETURN(prepared, applyStoredLauncherLock(spec));
  }
  // The digest covers the prepared spec, not the one passed in. The lock is saved only once the
  // digest has succeeded, and before the grant, so a grant that depends on a pin is not stored
  // without it.
  TW_ASSIGN_OR_RETURN(std::string digest, projectLaunchIdentityDigest(ctx, prepared));
  if (lock) TW_TRY(spec.LaunchManager->PutLauncherLock(*lock));
  return spec.LaunchManager->Authorize(spec.Name, spec.ConfigSource, digest);
}

Error AuthorizeSpecLaunch(const Context& ctx, const Spec& spec) {
  return authorizeSpecLaunch(ctx, false, spec);
}

Error AuthorizeProjectSpecLaunch(const Context& ctx, const Spec& spec) {
  return authorizeSpecLaunch(ctx, true, spec);
}

Result<Spec> applyEstablishedLaunchGrant(std::string_view identity_digest, const Spec& spec) {
  if (!spec.LaunchManager) return Error::New("MCP launch authorization store is unavailable");
  TW_ASSIGN_OR_RETURN(mcplaunch::LaunchAuthorization got,
                      spec.LaunchManager->LaunchAuthorized(spec.Name, spec.ConfigSource, identity_digest));
  if (!got.authorized) return newLaunchApprovalError(spec.Name, got.changed);
  Spec out = spec;
  out.Authorized = true;
  return out;
}

// Digests the spec exactly as given, so a pinned launcher must already be applied, as
// ResolveStoredAuthorization does before calling this.
Result<Spec> resolveProjectLaunchAuthorization(const Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return spec;
  TW_ASSIGN_OR_RETURN(std::string digest, projectLaunchIdentityDigest(ctx, spec));
  return applyEstablishedLaunchGrant(digest, spec);
}

Spec ResolveStoredAuthorization(const Context& ctx, const Spec& spec) {
  if (!spec.RequireLaunchApproval) return spec;
  Result<Spec> pinned = applyStoredLauncherLock(spec);
  // Errors are not reported: on any failure the caller gets its original spec back, without the
  // pin and with Authorized as it was.
  if (!pinned.ok()) return spec;
  Result<Spec> checked = resolveProjectLaunchAuthorization(ctx, *pinned);
  if (!checked.ok()) return spec;
  return *checked;
}

// Ignores case, hyphens and underscores: "X-Api_Key" becomes "xapikey" and matches the suffix
// "apikey". Short words such as "key" must match whole, so "monkey" is not taken for a credential.
bool credentialURLQueryKey(std::string_view key) {
  std::string k;
  for (char c : ToLowerASCII(TrimSpace(key))) {
    if (c != '-' && c != '_') k += c;
  }
  static const char* exact[] = {"auth",    "authorization", "bearer",    "credential",      "credentials",
                                "sig",     "key",           "accesskey", "secretkey",       "privatekey",
                                "authkey", "appkey",        "clientkey", "subscriptionkey", "sharedkey"};
  for (const char* e : exact) {
    if (k == e) return true;
  }
  for (const char* s : {"token", "secret", "password", "passwd", "apikey", "signature"}) {
    if (HasSuffix(k, s)) return true;
  }
  return false;
}

std::string normalizeIdentityURL(std::string_view text) {
  const std::string trimmed(TrimSpace(text));
  Result<url::URL> parsed = url::Parse(trimmed);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) return trimmed;
  url::URL& u = *parsed;
  const std::string scheme = ToLowerASCII(u.scheme);
  std::string host = ToLowerASCII(u.Hostname());
  std::string port = u.Port();
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // A colon in the host name means an IPv6 address; without brackets its last group could not be
  // told from a port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;
  std::string out = scheme + "://";
  if (u.user) {
    url::Userinfo redacted{std::string(kRedacted), std::nullopt};
    if (u.user->password) redacted.password = std::string(kRedacted);
    out += redacted.String() + "@";
  }
  out += host;
  out += u.EscapedPath();
  if (!u.raw_query.empty() || u.force_query) {
    url::Values q = u.Query();
    url::Values norm;
    for (const auto& [k, values] : q.Map()) {
      std::vector<std::string> vs = values;
      if (credentialURLQueryKey(k)) {
        // The number of values is kept, so adding a second token still changes the identity, while
        // replacing one token with another does not.
        for (std::string& v : vs) v = std::string(kRedacted);
      } else {
        std::sort(vs.begin(), vs.end());
      }
      for (const std::string& v : vs) norm.Add(k, v);
    }
    std::string enc = norm.Encode();
    if (!enc.empty()) out += "?" + enc;
  }
  return out;
}

// Keeps servers apart by workspace, using the first 16 characters of its fingerprint, or "global"
// when there is none. A blank base yields an empty path, not a relative one.
std::string MCPStateDir(std::string_view base, std::string_view workspace_root, std::string_view server) {
  if (TrimSpace(base).empty()) return "";
  std::string fp = mcplaunch::WorkspaceFingerprint(workspace_root);
  std::string part = fp.empty() ? "global" : fp.substr(0, 16);
  return JoinPath(JoinPath(JoinPath(base, "mcp-state"), part), cappedSlug(server, 255));
}

}  // namespace tw::plugin
