/*
 * Turns the package argument of an npx, bunx or uvx command into one exact version plus a digest,
 * and rewrites the arguments to match. A first pinning runs from launcherLocatorForSpec through
 * resolveLauncherLocator, which asks npm, the package index or git, to applyLauncherResolution and
 * then fillLauncherCache; the caller receives the lock and has to store it. Later starts go
 * through applyStoredLauncherLock, which reads that lock from the spec's LaunchManager and does
 * the same rewrite with an offline flag, without resolving again. The one piece of changeable
 * shared state is the index base behind pypi_mu.
 */
#include "plugin/launcher_lock.h"

#include <algorithm>
#include <mutex>
#include <regex>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "gitcmd/gitcmd.h"
#include "netclient/http.h"
#include "plugin/stdio.h"
#include "proc/command.h"
#include "sandbox/shell.h"
#include "secrets/redact.h"
#include "tool/builtin/shell_env.h"

namespace tw::plugin {

namespace {

std::mutex pypi_mu;
// Callers must hold pypi_mu, since this hands out a reference to the shared string. The string is
// allocated once and not destroyed, so it stays usable while other static objects are torn down at
// exit.
std::string& pypiBase() {
  static auto* base = new std::string("https://pypi.org/pypi");
  return *base;
}

// Git object names are 40 hex digits with SHA-1 and 64 with SHA-256; an abbreviated hash such as
// "a1b2c3d" does not count, because it may become ambiguous. The cast is needed because isxdigit
// is undefined for negative char values.
bool isFullCommit(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The environment a resolution runs in: the child-process environment with
// the spec's and the login shell's PATH.
std::vector<std::string> resolutionEnv(const Context& ctx, const Spec& spec) {
  return enrichStdioShellPATH(ctx, mergeEnv(secrets::ProcessEnv(), spec.Env));
}

// npm's package name rule: lower-case letters, digits and "-._~" (a scope
// the same), not starting with "." or "_".
bool npmNameValid(std::string_view name) {
  auto part = [](std::string_view p) {
    if (p.empty() || p.front() == '.' || p.front() == '_') return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    });
  };
  if (!name.empty() && name.front() == '@') {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // A second slash is refused here: "@a/b/c" leaves "b/c" as the package part, and "/" is not an
    // allowed character.
    return part(name.substr(1, slash - 1)) && part(name.substr(slash + 1));
  }
  return part(name);
}

// A version, range or tag after the name: printable, no blanks, no leading
// "-".
bool npmSpecValid(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == '-') return false;
  // Bytes above 0x7f fail whether char is signed or not: as negative values they miss the first
  // test, as positive ones the second.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

Result<std::string> runOutput(const Context& ctx, const std::string& program, std::vector<std::string> args,
                              std::vector<std::string> env) {
  proc::Cmd cmd = proc::CommandContext(ctx, program, std::move(args));
  cmd.path = program;
  cmd.env = std::move(env);
  return cmd.Output();
}

// Asks npm for the version and integrity the locator stands for at this moment. For
// "@scope/tool@latest" the result is "@scope/tool@" plus the version npm reports, with the digest
// of the integrity string as content. Both parts must be present, since the integrity is what
// fillLauncherCache later compares the cached package with.
Result<launcherResolution> resolveNPMPackage(const Context& ctx, std::string_view locator_text, const Spec& spec) {
  const std::string locator(TrimSpace(locator_text));
  const std::string name = npmPackageName(locator);
  // Only registry packages in npm's name@spec form reach npm: a locator that
  // reads as an option ("--registry=...") would otherwise change what npm
  // does.
  const std::string_view version_spec =
      locator.size() > name.size() ? std::string_view(locator).substr(name.size() + 1) : std::string_view();
  // For "pkg@--tag" the name is "pkg" and the version part "--tag", which is refused for its
  // leading dash. A locator without a version has an empty version part, and npm then picks the
  // version.
  if (name.empty() || !npmNameValid(name) || !npmSpecValid(version_spec)) {
    return Errorf("unsupported npm package locator %q", locator_text);
  }
  std::vector<std::string> env = resolutionEnv(ctx, spec);
  std::optional<std::string> npm = lookPathInEnv("npm", env);
  if (!npm) return Errorf("npm is required to lock %q", locator_text);
  Result<std::string> out =
      runOutput(ctx, *npm, {"view", "--json", "--", locator, "version", "dist.integrity"}, std::move(env));
  if (!out.ok()) return Errorf("resolve npm package %q: %w", locator_text, out.error());
  Result<json::Value> v = json::Value::Parse(*out);
  if (!v.ok()) return Errorf("parse npm resolution for %q: %w", locator_text, v.error());
  // A reply that lists several versions as an array is refused too, because a lock needs exactly
  // one.
  if (!v->IsObject()) return Errorf("parse npm resolution for %q: %w", locator_text, Error::New("not a JSON object"));
  std::string version, integrity;
  if (auto ver = v->Find("version"); ver && ver->IsString()) version = std::string(ver->AsString());
  // The integrity is accepted under the flat key "dist.integrity" as well as nested in a "dist"
  // object.
  if (auto in = v->Find("dist.integrity"); in && in->IsString()) {
    integrity = std::string(in->AsString());
  } else if (auto dist = v->Find("dist"); dist && dist->IsObject()) {
    if (auto i = dist->Find("integrity"); i && i->IsString()) integrity = std::string(i->AsString());
  }
  if (version.empty() || integrity.empty())
    return Errorf("npm did not return an exact version and integrity for %q", locator_text);
  return launcherResolution{name + "@" + version, mcplaunch::DigestText(integrity)};
}

Result<launcherResolution> resolvePyPIPackage(const Context& ctx, std::string_view locator_text) {
  // Three groups: name, extras in brackets, and the version after "==". "pkg[extra]==1.2" gives
  // "pkg", "[extra]" and "1.2"; "pkg>=1" does not match and is refused, as a range names no single
  // version.
  static const std::regex re(R"(^([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]+\])?(?:==([^\s]+))?$)");
  const std::string locator(TrimSpace(locator_text));
  std::smatch m;
  if (!std::regex_match(locator, m, re)) return Errorf("unsupported uvx package locator %q", locator_text);
  const std::string name = m[1], extras = m[2], want = m[3];
  if (want.find('*') != std::string::npos)
    return Errorf("uvx locator %q uses a wildcard version; pin one exact version", locator_text);
  std::string base = pypiJSONBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The extras stay out of the address, because the index knows only the project:
  // "pkg[extra]==1.2" asks for <base>/pkg/1.2/json, and a plain "pkg" for <base>/pkg/json, which
  // describes the current release.
  std::string url = base + "/" + url::PathEscape(name);
  if (!want.empty()) url += "/" + url::PathEscape(want);
  url += "/json";
  netclient::Request req;
  req.url = url;
  Result<netclient::Response> resp = netclient::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return Errorf("resolve PyPI package %q: %w", locator_text, resp.error());
  if (resp->status != 200) return Errorf("resolve PyPI package %q: %s", locator_text, resp->status_text);
  // The reply is read with a limit of 4 MiB.
  Result<std::string> body = resp->ReadAll(4 << 20);
  if (!body.ok()) return body.error();
  Result<json::Value> v = json::Value::Parse(*body);
  if (!v.ok()) return Errorf("parse PyPI resolution for %q: %w", locator_text, v.error());
  std::string version;
  std::vector<std::string> digests;
  if (auto info = v->Find("info"); info && info->IsObject()) {
    if (auto ver = info->Find("version"); ver && ver->IsString()) version = std::string(ver->AsString());
  }
  // A release usually has several files, and the lock covers the digests of all those listed.
  // Entries without a usable sha256 are passed over; if none is left, the resolution fails below.
  if (auto urls = v->Find("urls"); urls && urls->IsArray()) {
    for (const json::Value& u : urls->Elements()) {
      std::optional<json::Value> d = u.IsObject() ? u.Find("digests") : std::nullopt;
      std::optional<json::Value> sha = d && d->IsObject() ? d->Find("sha256") : std::nullopt;
      if (sha && sha->IsString()) {
        std::string s(TrimSpace(sha->AsString()));
        if (!s.empty()) digests.push_back(std::move(s));
      }
    }
  }
  version = std::string(TrimSpace(version));
  // The comparison is textual, so "1.0" is refused when the index answers "1.0.0".
  if (!want.empty() && version != want)
    return Errorf("PyPI resolved %q to unexpected version %q", locator_text, version);
  // Sorting makes the content digest independent of the order in which the index lists the files:
  // "bb", "aa" and "aa", "bb" both hash as "aa\nbb".
  std::sort(digests.begin(), digests.end());
  if (version.empty() || digests.empty())
    return Errorf("PyPI did not return an exact version and file digests for %q", locator_text);
  return launcherResolution{name + extras + "==" + version, mcplaunch::DigestText(Join(digests, "\n"))};
}

Result<launcherResolution> resolveGitLocator(const Context& ctx, std::string_view locator_text, const Spec& spec) {
  const std::string locator(locator_text);
  size_t at = locator.rfind('@');
  if (at == std::string::npos || at < 12 || at + 1 == locator.size())
    return Errorf("git launcher locator %q requires an explicit ref", locator_text);
  const std::string ref = locator.substr(at + 1);
  // A full commit is already exact, so git is not run. Lower case gives both spellings of one
  // commit the same lock.
  if (isFullCommit(ref)) return launcherResolution{ToLowerASCII(ref), mcplaunch::DigestText(ToLowerASCII(ref))};
  std::vector<std::string> env = resolutionEnv(ctx, spec);
  std::optional<std::string> git = lookPathInEnv("git", env);
  if (!git) return Errorf("git is required to resolve %q", locator_text);
  const std::string remote = locator.substr(4, at - 4);
  static const std::regex scheme(R"(^(?:https|ssh|git)://)", std::regex::icase);
  if (!std::regex_search(remote, scheme)) {
    return Errorf(
        "git launcher locator %q must name an https://, ssh:// or git:// remote; http:// and local paths are refused",
        locator_text);
  }
  std::vector<std::string> genv = gitcmd::Env();
  // The git environment comes from gitcmd, but its PATH is the one git was found on, so that
  // programs git itself starts are looked up in the same place.
  genv = mergeEnv(std::move(genv),
                  std::map<std::string, std::string>{{"PATH", tool::builtin::envValue(env, "PATH").first}});
  proc::Cmd cmd = proc::CommandContext(ctx, *git, gitcmd::Args({"ls-remote", "--", remote, ref}));
  cmd.path = *git;
  cmd.env = std::move(genv);
  auto [cleanup, derr] = gitcmd::Detached(cmd);
  if (derr) return Errorf("resolve git ref %q: %w", locator_text, derr);
  Result<std::string> out = cmd.Output();
  // Runs before the result is looked at, so a failed command is cleaned up after as well.
  cleanup();
  if (!out.ok()) return Errorf("resolve git ref %q: %w", locator_text, out.error());
  std::vector<std::string> words = Fields(*out);
  // A ref that matches nothing leaves the output empty even when git succeeds, so the exit status
  // alone does not prove that the ref exists.
  if (words.empty() || !isFullCommit(words[0]))
    return Errorf("git ref %q did not resolve to one exact commit", locator_text);
  std::string commit = ToLowerASCII(words[0]);
  return launcherResolution{commit, mcplaunch::DigestText(commit)};
}

}  // namespace

std::string pypiJSONBase() {
  // The copy is made under the lock, so a caller can go on using it while another thread sets a
  // new base.
  std::lock_guard lock(pypi_mu);
  return pypiBase();
}

void setPyPIJSONBase(std::string base) {
  std::lock_guard lock(pypi_mu);
  pypiBase() = std::move(base);
}

const std::vector<std::string>& effectiveLaunchArgs(const Spec& spec) {
  return spec.LaunchArgs ? *spec.LaunchArgs : spec.Args;
}

// Finds which argument names the package, so that it can be replaced in place. The command is
// matched by its file name, without case and without ".exe": "/usr/bin/NPX.exe" counts as "npx". A
// result with an empty Locator means that the launcher was recognised but its package was not;
// preparePersistentLauncher makes that an error, while applyStoredLauncherLock returns the spec as
// it is.
std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec) {
  std::string cmd(TrimSpace(spec.Command));
  size_t slash = cmd.find_last_of('/');
  std::string base = ToLowerASCII(slash == std::string::npos ? cmd : cmd.substr(slash + 1));
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  if (base != "npx" && base != "uvx" && base != "bunx") return std::nullopt;
  launcherLocator out;
  out.Launcher = base;
  const std::vector<std::string>& args = spec.Args;
  if (base == "uvx") {
    // With --from, the package is the option's value and the first plain argument is just the
    // command to run from it, so this search has to come before the general one. In "--from pkg
    // tool" the locator is "pkg", not "tool".
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--from" && i + 1 < args.size()) {
        out.Locator = args[i + 1];
        out.ArgIndex = i + 1;
        return out;
      }
      if (HasPrefix(args[i], "--from=")) {
        out.Locator = args[i].substr(7);
        out.ArgIndex = i;
        out.Prefix = "--from=";
        return out;
      }
    }
  }
  // These options take no value, so the argument after one of them can be examined in its own
  // right.
  static const std::vector<std::string> npx_flags = {"-y",       "--yes",     "--quiet",
                                                     "--silent", "--offline", "--prefer-offline"};
  static const std::vector<std::string> uvx_flags = {"--offline", "--refresh", "--no-cache"};
  static const std::vector<std::string> bunx_flags = {"--bun", "--no-install", "--silent"};
  const std::vector<std::string>& flags = base == "npx" ? npx_flags : base == "uvx" ? uvx_flags : bunx_flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" && i + 1 < args.size()) {
      out.Locator = args[i + 1];
      out.ArgIndex = i + 1;
      return out;
    }
    if (a.empty() || a[0] != '-') {
      out.Locator = a;
      out.ArgIndex = i;
      return out;
    }
    if (a.find('=') != std::string::npos) continue;
    if (std::find(flags.begin(), flags.end(), a) != flags.end()) continue;
    return out;
  }
  return out;
}

std::string npmPackageName(std::string_view locator) {
  std::string_view l = TrimSpace(locator);
  // A colon marks aliases, addresses and "git+" locators, none of which is a plain registry name.
  if (l.empty() || l.find(':') != std::string_view::npos) return "";
  size_t slash = l.find('/');
  if (l.front() != '@') {
    if (slash != std::string_view::npos) return "";
    size_t at = l.rfind('@');
    if (at != std::string_view::npos && at != 0) return std::string(l.substr(0, at));
    return std::string(l);
  }
  // The slash must be at index 2 or later, or the scope between "@" and "/" would be empty.
  if (slash == std::string_view::npos || slash < 2) return "";
  size_t at = l.rfind('@');
  // Only an "@" after the slash starts a version; the one at index 0 belongs to the scope.
  if (at != std::string_view::npos && at > slash) return std::string(l.substr(0, at));
  return std::string(l);
}

bool exactPEP440Version(std::string_view v) {
  return !TrimSpace(v).empty() && v.find('*') == std::string_view::npos;
}

// Works from spec.Args, not from an earlier LaunchArgs, and leaves Args as written, so the same
// locator, and with it the key of the stored lock, can be found again later. The locator passed in
// must come from the same spec, because its ArgIndex points into these arguments.
Spec applyLauncherResolution(const Spec& spec, bool offline, const launcherLocator& loc,
                             const mcplaunch::LauncherLock& lock) {
  Spec out = spec;
  std::vector<std::string> args = spec.Args;
  std::string replacement = lock.ResolvedVersion;
  if (HasPrefix(loc.Locator, "git+") && isFullCommit(replacement)) {
    size_t at = loc.Locator.rfind('@');
    if (at != std::string::npos && at >= 12) replacement = loc.Locator.substr(0, at) + "@" + replacement;
  }
  if (loc.ArgIndex < args.size()) args[loc.ArgIndex] = loc.Prefix + replacement;
  // Copied before the offline flag goes in. The pinning run has no such flag and later starts do,
  // yet both must give the same identity arguments, or the approval would not match the start.
  out.LauncherIdentityArgs = args;
  if (offline) {
    const bool bunx = loc.Launcher == "bunx";
    bool has = std::find(args.begin(), args.end(), "--offline") != args.end() ||
               (bunx && std::find(args.begin(), args.end(), "--no-install") != args.end());
    if (!has) {
      size_t at = loc.ArgIndex;
      // Keeps --from next to its value: for "--from pkg tool" the index moves from 1 to 0, giving
      // "--offline --from pkg tool".
      if (loc.Launcher == "uvx" && at > 0 && args[at - 1] == "--from") --at;
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())),
                  bunx ? "--no-install" : "--offline");
    }
  }
  out.LaunchArgs = std::move(args);
  out.LauncherLocator = lock.Locator;
  out.LauncherResolvedVersion = lock.ResolvedVersion;
  out.LauncherDigest = mcplaunch::LauncherLockFingerprint(lock);
  return out;
}

Result<launcherResolution> resolveLauncherLocator(const Context& ctx, const Spec& spec, const launcherLocator& loc) {
  // Tested first because a "git+" locator can come with any of the three launchers, and the
  // package resolvers do not accept one.
  if (HasPrefix(loc.Locator, "git+")) return resolveGitLocator(ctx, loc.Locator, spec);
  if (loc.Launcher == "npx" || loc.Launcher == "bunx") return resolveNPMPackage(ctx, loc.Locator, spec);
  if (loc.Launcher == "uvx") return resolvePyPIPackage(ctx, loc.Locator);
  return Errorf("unsupported mutable launcher %q", loc.Launcher);
}

// Resolves, builds the lock, rewrites the arguments and fills the cache, in that order. An error
// at any step returns no lock, so the caller has nothing to store for a package that could not be
// fetched or verified. The lock itself is not stored here.
Result<std::pair<Spec, std::optional<mcplaunch::LauncherLock>>> preparePersistentLauncher(const Context& ctx,
                                                                                          const Spec& spec) {
  std::optional<launcherLocator> loc = launcherLocatorForSpec(spec);
  if (!loc) return std::make_pair(spec, std::optional<mcplaunch::LauncherLock>());
  if (TrimSpace(loc->Locator).empty()) return Errorf("%s package locator was not found", loc->Launcher);
  TW_ASSIGN_OR_RETURN(launcherResolution res, resolveLauncherLocator(ctx, spec, *loc));
  mcplaunch::LauncherLock lock;
  lock.Server = spec.Name;
  lock.Workspace = spec.LaunchManager ? spec.LaunchManager->WorkspaceFingerprint() : "";
  // The lock holds a digest of the locator rather than its text. applyStoredLauncherLock computes
  // the same digest to look the lock up, so an edited locator, say "pkg@2" for "pkg@1", no longer
  // finds the old lock.
  lock.Locator = mcplaunch::DigestText(loc->Locator);
  lock.ResolvedVersion = res.version;
  lock.ContentSHA256 = res.content;
  Spec pinned = applyLauncherResolution(spec, false, *loc, lock);
  TW_TRY(fillLauncherCache(ctx, pinned, *loc, lock));
  return std::make_pair(std::move(pinned), std::optional<mcplaunch::LauncherLock>(std::move(lock)));
}

Result<Spec> applyStoredLauncherLock(const Spec& spec) {
  // A spec that already carries a lock fingerprint comes back unchanged, so calling this twice
  // does no harm.
  if (!TrimSpace(spec.LauncherDigest).empty() || !spec.LaunchManager) return spec;
  std::optional<launcherLocator> loc = launcherLocatorForSpec(spec);
  if (!loc || TrimSpace(loc->Locator).empty()) return spec;
  TW_ASSIGN_OR_RETURN(std::optional<mcplaunch::LauncherLock> lock,
                      spec.LaunchManager->GetLauncherLock(spec.Name, mcplaunch::DigestText(loc->Locator)));
  if (!lock) return spec;
  return applyLauncherResolution(spec, true, *loc, *lock);
}

Error fillLauncherCache(const Context& ctx, const Spec& pinned, const launcherLocator& loc,
                        const mcplaunch::LauncherLock& lock) {
  if (loc.Launcher != "npx" || HasPrefix(loc.Locator, "git+")) return Error();
  // The environment the start gives the server: its private state directory
  // (npm_config_cache) included.
  std::vector<std::string> env = resolutionEnv(ctx, pinned);
  // The private state may change the environment, so from here on both the npm lookup and its
  // calls use priv.env. Filling any other cache would leave the offline start without its package.
  TW_ASSIGN_OR_RETURN(privateState priv, prepareMCPPrivateStateForOS(std::move(env), sandbox::SystemName(), pinned));
  std::optional<std::string> npm = lookPathInEnv("npm", priv.env);
  if (!npm) return Errorf("npm is required to lock %q", loc.Locator);
  const std::string& ref = lock.ResolvedVersion;
  if (Result<std::string> out = runOutput(ctx, *npm, {"cache", "add", "--", ref}, priv.env); !out.ok())
    return Errorf("cache npm package %q: %w", ref, out.error());
  // What the offline start will read must be what was pinned.
  Result<std::string> out =
      runOutput(ctx, *npm, {"view", "--json", "--offline", "--", ref, "dist.integrity"}, priv.env);
  if (!out.ok()) return Errorf("cache npm package %q: %w", ref, out.error());
  Result<json::Value> v = json::Value::Parse(*out);
  std::string integrity;
  // Asked for a single field, npm prints a bare JSON string; an object with that key is accepted
  // too. Anything else, unparsable output included, leaves the integrity empty and fails the check
  // below.
  if (v.ok() && v->IsString()) integrity = std::string(v->AsString());
  if (v.ok() && v->IsObject()) {
    if (auto i = v->Find("dist.integrity"); i && i->IsString()) integrity = std::string(i->AsString());
  }
  if (integrity.empty() || mcplaunch::DigestText(integrity) != lock.ContentSHA256)
    return Errorf("cached npm package %q does not have the pinned integrity", ref);
  return Error();
}

}  // namespace tw::plugin
