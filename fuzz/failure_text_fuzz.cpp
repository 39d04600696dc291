// Failure texts from provider answers: any status, trace identifier and body
// gives a text that keeps the answer as its cause, shows no registered
// secret, cuts the body's reason at 800 characters and keeps valid UTF-8
// valid; and session titles cleaned from any model answer are one short line
// that a second cleaning leaves alone.

#include <string>

#include "base/strings.h"
#include "control/explain.h"
#include "control/titles.h"
#include "fuzz.h"
#include "provider/api_errors.h"
#include "secrets/mask.h"

namespace tw::fuzz {
namespace {

constexpr std::string_view kSecret = "fuzz-registered-secret-value";

TW_FUZZ_TARGET(failure_text) {
  Rng rng(in.Text());
  static const int kStatuses[] = {400, 401, 402, 403, 404, 418, 422, 429, 500, 503};
  const int status = kStatuses[in.Below(std::size(kStatuses))];
  const std::string_view trace = in.Field();
  std::string body(in.TakeRest());
  if (!body.empty() && rng.Below(4) == 0) body.insert(rng.Below(body.size() + 1), kSecret);

  static const bool registered = [] {
    secrets::RememberValues({{"FUZZ_KEY", std::string(kSecret)}});
    return true;
  }();
  (void)registered;

  provider::SendIdentity id;
  id.provider = rng.Below(2) == 0 ? "minimax" : "acme";
  id.protocol = "openai";
  id.key_env = "FUZZ_KEY";
  id.has_key = true;
  const Error original =
      provider::ResponseError(id, status, {{"x-trace-id", std::string(trace)}}, body, "/v1/chat", WallTime{});
  const Error shown = control::explainError(original);
  TW_FUZZ_CHECK(Is(shown, original), "the explained error lost the answer");
  if (shown.Payload<control::explainedError>() != nullptr) {
    const std::string& text = shown.Message();
    TW_FUZZ_CHECK(text.find(kSecret) == std::string::npos, "a registered secret was shown: " + Show(text));
    if (ValidUTF8(body) && ValidUTF8(trace)) TW_FUZZ_CHECK(ValidUTF8(text), "broke a character: " + Show(text));
  }
  const std::string reason = control::providerBodyReason(body);
  TW_FUZZ_CHECK(RuneCount(reason) <= 801, "the reason was not cut: " + Show(reason));

  const std::string title = control::cleanSessionTitle(body);
  TW_FUZZ_CHECK(RuneCount(title) <= 41, "the title is too long: " + Show(title));
  TW_FUZZ_CHECK(title.find('\n') == std::string::npos, "the title has a line break: " + Show(title));
  if (ValidUTF8(body)) {
    TW_FUZZ_CHECK_EQ(control::cleanSessionTitle(title), title, "cleaning twice changed the title");
  }
}

}  // namespace
}  // namespace tw::fuzz
