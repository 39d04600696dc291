/*
 * Decides which published release, and which of its files, the upgrade may use. Release JSON is
 * decoded by parseRelease or parseReleaseList; pickCLIRelease then drops releases whose tag does
 * not fit the channel or whose asset set is incomplete, and returns the highest version left. The
 * completeness check and the asset lookup share acceptableAsset, so both apply the same size and
 * address rules. After the download verifyChecksum compares the bytes with the checksum file,
 * while validateCLIUpgradeRedirect judges one redirect hop at a time.
 */
#include "cli/upgrade/release.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/semver.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/messages.h"

#ifndef TW_UPGRADE_OWNER
// The guards let the build give its own value for each part of the site; these defaults apply only
// where it gave none.
#define TW_UPGRADE_OWNER "tarnwick"
#endif
#ifndef TW_UPGRADE_REPO
#define TW_UPGRADE_REPO "tarnwick"
#endif
#ifndef TW_UPGRADE_HOST
#define TW_UPGRADE_HOST "github.com"
#endif
#ifndef TW_UPGRADE_API_HOST
#define TW_UPGRADE_API_HOST "api.github.com"
#endif
#ifndef TW_UPGRADE_CONTENT_DOMAIN
#define TW_UPGRADE_CONTENT_DOMAIN "githubusercontent.com"
#endif

namespace tw::cli::upgrade {

TW_JSON_DEFINE(ghAsset);
TW_JSON_DEFINE(ghRelease);

namespace {

constexpr int kMaxRedirectRequests = 10;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A release lacking one of these names is passed over as a whole, even when the missing
// file is for another platform.
const std::vector<std::string>& requiredAssets() {
  static const std::vector<std::string> v = {"tarnwick-darwin-amd64.tar.gz", "tarnwick-darwin-arm64.tar.gz",
                                             "tarnwick-linux-amd64.tar.gz",  "tarnwick-linux-arm64.tar.gz",
                                             "tarnwick-windows-amd64.zip",   "tarnwick-windows-arm64.zip",
                                             std::string(kChecksumAsset)};
  return v;
}

bool sizeInBounds(int64_t n) {
  return n >= 1 && n <= kMaxAssetSize;
}

bool acceptableAsset(const UpgradeSite& site, const ghAsset& a, std::string_view tag) {
  return sizeInBounds(a.Size) && isExpectedCLIAssetURL(site, a.BrowserDownloadURL, tag, a.Name);
}

// A decimal number without leading zeros, at the front of s; advances s.
bool takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // On failure s is left as it was. "0" is accepted and "01" is not, which keeps one spelling for
  // each number.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  s.remove_prefix(n);
  return true;
}

json::DecodeOptions siteDecodeOptions() {
  json::DecodeOptions o;
  // Lets a key such as "TAG_NAME" fill the member declared as "tag_name".
  o.fold_case = true;
  return o;
}

}  // namespace

std::string UpgradeSite::PointerURL() const {
  return "https://" + host + "/" + owner + "/" + repo + "/releases/latest/download/cli-latest.json";
}

std::string UpgradeSite::ReleaseListURL() const {
  return "https://" + api_host + "/repos/" + owner + "/" + repo + "/releases?per_page=100";
}

UpgradeSite DefaultSite() {
  return UpgradeSite{TW_UPGRADE_OWNER, TW_UPGRADE_REPO, TW_UPGRADE_HOST, TW_UPGRADE_API_HOST,
                     TW_UPGRADE_CONTENT_DOMAIN};
}

Result<ghRelease> parseRelease(std::string_view body) {
  return json::Unmarshal<ghRelease>(body, siteDecodeOptions());
}

Result<std::vector<ghRelease>> parseReleaseList(std::string_view body) {
  return json::Unmarshal<std::vector<ghRelease>>(body, siteDecodeOptions());
}

std::pair<std::string, bool> normalizeVersion(std::string_view version) {
  std::string v(TrimSpace(version));
  if (v.empty() || v == "dev") return {"", false};
  // The prefix goes on before parsing: "1.4" becomes "v1.4", which parses and comes back in
  // canonical form as "v1.4.0". Build metadata is dropped there too.
  if (v[0] != 'v') v.insert(v.begin(), 'v');
  Result<semver::Version> parsed = semver::Parse(v);
  if (!parsed.ok()) return {"", false};
  return {parsed->Canonical(), true};
}

bool isCLITag(std::string_view tag) {
  std::string_view t = TrimSpace(tag);
  return t.size() >= 2 && t[0] == 'v' && t[1] >= '0' && t[1] <= '9';
}

bool versionBelongsToCLIChannel(std::string_view version, std::string_view channel) {
  if (channel != kStableChannel) return false;
  if (!version.starts_with("v")) return false;
  std::string_view s = version.substr(1);
  for (int i = 0; i < 3; ++i) {
    if (!takeNumber(s)) return false;
    if (i < 2) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

bool releaseBelongsToCLIChannel(const ghRelease& r, std::string_view channel) {
  std::string_view tag = TrimSpace(r.TagName);
  // The site's prerelease flag is a second condition beside the form of the tag: a plain "v1.4.4"
  // marked as a prerelease is still refused.
  return isCLITag(tag) && versionBelongsToCLIChannel(tag, channel) && !r.Prerelease;
}

bool isHTTPSDownloadURL(std::string_view raw) {
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  return u.ok() && u->scheme == "https" && !u->Hostname().empty() && !u->user.has_value();
}

// Binds an asset to its release: the address must be the one the site gives to this owner,
// repository, tag and file name. A file listed under v1.4.2 whose address names v1.4.1 is refused.
bool isExpectedCLIAssetURL(const UpgradeSite& site, std::string_view raw, std::string_view tag, std::string_view name) {
  if (!isHTTPSDownloadURL(raw)) return false;
  // The same trimmed text has just parsed in isHTTPSDownloadURL, so u holds a value here and needs
  // no check of its own.
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  if (!EqualFoldASCII(u->Hostname(), site.host) || !u->Port().empty()) return false;
  // The host is compared without regard to case, but the path must match byte for byte in its
  // escaped form.
  if (u->EscapedPath() != Sprintf("/%s/%s/releases/download/%s/%s", site.owner, site.repo, tag, name)) return false;
  return u->raw_query.empty() && !u->force_query && u->fragment.empty() && u->raw_fragment.empty();
}

bool releaseHasCompleteCLIAssets(const UpgradeSite& site, const ghRelease& r) {
  const std::vector<std::string>& required = requiredAssets();
  // Both vectors run parallel to required: seen counts the listings of a name, valid records
  // whether its asset passed. Names outside the list touch neither, so extra files do not matter.
  std::vector<int> seen(required.size(), 0);
  std::vector<bool> valid(required.size(), false);
  for (const ghAsset& a : r.Assets) {
    for (size_t i = 0; i < required.size(); ++i) {
      if (a.Name != required[i]) continue;
      if (++seen[i] > 1) return false;  // a name listed twice is ambiguous
      valid[i] = acceptableAsset(site, a, r.TagName);
    }
  }
  for (bool v : valid) {
    if (!v) return false;
  }
  return true;
}

std::optional<ghRelease> pickCLIRelease(const UpgradeSite& site, const std::vector<ghRelease>& releases,
                                        std::string_view channel) {
  const ghRelease* best = nullptr;
  for (const ghRelease& r : releases) {
    if (!releaseBelongsToCLIChannel(r, channel) || !releaseHasCompleteCLIAssets(site, r)) continue;
    // Semantic order, not text order, so v1.10.0 beats v1.9.9. The strict comparison keeps the
    // earlier release when two are equal.
    if (!best || semver::Compare(TrimSpace(r.TagName), TrimSpace(best->TagName)) > 0) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string cliPlatformAssetName(std::string_view os, std::string_view arch) {
  return Sprintf("tarnwick-%s-%s%s", os, arch, os == "windows" ? ".zip" : ".tar.gz");
}

std::optional<ghAsset> findCLIReleaseAsset(const UpgradeSite& site, const ghRelease& r, std::string_view name) {
  for (const ghAsset& a : r.Assets) {
    // An unacceptable entry does not end the search; a later one of the same name can still be
    // returned.
    if (a.Name == name && acceptableAsset(site, a, r.TagName)) return a;
  }
  return std::nullopt;
}

std::optional<ghAsset> findCLIPlatformAsset(const UpgradeSite& site, const ghRelease& r, std::string_view os,
                                            std::string_view arch) {
  return findCLIReleaseAsset(site, r, cliPlatformAssetName(os, arch));
}

bool isTrustedCLIUpgradeRedirectHost(const UpgradeSite& site, std::string_view host) {
  std::string h(TrimSpace(host));
  // A fully qualified name may end in one dot, so "GitHub.Test." is compared as "github.test".
  if (h.ends_with(".")) h.pop_back();
  h = ToLowerASCII(h);
  if (h.empty()) return false;
  // The leading dot makes this match subdomains alone: "objects.githubusercontent.com" passes,
  // while "githubusercontent.com" itself and "xgithubusercontent.com" do not.
  return h == ToLowerASCII(site.host) || h.ends_with("." + ToLowerASCII(site.content_domain));
}

Error validateCLIUpgradeRedirect(const UpgradeSite& site, const url::URL& target, int via) {
  // A via of 9 may still go on and 10 is refused. This comes first, so an over-long chain is
  // reported as such whatever its target.
  if (via >= kMaxRedirectRequests) return Error::New("upgrade: stopped after 10 redirects");
  const std::string shown = target.String();
  if (shown.empty()) return Error::New("upgrade: redirect has no target URL");
  if (!EqualFoldASCII(target.scheme, "https")) {
    return Errorf("upgrade: refusing redirect to non-HTTPS URL %q", shown);
  }
  if (target.Hostname().empty()) return Errorf("upgrade: refusing redirect without a hostname %q", shown);
  if (target.user.has_value()) return Errorf("upgrade: refusing redirect with userinfo %q", shown);
  // An explicit port is refused even when it is 443, the https default, and is reported with the
  // host because target.host is what gets printed.
  if (!target.Port().empty() || !isTrustedCLIUpgradeRedirectHost(site, target.Hostname())) {
    return Errorf("upgrade: refusing redirect to untrusted host %q", target.host);
  }
  return {};
}

Error verifyChecksum(std::string_view archive, std::string_view asset_name, std::string_view sums) {
  const std::string digest = Sha256Hex(archive);
  for (std::string_view line : Split(TrimSpace(sums), "\n")) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    std::vector<std::string> fields = Fields(line);
    // Fields splits on white space, so the first field is the digest and the second must equal the
    // asset name exactly. Further fields are ignored.
    if (fields.size() < 2 || fields[1] != asset_name) continue;
    // The first line with the asset's name settles the result; a correct line further down is not
    // looked at after a mismatch. Hex digits may be in either case.
    if (EqualFoldASCII(fields[0], digest)) return {};
    return Errorf(i18n::Current().UpgradeChecksumMismatchFmt, digest, fields[0]);
  }
  return Errorf(i18n::Current().UpgradeChecksumNotFoundFmt, asset_name);
}

std::string humanSize(int64_t n) {
  char buf[64];
  // The units are binary: 31457280 / 1048576 gives "30.0 MiB". Sizes below 1024 are printed whole,
  // without a decimal.
  if (n >= 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

}  // namespace tw::cli::upgrade
