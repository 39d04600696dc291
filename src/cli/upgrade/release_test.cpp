/*
 * Tests the release rules against a made-up site and the archive extraction against archives built
 * in memory, so nothing here needs a network. complete() makes a release that passes the asset
 * rules, and the tests then spoil one detail at a time to see it refused. Redirects, checksums and
 * version texts are checked from small literal cases, often with the exact error message, so a
 * change of wording in those messages shows up here.
 */
#include "cli/upgrade/release.h"

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/url.h"
#include "cli/upgrade/archive.h"
#include "cli/upgrade/testarchive_test.h"
#include "gtest/gtest.h"

namespace tw::cli::upgrade {
namespace {

// Owner and hosts differ from the built-in defaults, so a rule that used a constant instead of the
// site passed to it would fail these tests.
const UpgradeSite kSite{"acme", "tarnwick", "github.test", "api.github.test", "githubusercontent.test"};

// The address is assembled in the form isExpectedCLIAssetURL demands, so an asset is acceptable
// unless a test alters it or passes a size out of bounds.
ghAsset asset(const std::string& tag, const std::string& name, int64_t size = 10) {
  return {name, "https://github.test/acme/tarnwick/releases/download/" + tag + "/" + name, size};
}

// The seven names are spelled out rather than taken from the code under test, so adding a required
// asset there makes these tests fail until the list here follows. Their order matters as well:
// tests below pick assets by index.
ghRelease complete(const std::string& tag) {
  ghRelease r{tag, false, {}};
  for (const char* n :
       {"tarnwick-darwin-amd64.tar.gz", "tarnwick-darwin-arm64.tar.gz", "tarnwick-linux-amd64.tar.gz",
        "tarnwick-linux-arm64.tar.gz", "tarnwick-windows-amd64.zip", "tarnwick-windows-arm64.zip", "SHA256SUMS"}) {
    r.Assets.push_back(asset(tag, n));
  }
  return r;
}

TEST(UpgradeRelease, Versions) {
  struct Case {
    const char* in;
    const char* want;
    bool ok;
  };
  // The cases cover a missing "v" and patch number, surrounding spaces with build metadata to
  // drop, a prerelease part to keep, and four texts that are no version. "v01.2.3" fails for its
  // leading zero.
  for (const Case& c :
       {Case{"1.4", "v1.4.0", true}, Case{" v1.2.3+build.7 ", "v1.2.3", true}, Case{"v1.5.0-rc.1", "v1.5.0-rc.1", true},
        Case{"dev", "", false}, Case{"", "", false}, Case{"nightly", "", false}, Case{"v01.2.3", "", false}}) {
    auto [v, ok] = normalizeVersion(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  // isCLITag trims and looks at two characters only, so " v1" is enough for it although the
  // channel check would refuse it.
  EXPECT_TRUE(isCLITag(" v1"));
  EXPECT_FALSE(isCLITag("va"));
  EXPECT_FALSE(isCLITag("1.2.3"));
  for (const char* in : {"v1.2.3", "v0.0.0", "v10.20.30"}) EXPECT_TRUE(versionBelongsToCLIChannel(in, "stable")) << in;
  // The last entry, with its trailing space, pins down that this function does not trim;
  // releaseBelongsToCLIChannel does so before calling it.
  for (const char* in : {"v1.2", "v1.2.3-beta", "v01.2.3", "1.2.3", "v1.2.3.4", "v1.2.3 "}) {
    EXPECT_FALSE(versionBelongsToCLIChannel(in, "stable")) << in;
  }
  EXPECT_FALSE(versionBelongsToCLIChannel("v1.2.3", "beta"));
}

TEST(UpgradeRelease, Sizes) {
  // 1023 and 1024 sit on either side of the first change of unit, and 1048576 is the first value
  // shown in MiB. 31457280 is 30 times that.
  EXPECT_EQ(humanSize(1023), "1023 B");
  EXPECT_EQ(humanSize(1024), "1.0 KiB");
  EXPECT_EQ(humanSize(1048576), "1.0 MiB");
  EXPECT_EQ(humanSize(31457280), "30.0 MiB");
}

TEST(UpgradeRelease, OnlyCompleteStableReleasesArePicked) {
  EXPECT_TRUE(releaseHasCompleteCLIAssets(kSite, complete("v1.4.2")));
  ghRelease missing = complete("v1.4.2");
  // Removes the sixth of the seven assets, leaving a release that lacks one platform.
  missing.Assets.erase(missing.Assets.begin() + 5);  // tarnwick-windows-arm64.zip
  ghRelease twice = complete("v1.4.2");
  // Each entry is acceptable by itself; the release fails because SHA256SUMS is now listed twice.
  twice.Assets.push_back(asset("v1.4.2", "SHA256SUMS"));
  ghRelease query = complete("v1.4.2");
  // Index 2 is tarnwick-linux-amd64.tar.gz, the asset altered in the cases that follow too.
  query.Assets[2].BrowserDownloadURL += "?x=1";
  ghRelease empty = complete("v1.4.2");
  empty.Assets[2].Size = 0;
  ghRelease huge = complete("v1.4.2");
  // One byte above the bound; the case before it lies one byte below the minimum of 1.
  huge.Assets[2].Size = kMaxAssetSize + 1;
  ghRelease wrong_tag = complete("v1.4.2");
  // The name and size are right, but the address belongs to the release v1.4.1.
  wrong_tag.Assets[2] = asset("v1.4.1", "tarnwick-linux-amd64.tar.gz");
  ghRelease port = complete("v1.4.2");
  port.Assets[2].BrowserDownloadURL = "https://github.test:8443/acme/tarnwick/releases/download/v1.4.2/x";
  for (const ghRelease* r : {&missing, &twice, &query, &empty, &huge, &wrong_tag, &port}) {
    EXPECT_FALSE(releaseHasCompleteCLIAssets(kSite, *r));
  }
  // An extra asset of another name does no harm.
  ghRelease extra = complete("v1.4.2");
  extra.Assets.push_back(asset("v1.4.2", "notes.txt"));
  EXPECT_TRUE(releaseHasCompleteCLIAssets(kSite, extra));

  ghRelease beta = complete("v1.4.3-beta");
  ghRelease marked = complete("v1.4.4");
  marked.Prerelease = true;
  // Each of the three fails for its own reason: the form of the tag, the prerelease flag, and the
  // missing asset.
  EXPECT_FALSE(pickCLIRelease(kSite, {beta, marked, missing}, "stable").has_value());
  // Compared as text v1.9.9 would come out on top, so this shows that the numbers are compared as
  // numbers. The winner stands in the middle of the list, so neither the first nor the last place
  // explains the result.
  auto best = pickCLIRelease(kSite, {complete("v1.3.0"), complete("v1.10.0"), complete("v1.9.9"), beta}, "stable");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->TagName, "v1.10.0");

  // The first acceptable asset of a name wins; broken ones are skipped.
  ghRelease r = complete("v1.4.2");
  // Puts an entry of size 0 ahead of the good one of the same name. The lookup must pass over it
  // and return the one of size 10.
  r.Assets.insert(r.Assets.begin(), asset("v1.4.2", "tarnwick-linux-amd64.tar.gz", 0));
  auto found = findCLIPlatformAsset(kSite, r, "linux", "amd64");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Size, 10);
  EXPECT_EQ(cliPlatformAssetName("windows", "arm64"), "tarnwick-windows-arm64.zip");
  EXPECT_FALSE(findCLIPlatformAsset(kSite, r, "plan9", "amd64").has_value());
}

TEST(UpgradeRelease, ReleaseJSON) {
  // "draft" and the nested "uploader" object are keys no record declares, and they must not upset
  // decoding. The address is not one the site rules accept, which shows that parsing alone does
  // not judge it.
  auto r = parseRelease(R"({"tag_name":"v1.2.3","prerelease":false,"draft":false,"assets":[
    {"name":"SHA256SUMS","browser_download_url":"https://x/y","size":120,"uploader":{"login":"a"}}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->TagName, "v1.2.3");
  ASSERT_EQ(r->Assets.size(), 1u);
  EXPECT_EQ(r->Assets[0].Size, 120);
  // A list where one release is expected is an error, and so is a number where the tag should be
  // text.
  EXPECT_FALSE(parseRelease("[]").ok());
  EXPECT_FALSE(parseRelease(R"({"tag_name":1})").ok());
  // The second key is in capitals and must still fill TagName.
  auto list = parseReleaseList(R"([{"tag_name":"v1"},{"TAG_NAME":"v2"}])");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ((*list)[1].TagName, "v2");
}

TEST(UpgradeRelease, Redirects) {
  struct Case {
    const char* target;
    int via;
    const char* want;  // "" : allowed
  };
  // The third case mixes upper case with a trailing dot and is allowed. The last two are near
  // misses of the content domain: the bare domain, and a longer name that merely ends in the same
  // letters.
  const std::vector<Case> cases = {
      {"https://github.test/acme/x", 1, ""},
      {"https://objects.githubusercontent.test/a?sig=1", 2, ""},
      {"https://GitHub.Test./acme/x", 1, ""},
      {"https://github.test/acme/x", 10, "upgrade: stopped after 10 redirects"},
      {"http://objects.githubusercontent.test/a", 1,
       "upgrade: refusing redirect to non-HTTPS URL \"http://objects.githubusercontent.test/a\""},
      {"https://user:pw@github.test/a", 1,
       "upgrade: refusing redirect with userinfo \"https://user:pw@github.test/a\""},
      {"https://github.test:443/a", 1, "upgrade: refusing redirect to untrusted host \"github.test:443\""},
      {"https://evil.test/a", 1, "upgrade: refusing redirect to untrusted host \"evil.test\""},
      {"https://githubusercontent.test/a", 1,
       "upgrade: refusing redirect to untrusted host \"githubusercontent.test\""},
      {"https://xgithubusercontent.test/a", 1,
       "upgrade: refusing redirect to untrusted host \"xgithubusercontent.test\""},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = url::Parse(c.target);
    ASSERT_TRUE(u.ok()) << c.target;
    EXPECT_EQ(validateCLIUpgradeRedirect(kSite, *u, c.via).Message(), c.want) << c.target;
  }
  // Built by hand to reach the host name check: the scheme is https and the text form is not
  // empty, so the earlier checks let it through.
  url::URL no_host;
  no_host.scheme = "https";
  no_host.path = "/a";
  EXPECT_EQ(validateCLIUpgradeRedirect(kSite, no_host, 1).Message(),
            "upgrade: refusing redirect without a hostname \"https:///a\"");
}

TEST(UpgradeRelease, Checksums) {
  const std::string data = "archive bytes";
  const std::string sum = Sha256Hex(data);
  std::string upper = sum;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string name = "tarnwick-linux-amd64.tar.gz";
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the checksum was
  // accepted. Blank lines and upper-case digits must not matter.
  EXPECT_FALSE(verifyChecksum(data, name, "\n\n" + upper + "  " + name + "\n"));
  EXPECT_FALSE(verifyChecksum(data, name, "abc  other\n" + sum + " " + name + " extra\n"));
  // The name field here is "*tarnwick-linux-amd64.tar.gz", which is not equal to the asset name,
  // so the line does not count.
  EXPECT_EQ(verifyChecksum(data, name, sum + "  *" + name + "\n").Message(),
            "tarnwick-linux-amd64.tar.gz not found in SHA256SUMS");
  // The correct digest on the second line does not help, since the first line with the name
  // decides.
  EXPECT_EQ(verifyChecksum(data, name, std::string(64, '0') + "  " + name + "\n" + sum + "  " + name).Message(),
            "SHA256 mismatch: got " + sum + ", want " + std::string(64, '0'));
}

TEST(UpgradeArchive, FindsTheProgramOrSaysWhy) {
  using testarchive::Entry;
  // The program sits in a subdirectory, after a file whose name merely begins with the same word;
  // the latter must not be taken for it.
  const std::string tgz = testarchive::TarGz({{"dist/", "", AE_IFDIR},
                                              {"dist/README", "read me"},
                                              {"dist/tarnwick-cli", "wrong"},
                                              {"dist/tarnwick", "#!/bin/sh\necho new\n"}});
  EXPECT_EQ(extractBinary(tgz, "tarnwick-linux-amd64.tar.gz", "tarnwick").value(), "#!/bin/sh\necho new\n");

  // The one entry with the right name is a symbolic link, and a link does not count as the
  // program.
  const std::string only_cli = testarchive::TarGz({{"tarnwick-cli", "wrong"}, {"tarnwick", "", AE_IFLNK, "x"}});
  EXPECT_EQ(extractFromTarGz(only_cli, "tarnwick").error().Message(), "\"tarnwick\" not found in archive");
  // A plain tar holding the program is still refused, because this function requires the gzip
  // layer.
  EXPECT_EQ(extractFromTarGz(testarchive::Tar({{"tarnwick", "x"}}), "tarnwick").error().Message(),
            "gzip: invalid header");
  EXPECT_FALSE(extractFromTarGz("not an archive", "tarnwick").ok());
  // Half of a valid archive must give an error, not a partial program.
  std::string truncated = tgz.substr(0, tgz.size() / 2);
  EXPECT_FALSE(extractFromTarGz(truncated, "tarnwick").ok());

  const std::string zip = testarchive::Zip({{"bin/", "", AE_IFDIR}, {"bin/tarnwick", "zip program"}});
  EXPECT_EQ(extractBinary(zip, "tarnwick-windows-amd64.zip", "tarnwick").value(), "zip program");
  // A directory with the program's name is no match either.
  EXPECT_EQ(extractFromZip(testarchive::Zip({{"tarnwick/", "", AE_IFDIR}}), "tarnwick").error().Message(),
            "\"tarnwick\" not found in zip archive");
  EXPECT_FALSE(extractFromZip(tgz, "tarnwick").ok());
}

}  // namespace
}  // namespace tw::cli::upgrade
