#pragma once

// `tarnwick upgrade`: replaces the running program with the newest stable
// release. The release is found through the pointer file of the
// repository's latest release (falling back to the release list), its
// archive for this system is downloaded over HTTPS with every redirect
// checked, its SHA-256 is checked against the release's SHA256SUMS, and the
// program taken from it is written beside the running executable, flushed
// to disk and renamed over it, so a failure or a power loss leaves the old
// program or the new one, never a broken file. The flags are parsed by the
// command line (cli/upgrade_command.cpp).

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "cli/upgrade/release.h"

namespace tw::netclient {
class Client;
}

namespace tw::cli::upgrade {

struct UpgradeOptions {
  bool check = false;  // report only
  bool force = false;  // reinstall the same version
};

// Where the command works; the defaults are the real ones.
struct UpgradeEnv {
  UpgradeSite site = DefaultSite();
  std::string os;          // "" : from uname ("linux", "darwin")
  std::string arch;        // "" : from uname ("amd64", "arm64")
  std::string executable;  // "" : /proc/self/exe
  std::string config_root = ".";
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the upgrade after its flags were parsed; the exit status (0 done or
// up to date, 1 any failure, each failure one "error: ..." line on err).
int runUpgrade(const UpgradeOptions& opts, std::string_view version, const UpgradeEnv& env);

// The newest release of the channel: the pointer first, then the list.
Result<ghRelease> fetchLatestRelease(const Context& ctx, const netclient::Client& client, const UpgradeSite& site,
                                     std::string_view channel);
// Exactly `size` bytes from the address, or an error.
Result<std::string> fetchBytesSized(const Context& ctx, const netclient::Client& client, const std::string& address,
                                    int64_t size);
// Writes the program beside `executable` (links resolved), flushes it,
// renames it over the target and flushes the directory.
Error replaceBinary(std::string_view bytes, std::string_view executable);

// The token for the site's API: GITHUB_TOKEN, else GH_TOKEN, trimmed.
std::string githubAPIToken();
// This system's names for asset names: "linux"/"darwin", "amd64"/"arm64".
std::string currentOS();
std::string currentArch();

}  // namespace tw::cli::upgrade
