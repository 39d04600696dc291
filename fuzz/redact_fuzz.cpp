// Credential redaction: full redaction keeps text valid UTF-8 and hides a
// credential written in a known shape whatever surrounds it; the JSON form
// accepts exactly the valid JSON documents and writes valid JSON; the
// shape-only redaction keeps UTF-8 valid and reports every change, and its
// streamed form, for any split, keeps UTF-8 valid and lets no line of a
// private key block through.

#include "base/json.h"
#include "fuzz.h"
#include "secrets/redact.h"

namespace tw::fuzz {
namespace {

constexpr std::string_view kShapes[] = {
    "password=", "Authorization: Bearer ", "api_key: ", "\"client_secret\": \"", "https://user:",
};

TW_FUZZ_TARGET(redact) {
  const std::string_view text = in.Text();
  Rng rng(text);
  const std::string partial = secrets::Redact(text);
  const std::string full = secrets::RedactCredentials(text);
  if (ValidUTF8(text)) {
    TW_FUZZ_CHECK(ValidUTF8(full), "RedactCredentials broke a character: " + Show(full));
  }

  Result<std::string> redacted_json = secrets::RedactJSON(text);
  TW_FUZZ_CHECK_EQ(redacted_json.ok(), json::Valid(text), "RedactJSON and the JSON reader disagree");
  if (redacted_json.ok()) TW_FUZZ_CHECK(json::Valid(*redacted_json), "RedactJSON wrote invalid JSON");

  // A credential of letters and digits in a known shape, between two lines
  // of the input, is gone after full redaction.
  std::string token;
  const size_t len = 16 + rng.Below(24);
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t i = 0; i < len; ++i) token += kAlnum[rng.Below(sizeof kAlnum - 1)];
  const std::string_view shape = kShapes[rng.Below(std::size(kShapes))];
  const size_t cut = rng.Below(text.size() + 1);
  std::string with = std::string(text.substr(0, cut)) + "\n" + std::string(shape) + token;
  if (shape == "https://user:") with += "@example.com/";
  if (shape.back() == '"') with += "\"";
  with += "\n" + std::string(text.substr(cut));
  const std::string hidden = secrets::RedactCredentials(with);
  TW_FUZZ_CHECK(hidden.find(token) == std::string::npos, "a credential survived: " + Show(hidden));

  // The shape-only redaction of tool output: valid UTF-8 stays valid, every
  // change is reported, and an authorization header's credential goes
  // whatever surrounds it.
  std::string shaped(text);
  const bool changed = secrets::RedactCredentialShapes(shaped);
  if (!changed) TW_FUZZ_CHECK(shaped == text, "RedactCredentialShapes changed the text unreported");
  if (changed) TW_FUZZ_CHECK(secrets::MayHoldCredentialShape(text), "a shape the cheap test missed");
  if (ValidUTF8(text)) TW_FUZZ_CHECK(ValidUTF8(shaped), "RedactCredentialShapes broke a character");
  std::string header =
      std::string(text.substr(0, cut)) + "\nAuthorization: Bearer " + token + "\n" + std::string(text.substr(cut));
  secrets::RedactCredentialShapes(header);
  TW_FUZZ_CHECK(header.find(token) == std::string::npos, "an authorization header survived: " + Show(header));

  // A private key block between two lines of the input, its lines made of
  // the token, through the stream in random pieces.
  std::string block = std::string(text.substr(0, cut)) + "\n-----BEGIN RSA PRIVATE KEY-----\n";
  for (int line = 0; line < 3; ++line) block += token + std::to_string(line) + token + "\n";
  block += "-----END RSA PRIVATE KEY-----\n" + std::string(text.substr(cut));
  secrets::CredentialShapeStream stream;
  std::string streamed;
  for (std::string_view piece : RandomSplit(rng, block, 8)) streamed += stream.Write(piece);
  streamed += stream.Finish();
  TW_FUZZ_CHECK(streamed.find(token) == std::string::npos, "a key block line survived the stream: " + Show(streamed));
  if (ValidUTF8(block)) TW_FUZZ_CHECK(ValidUTF8(streamed), "the shape stream broke a character");
  std::string whole_block = block;
  secrets::RedactCredentialShapes(whole_block);
  TW_FUZZ_CHECK(whole_block.find(token) == std::string::npos, "a key block line survived: " + Show(whole_block));
  (void)partial;
}

}  // namespace
}  // namespace tw::fuzz
