/*
 * Runs the upgrade command: find the newest release, compare it with the running version, download
 * the archive and its checksum file, verify, extract and replace the executable. runUpgrade drives
 * these steps in order and returns 1 at the first failure, so the installed program is not touched
 * before the download has been verified and unpacked. One client carries the proxy settings and
 * the redirect rule for all requests. fetchLatestRelease tries a small pointer file first and
 * falls back to the release API.
 */
#include "cli/upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "base/semver.h"
#include "base/strings.h"
#include "cli/upgrade/archive.h"
#include "config/load.h"
#include "config/network.h"
#include "i18n/messages.h"
#include "netclient/http.h"

namespace tw::cli::upgrade {

namespace {

// Release metadata is small; the bound only keeps a broken answer from
// filling memory.
constexpr size_t kMaxMetadataBytes = 32 << 20;
constexpr const char* kUserAgent = "tarnwick-cli";

// Flushed at once so that a progress line appears before the slow step it announces, even when the
// output is a pipe.
void line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

int fail(const UpgradeEnv& env, std::string_view message) {
  line(env.err, i18n::Current().ErrorPrefix + " " + std::string(message));
  return 1;
}

// Holds the pointer file to the same channel and completeness rules as releases from the list. A
// pointer that fails them is an error here, which sends fetchLatestRelease on to the API.
Result<ghRelease> fetchCLIReleasePointer(const Context& ctx, const netclient::Client& client, const UpgradeSite& site,
                                         std::string_view channel) {
  netclient::Request req{.url = site.PointerURL()};
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", kUserAgent);
  TW_ASSIGN_OR_RETURN(netclient::Response resp, client.Do(ctx, std::move(req)));
  if (resp.status != 200) return Error::New(resp.status_text);
  TW_ASSIGN_OR_RETURN(std::string body, resp.ReadAll(kMaxMetadataBytes));
  TW_ASSIGN_OR_RETURN(ghRelease r, parseRelease(body));
  if (!releaseBelongsToCLIChannel(r, channel)) {
    return Errorf("pointer tag %q does not belong to %s", r.TagName, channel);
  }
  if (!releaseHasCompleteCLIAssets(site, r)) return Errorf("pointer tag %q is missing required CLI assets", r.TagName);
  return r;
}

std::string githubRateLimitHint(const netclient::Response& resp, bool have_token) {
  // A 403 can have other causes, so the hint is given only when the response also says that no
  // requests remain.
  if ((resp.status != 403 && resp.status != 429) || resp.header.Get("X-RateLimit-Remaining") != "0") return "";
  return have_token ? " (rate limited; retry after the window resets)"
                    : " (rate limited; set GITHUB_TOKEN to raise the quota)";
}

// Returns an empty string with err set when the path cannot be read. A path given in env wins and
// is not checked here.
std::string executablePath(const UpgradeEnv& env, Error& err) {
  if (!env.executable.empty()) return env.executable;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    err = ErrnoError("readlink", "/proc/self/exe", errno);
    return "";
  }
  // readlink does not end its result with a null byte, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string githubAPIToken() {
  // GITHUB_TOKEN is asked first. A variable that is set but blank counts as absent, so GH_TOKEN
  // can still supply the token.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string currentOS() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  return ToLowerASCII(u.sysname);
}

// Translates the kernel's machine names into those used in asset names: "x86_64" becomes "amd64"
// and "aarch64" becomes "arm64". Other names pass through in lower case, so "riscv64" leads to a
// search for an asset of that name.
std::string currentArch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = ToLowerASCII(u.machine);
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64" || m.starts_with("armv8")) return "arm64";
  return m;
}

Result<ghRelease> fetchLatestRelease(const Context& ctx, const netclient::Client& client, const UpgradeSite& site,
                                     std::string_view channel) {
  Result<ghRelease> pointer = fetchCLIReleasePointer(ctx, client, site, channel);
  if (pointer.ok()) return pointer;
  // Kept so that a failure of the API can be reported together with the reason the pointer was not
  // used.
  const Error pointer_err = pointer.error();

  netclient::Request req{.url = site.ReleaseListURL()};
  req.header.Set("Accept", "application/vnd.github+json");
  req.header.Set("User-Agent", kUserAgent);
  const std::string token = githubAPIToken();
  // The token is set on the API request alone; the pointer request and the downloads are made
  // without it.
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  TW_ASSIGN_OR_RETURN(netclient::Response resp, client.Do(ctx, std::move(req)));
  if (resp.status != 200) {
    return Errorf("release gateway: %w; GitHub API: %s%s", pointer_err, resp.status_text,
                  githubRateLimitHint(resp, !token.empty()));
  }
  TW_ASSIGN_OR_RETURN(std::string body, resp.ReadAll(kMaxMetadataBytes));
  TW_ASSIGN_OR_RETURN(std::vector<ghRelease> releases, parseReleaseList(body));
  std::optional<ghRelease> best = pickCLIRelease(site, releases, channel);
  if (!best) {
    return Errorf("release gateway: %w; no %s CLI release found in recent GitHub releases", pointer_err, channel);
  }
  return *best;
}

// Downloads a file whose exact length is known from the release and returns it only when the
// length agrees.
Result<std::string> fetchBytesSized(const Context& ctx, const netclient::Client& client, const std::string& address,
                                    int64_t size) {
  // Checked before anything is requested. It also bounds how much the read below may hold in
  // memory and keeps the conversion to size_t in range.
  if (size < 1 || size > kMaxAssetSize) return Errorf("GET %s: invalid expected asset size %d", address, size);
  TW_ASSIGN_OR_RETURN(netclient::Response resp, client.Do(ctx, netclient::Request{.url = address}));
  if (resp.status != 200) return Errorf("GET %s: %s", address, resp.status_text);
  // One byte beyond the expected size, so that extra data cannot go unnoticed: with a size of 10
  // the limit is 11, and a body of 11 bytes fails the comparison below.
  TW_ASSIGN_OR_RETURN(std::string body, resp.ReadAll(static_cast<size_t>(size) + 1));
  resp.Close();
  if (static_cast<int64_t>(body.size()) != size) {
    return Errorf("GET %s: downloaded size mismatch: got %d want %d", address, static_cast<int64_t>(body.size()), size);
  }
  return body;
}

// Writes the new program beside the old one and renames it into place, so the program's name
// refers to the old file or the new one and not to a half-written file. A process still running
// the old file keeps it, since the rename changes only the directory entry.
Error replaceBinary(std::string_view bytes, std::string_view executable) {
  std::string target(executable);
  // Follows symbolic links, so that a link to the program stays a link and the file behind it is
  // replaced. If the path cannot be resolved it is used as given.
  if (char* real = ::realpath(target.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = Dir(target);
  // In the target's own directory, because rename works only within one file system. For
  // /usr/local/bin/tarnwick this is /usr/local/bin/.tarnwick.new.
  const std::string tmp = JoinPath(dir, "." + Base(target) + ".new");
  auto writeTemp = [&]() -> Error {
    // O_TRUNC reuses a file left by an interrupted run, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return ErrnoError("open", tmp, errno);
    Error err;
    // The mode given to open is cut down by the umask and has no effect on a file that already
    // exists, so it is set again here.
    if (::fchmod(fd, 0755) != 0) err = ErrnoError("chmod", tmp, errno);
    for (size_t off = 0; !err && off < bytes.size();) {
      // write may take fewer bytes than offered, so the loop goes on from off. An interrupted call
      // is repeated without moving it.
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = ErrnoError("write", tmp, errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    // On disk before the rename: a power loss must not leave the program
    // name pointing at a file whose data never arrived.
    if (!err && ::fsync(fd) != 0) err = ErrnoError("fsync", tmp, errno);
    // The descriptor is closed whatever happened before, but an earlier error is the one reported.
    if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
    return err;
  };
  if (Error err = writeTemp()) {
    ::unlink(tmp.c_str());
    return Errorf("write temp: %w", err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Recorded before the unlink, which could change errno.
    Error err = ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Errorf("rename: %w", err);
  }
  // The rename itself made durable. Either name is a whole program, so a
  // failure here is not one of the update.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int runUpgrade(const UpgradeOptions& opts, std::string_view version, const UpgradeEnv& env) {
  const i18n::Messages& msg = i18n::Current();
  // A build without a proper version, such as "dev", has nothing to compare with a release and is
  // turned away before the configuration is loaded or a request is made.
  auto [current, valid] = normalizeVersion(version);
  if (!valid) return fail(env, msg.UpgradeDevBuild);

  // The configuration is needed for its proxy settings, so a failure to load it ends the command.
  // A successful result can still hold a null pointer, which the second check catches.
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(env.config_root);
  if (!cfg.ok()) {
    line(env.err, Sprintf("%s cannot load config: %v", msg.ErrorPrefix, cfg.error()));
    return 1;
  }
  if (!*cfg) {
    line(env.err, msg.ErrorPrefix + " cannot load config: empty result");
    return 1;
  }
  netclient::TransportOptions topts;
  topts.response_header_timeout = std::chrono::seconds(60);
  Result<netclient::Client> made = netclient::NewHTTPClient(topts, config::NetworkProxySpec(**cfg));
  if (!made.ok()) return fail(env, made.error().Message());
  const UpgradeSite site = env.site;
  // The lambda holds its own copy of the site, so the check does not depend on the local variable.
  // Downloads go through this client too, so their redirects meet the same rule.
  const netclient::Client client = made->WithRedirectCheck(
      [site](const url::URL& target, int via) { return validateCLIUpgradeRedirect(site, target, via); });
  const Context ctx = Background();

  line(env.out, msg.UpgradeChecking);
  Result<ghRelease> latest = fetchLatestRelease(ctx, client, site, kStableChannel);
  if (!latest.ok()) return fail(env, Sprintf(msg.UpgradeFetchFailed, latest.error()));
  const std::string tag(TrimSpace(latest->TagName));

  bool newer = false;
  if (current != tag) {
    // A running version outside the stable form, such as v1.5.0-rc.1, takes any different stable
    // tag as newer, even v1.4.2. Between two stable versions the order decides, so v1.5.0 is not
    // replaced by v1.4.2 unless forced.
    newer = versionBelongsToCLIChannel(current, kStableChannel) ? semver::Compare(tag, current) > 0 : true;
  }
  if (newer) {
    line(env.out, Sprintf(msg.UpgradeAvailableFmt, current, tag));
  } else if (!opts.force) {
    line(env.out, msg.UpgradeAlreadyLatest);
    return 0;
  } else {
    line(env.out, msg.UpgradeForcing);
  }
  // After the report and before any file is downloaded. A check returns 0 whether or not a newer
  // version was found.
  if (opts.check) return 0;

  const std::string os = env.os.empty() ? currentOS() : env.os;
  const std::string arch = env.arch.empty() ? currentArch() : env.arch;
  std::optional<ghAsset> archive = findCLIPlatformAsset(site, *latest, os, arch);
  if (!archive) return fail(env, Sprintf(msg.UpgradeNoAssetFmt, Sprintf("tarnwick-%s-%s", os, arch)));
  // Looked up before the archive is fetched, so a release without a usable checksum file fails
  // without a large download.
  std::optional<ghAsset> sums = findCLIReleaseAsset(site, *latest, kChecksumAsset);
  if (!sums) {
    return fail(env, Sprintf(msg.UpgradeChecksumFailed, Error::New("release is missing a valid SHA256SUMS asset")));
  }

  line(env.out, Sprintf(msg.UpgradeDownloadingFmt, archive->Name, humanSize(archive->Size)));
  Result<std::string> data = fetchBytesSized(ctx, client, archive->BrowserDownloadURL, archive->Size);
  if (!data.ok()) return fail(env, Sprintf(msg.UpgradeDownloadFailed, data.error()));

  line(env.out, msg.UpgradeVerifying);
  Result<std::string> sums_data = fetchBytesSized(ctx, client, sums->BrowserDownloadURL, sums->Size);
  if (!sums_data.ok()) return fail(env, Sprintf(msg.UpgradeChecksumFailed, sums_data.error()));
  // Must stay ahead of the extraction, so that unverified bytes are neither unpacked nor
  // installed.
  if (Error err = verifyChecksum(*data, archive->Name, *sums_data)) return fail(env, err.Message());

  Result<std::string> binary = extractBinary(*data, archive->Name, kBinaryName);
  if (!binary.ok()) return fail(env, Sprintf(msg.UpgradeExtractFailed, binary.error()));

  line(env.out, msg.UpgradeApplying);
  Error locate;
  const std::string exe = executablePath(env, locate);
  // An empty path means executablePath failed and locate holds the reason. Both kinds of failure
  // end in the same message.
  Error applied = exe.empty() ? Errorf("locate executable: %w", locate) : replaceBinary(*binary, exe);
  if (applied) return fail(env, Sprintf(msg.UpgradeApplyFailed, applied));

  line(env.out, Sprintf(msg.UpgradeSuccessFmt, current, tag));
  return 0;
}

}  // namespace tw::cli::upgrade
