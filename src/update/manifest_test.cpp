/*
 * Checks signature verification against keys and signatures that the minisign command line program
 * makes during the test, and checks the manifest lookups on a small JSON text. The fixture writes
 * its files into a temporary directory and returns their text, which the test then alters piece by
 * piece. The program has to be runnable where the tests run.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::update {
namespace {

// Keys and signatures made by the minisign program itself.
class MinisignTest : public ::testing::Test {
 protected:
  std::string NewKey(const std::string& name) {
    // -W makes a key without a password, so that neither this command nor the later signing stops
    // to ask for one.
    tw::testing::CommandResult r = tw::testing::RunCommand(
        {"minisign", "-G", "-W", "-p", dir_.Join(name + ".pub"), "-s", dir_.Join(name + ".key")});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return dir_.ReadFile(name + ".pub");
  }
  std::string Sign(const std::string& key, const std::string& message, bool legacy) {
    // Each call reuses the name "asset", so the signature text is read back before the next call
    // replaces it.
    dir_.WriteFile("asset", message);
    std::vector<std::string> argv{"minisign",         "-S", "-s",           dir_.Join(key + ".key"), "-m",
                                  dir_.Join("asset"), "-t", "release asset"};
    // -l asks for the older form, which signs the message itself instead of its hash; both
    // branches of the verifier are reached this way.
    if (legacy) argv.push_back("-l");
    tw::testing::CommandResult r = tw::testing::RunCommand(argv);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return dir_.ReadFile("asset.minisig");
  }
  tw::testing::TempDir dir_;
};

TEST_F(MinisignTest, SignaturesOfTheMinisignProgramVerify) {
  const std::string pub = NewKey("release");
  const std::string other = NewKey("other");
  const std::string message = "the complete bytes of an update archive\n";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = Sign("release", message, legacy);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the signature
    // was accepted.
    EXPECT_FALSE(verifyWith(pub, message, sig));
    // The key line alone serves as well as the whole .pub file.
    EXPECT_FALSE(verifyWith(pub.substr(pub.find('\n') + 1), message, sig));

    std::string changed = message;
    changed.back() = '!';
    std::string edited = sig;
    // Only the comment changes, by one letter and at the same length. The signature of the message
    // still holds, so this case fails at the global signature alone.
    edited.replace(edited.find("release asset"), 13, "release asseT");
    for (const auto& [what, key, msg, s] :
         {std::tuple{"changed byte", pub, changed, sig}, std::tuple{"another key", other, message, sig},
          std::tuple{"edited trusted comment", pub, message, edited},
          std::tuple{"garbage", pub, message, std::string("not a signature")}}) {
      EXPECT_EQ(verifyWith(key, msg, s).Message(), "update: signature verification failed") << what;
    }
  }
  // The key is parsed first, so the empty signature plays no part in this error.
  EXPECT_EQ(verifyWith("not a key", message, "").Message().rfind("update: parse public key: ", 0), 0u);
  // The placeholder key of a build without a release key verifies nothing.
  EXPECT_EQ(Verify(message, Sign("release", message, false)).Message(), "update: signature verification failed");
}

TEST(ManifestTest, LookupsAreExact) {
  EXPECT_EQ(CurrentPlatform().rfind("linux-", 0), 0u);
  Result<Manifest> m = json::Unmarshal<Manifest>(
      R"({"version":"v2.0.0","platforms":{"darwin-arm64":{"url":"u","sig":"s","size":3,"sha256":"x"}},
          "downloads":{"linux-amd64":{"url":"d"}}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The entry for another platform and the one under "downloads" must not be found by either
  // lookup.
  EXPECT_FALSE(m->GetAsset().second);
  EXPECT_FALSE(m->NativePackage().second);
  m->platforms[CurrentPlatform()] =
      Asset{"https://example.invalid/a.tar.gz", "https://example.invalid/a.minisig", 9, "", ""};
  EXPECT_TRUE(m->GetAsset().second);
  EXPECT_EQ(m->GetAsset().first.size, 9);
}

}  // namespace
}  // namespace tw::update
