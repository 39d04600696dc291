// Minisign signatures of downloaded update assets: whatever text arrives as
// the signature file (and whatever key text), the check ends in one of its
// two fixed errors or succeeds, and never accepts a signature made with
// another key.

#include "fuzz.h"
#include "update/manifest.h"

namespace tw::fuzz {
namespace {

// A valid public key whose secret half nobody holds.
constexpr char kKey[] = "RWRFu6r09PurU9bpXhS48zESdK+UvpLNdZVB9paD7UPtpWMAaYnEko8Z";

TW_FUZZ_TARGET(minisign) {
  const std::string_view key_text = in.Field();
  const std::string_view message = in.Field();
  const std::string_view signature = in.TakeRest();
  Error fixed = update::verifyWith(kKey, message, signature);
  TW_FUZZ_CHECK_EQ(fixed.Message(), std::string("update: signature verification failed"), "fixed key");
  Error any = update::verifyWith(key_text, message, signature);
  if (!any) return;
  TW_FUZZ_CHECK(any.Message() == "update: signature verification failed" ||
                    any.Message().rfind("update: parse public key: ", 0) == 0,
                "an error of its own: " + any.Message());
}

}  // namespace
}  // namespace tw::fuzz
