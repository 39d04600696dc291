// Names made from what a user types in `tarnwick setup`: any base URL gives
// a slug of the prefix, "-" and lower-case letters, digits and single inner
// hyphens, the same every time; any provider name gives a valid key
// variable name ending in "_API_KEY"; the short hash is 8 hex digits.

#include "cli/setup/helpers.h"
#include "cli/setup/slugs.h"
#include "config/credentials.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(provider_slug) {
  const std::string text(in.Text());
  const std::string slug = cli::setup::providerSlug("custom", text);
  TW_FUZZ_CHECK(slug.rfind("custom-", 0) == 0, "slug without its prefix: " + slug);
  const std::string suffix = slug.substr(7);
  TW_FUZZ_CHECK(!suffix.empty() && suffix.front() != '-' && suffix.back() != '-', "bad suffix: " + slug);
  TW_FUZZ_CHECK(suffix.find("--") == std::string::npos, "double hyphen: " + slug);
  for (char c : suffix) {
    TW_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "bad character in " + slug);
  }
  TW_FUZZ_CHECK_EQ(cli::setup::providerSlug("custom", text), slug, "slug not stable");

  const std::string env = cli::setup::apiKeyEnvFromProviderName(text);
  TW_FUZZ_CHECK(config::IsValidCredentialKey(env), "invalid key variable name: " + env);
  TW_FUZZ_CHECK(env.size() > 8 && env.compare(env.size() - 8, 8, "_API_KEY") == 0, "no _API_KEY: " + env);

  const std::string hash = cli::setup::fnv1a32Hex(text);
  TW_FUZZ_CHECK(hash.size() == 8, "hash length: " + hash);
  for (char c : hash) TW_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "hash digit: " + hash);
}

}  // namespace tw::fuzz
