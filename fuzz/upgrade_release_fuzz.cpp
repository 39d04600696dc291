// Release metadata of the self-upgrade (the pointer file and the release
// list from the site) and the checksum file: a reader gives a value or an
// error; a picked release always belongs to the stable channel and has its
// whole asset set; a checksum line of the archive's own digest always
// passes, whatever lines come before it that do not name the asset.

#include "base/crypto.h"
#include "base/strings.h"
#include "cli/upgrade/release.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

const cli::upgrade::UpgradeSite kSite{"acme", "tarnwick", "github.com", "api.github.com", "githubusercontent.com"};

TW_FUZZ_TARGET(upgrade_release) {
  const std::string_view json = in.Field();
  const std::string_view sums = in.Field();
  const std::string_view archive = in.TakeRest();

  Result<cli::upgrade::ghRelease> one = cli::upgrade::parseRelease(json);
  if (one.ok()) {
    (void)cli::upgrade::releaseHasCompleteCLIAssets(kSite, *one);
    (void)cli::upgrade::findCLIPlatformAsset(kSite, *one, "linux", "amd64");
  }
  Result<std::vector<cli::upgrade::ghRelease>> list = cli::upgrade::parseReleaseList(json);
  if (list.ok()) {
    auto best = cli::upgrade::pickCLIRelease(kSite, *list, "stable");
    if (best) {
      TW_FUZZ_CHECK(cli::upgrade::releaseBelongsToCLIChannel(*best, "stable"), "picked a release of another channel");
      TW_FUZZ_CHECK(cli::upgrade::releaseHasCompleteCLIAssets(kSite, *best), "picked an incomplete release");
    }
  }

  const std::string name = "tarnwick-linux-amd64.tar.gz";
  (void)cli::upgrade::verifyChecksum(archive, name, sums);
  std::string unrelated;
  for (std::string_view line : tw::Split(sums, "\n")) {
    if (line.find(name) == std::string_view::npos) unrelated += std::string(line) + "\n";
  }
  Error own = cli::upgrade::verifyChecksum(archive, name, unrelated + Sha256Hex(archive) + "  " + name + "\n");
  TW_FUZZ_CHECK(!own, "the archive's own digest was refused");
}

}  // namespace
}  // namespace tw::fuzz
