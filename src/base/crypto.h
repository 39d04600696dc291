#pragma once

// Digests, MACs, byte encodings and secure random values. Binary data
// travels in std::string (bytes, not text).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// SHA-256 of data: 32 raw bytes, or 64 lower-case hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Frees what libcrypto keeps for the calling thread (its error queue), as
// the thread's end would; the next digest on the thread sets it up again.
// Process threads call it when a task ends, since they live on to take the
// next one. Nothing to do before the first digest.
void ReleaseThreadCryptoState();

// SHA-1 of data: 20 raw bytes. Only for short stable names, never for
// integrity or secrets.
std::string Sha1(std::string_view data);

// 32-bit FNV-1a of the bytes: a checksum that needs no library set-up, for
// telling data damaged by accident from the copy a build recorded (at
// start, where the first use of the digests above costs more than the
// data). Never against deliberate change.
uint32_t Fnv1a32(std::string_view data);

// Incremental SHA-256, for data that arrives in pieces (files, streams).
// Not thread-safe; one hasher per stream.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest of everything written; the hasher then starts over.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA-256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths, for
// checking tokens and MACs.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);
// Decodes hex (either case). Fails with "encoding/hex: odd length hex string"
// or "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view hex);

// The four base64 alphabets of RFC 4648: standard and URL-safe, each with
// "=" padding or without ("raw").
enum class Base64 { kStd, kURL, kRawStd, kRawURL };
std::string Base64Encode(std::string_view bytes, Base64 encoding = Base64::kStd);
// Appends what Base64Encode gives to out, reserving room for it first.
void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding = Base64::kStd);
// Decodes base64 in the given alphabet; CR and LF are ignored. Padding is
// required for the padded forms and refused for the raw ones. Fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64 encoding = Base64::kStd);

// n bytes from the operating system's CSPRNG. Aborts the process if the
// system cannot supply them (a broken kernel, never a normal condition).
std::string RandomBytes(size_t n);
// Hex of n random bytes (2n characters).
std::string RandomHex(size_t n_bytes);
// A random (version 4) UUID in its lower-case text form.
std::string NewUUID();

}  // namespace tw
