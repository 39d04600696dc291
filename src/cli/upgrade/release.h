#pragma once

// The release side of `tarnwick upgrade`: which releases of the code-hosting
// site count as command-line releases, which of their files are accepted,
// where redirects may lead, and the checksum file. Pure functions over the
// site's constants; no network here (see upgrade.h for the command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::url {
struct URL;
}

namespace tw::cli::upgrade {

// Where releases are published. The defaults are the build's CMake cache
// values (TW_UPGRADE_*); tests give their own.
struct UpgradeSite {
  std::string owner;           // repository owner
  std::string repo;            // repository name
  std::string host;            // the site's own host ("github.com")
  std::string api_host;        // the release API's host ("api.github.com")
  std::string content_domain;  // the domain release files are served from ("githubusercontent.com")

  // "https://<host>/<owner>/<repo>/releases/latest/download/cli-latest.json"
  std::string PointerURL() const;
  // "https://<api_host>/repos/<owner>/<repo>/releases?per_page=100"
  std::string ReleaseListURL() const;
};
UpgradeSite DefaultSite();

// One file of a release, as the site's API spells it.
struct ghAsset {
  std::string Name;
  std::string BrowserDownloadURL;
  int64_t Size = 0;
};
// One release; other keys are ignored.
struct ghRelease {
  std::string TagName;
  bool Prerelease = false;
  std::vector<ghAsset> Assets;
};
TW_JSON_RECORD(ghAsset, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(BrowserDownloadURL, "browser_download_url"),
               TW_JSON_FIELD(Size, "size"));
TW_JSON_RECORD(ghRelease, TW_JSON_FIELD(TagName, "tag_name"), TW_JSON_FIELD(Prerelease, "prerelease"),
               TW_JSON_FIELD(Assets, "assets"));

// The release channel of the command-line program; "stable" is the only one.
using cliReleaseChannel = std::string;
inline constexpr std::string_view kStableChannel = "stable";

// The name of the program inside an archive, and the checksum asset.
inline constexpr std::string_view kBinaryName = "tarnwick";
inline constexpr std::string_view kChecksumAsset = "SHA256SUMS";
// An asset is accepted only with a size from 1 byte to 1 GiB.
inline constexpr int64_t kMaxAssetSize = int64_t{1} << 30;

// Release JSON as the site sends it: one release (the pointer file) or a
// list (the release API). Member names match regardless of case.
Result<ghRelease> parseRelease(std::string_view body);
Result<std::vector<ghRelease>> parseReleaseList(std::string_view body);

// The canonical "vMAJOR.MINOR.PATCH[-PRE]" of a version text and whether it
// is one; "" and "dev" are none; a missing "v" is added.
std::pair<std::string, bool> normalizeVersion(std::string_view version);

bool isCLITag(std::string_view tag);
bool versionBelongsToCLIChannel(std::string_view version, std::string_view channel);
bool releaseBelongsToCLIChannel(const ghRelease& r, std::string_view channel);
bool isHTTPSDownloadURL(std::string_view raw);
bool isExpectedCLIAssetURL(const UpgradeSite& site, std::string_view raw, std::string_view tag, std::string_view name);
bool releaseHasCompleteCLIAssets(const UpgradeSite& site, const ghRelease& r);
// The release of the highest version among those of the channel with a
// complete asset set; the first listed wins a tie.
std::optional<ghRelease> pickCLIRelease(const UpgradeSite& site, const std::vector<ghRelease>& releases,
                                        std::string_view channel);

// "tarnwick-<os>-<arch>.tar.gz" (".zip" for windows).
std::string cliPlatformAssetName(std::string_view os, std::string_view arch);
// The first acceptable asset of that name (size bound, expected address).
std::optional<ghAsset> findCLIReleaseAsset(const UpgradeSite& site, const ghRelease& r, std::string_view name);
std::optional<ghAsset> findCLIPlatformAsset(const UpgradeSite& site, const ghRelease& r, std::string_view os,
                                            std::string_view arch);

// The redirect rule of every request of the command: at most 10 requests
// in a chain, https only, a host name, no user information, no port, and
// the site's host or a host under its content domain.
bool isTrustedCLIUpgradeRedirectHost(const UpgradeSite& site, std::string_view host);
Error validateCLIUpgradeRedirect(const UpgradeSite& site, const url::URL& target, int via);

// The SHA-256 of the archive against its line in the checksum file.
Error verifyChecksum(std::string_view archive, std::string_view asset_name, std::string_view sums);

// "1023 B", "1.0 KiB", "1.0 MiB".
std::string humanSize(int64_t n);

}  // namespace tw::cli::upgrade
