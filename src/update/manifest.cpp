/*
 * Checks a minisign signature over a message and looks up the running platform's entry in a parsed
 * manifest. Verify passes the built-in key to verifyWith, which parses the key text first and only
 * then has minisignValid judge the signature, so a bad key and a bad signature give different
 * errors. The lookups build their key with CurrentPlatform and search one map each. Nothing is
 * kept between calls.
 */
#include "update/manifest.h"

#include <sodium.h>

#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

namespace tw::update {

TW_JSON_DEFINE(Asset);
TW_JSON_DEFINE(Manifest);

#ifndef TW_UPDATE_PUBLIC_KEY
#define TW_UPDATE_PUBLIC_KEY "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
#endif
const char* const kPublicKey = TW_UPDATE_PUBLIC_KEY;

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif
#if defined(__aarch64__)
// Chosen when compiling: a target other than aarch64 counts as amd64, just as one other than Apple
// counts as linux above.
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

constexpr size_t kKeyIdBytes = 8;

struct PublicKey {
  std::string key_id;
  std::string key;  // 32 bytes
};

Result<PublicKey> parsePublicKey(std::string_view text) {
  // The key line alone, or a whole .pub file whose last line it is.
  std::string line;
  // Each non-blank line overwrites the one before, so the last one wins and the comment line of a
  // .pub file drops out.
  for (const std::string& l : Split(text, "\n")) {
    if (!TrimSpace(l).empty()) line = std::string(TrimSpace(l));
  }
  TW_ASSIGN_OR_RETURN(std::string raw, Base64Decode(line));
  // The decoded key is 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all. The exact
  // length check makes the substr calls below stay in range.
  if (raw.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) {
    return Errorf("invalid public key length %d", static_cast<int>(raw.size()));
  }
  if (raw.substr(0, 2) != "Ed") return Error::New("unsupported public key algorithm");
  return PublicKey{raw.substr(2, kKeyIdBytes), raw.substr(2 + kKeyIdBytes)};
}

bool ed25519Verify(std::string_view sig, std::string_view message, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// The whole minisign check; false for any fault.
bool minisignValid(const PublicKey& pk, std::string_view message, std::string_view signature) {
  std::vector<std::string> lines;
  for (std::string& l : Split(signature, "\n")) {
    // Files with CRLF line ends pass too. Nothing else is trimmed from the line here, because the
    // text of the trusted comment is itself signed.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return false;
  Result<std::string> sig = Base64Decode(TrimSpace(lines[1]));
  Result<std::string> global = Base64Decode(TrimSpace(lines[3]));
  if (!sig.ok() || !global.ok()) return false;
  // A signature line holds 2 + 8 + 64 = 74 bytes; the global signature is the bare 64.
  if (sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || global->size() != crypto_sign_BYTES) return false;
  const std::string alg = sig->substr(0, 2);
  const std::string key_id = sig->substr(2, kKeyIdBytes);
  const std::string sig_bytes = sig->substr(2 + kKeyIdBytes);
  if (key_id != pk.key_id) return false;
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return false;
  // "ED" signs the 64-byte BLAKE2b hash of the message, "Ed" the message itself. The algorithm
  // bytes of the public key are "Ed" in both cases.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    if (!ed25519Verify(sig_bytes, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk.key)) {
      return false;
    }
  } else if (alg == "Ed") {
    if (!ed25519Verify(sig_bytes, message, pk.key)) return false;
  } else {
    return false;
  }
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature; without it the comment could be changed
  // freely.
  const std::string trusted = sig_bytes + lines[2].substr(kTrusted.size());
  return ed25519Verify(*global, trusted, pk.key);
}

}  // namespace

std::string PlatformKey(std::string_view os, std::string_view arch) {
  return std::string(os) + "-" + std::string(arch);
}

std::string CurrentPlatform() {
  return PlatformKey(kOS, kArch);
}

std::pair<Asset, bool> Manifest::GetAsset() const {
  auto it = platforms.find(CurrentPlatform());
  // The bool tells a missing entry from one whose fields are all empty; the Asset is a copy.
  return it == platforms.end() ? std::pair<Asset, bool>{} : std::pair<Asset, bool>{it->second, true};
}

std::pair<Asset, bool> Manifest::NativePackage() const {
  auto it = native_packages.find(CurrentPlatform());
  return it == native_packages.end() ? std::pair<Asset, bool>{} : std::pair<Asset, bool>{it->second, true};
}

Error verifyWith(std::string_view public_key, std::string_view message, std::string_view signature) {
  Result<PublicKey> pk = parsePublicKey(public_key);
  if (!pk.ok()) return Errorf("update: parse public key: %w", pk.error());
  if (!minisignValid(*pk, message, signature)) return Error::New("update: signature verification failed");
  return {};
}

Error Verify(std::string_view message, std::string_view signature) {
  return verifyWith(kPublicKey, message, signature);
}

}  // namespace tw::update
