#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/sharedlib.h"

namespace tw {

namespace {
constexpr size_t kSha256Size = 32;
constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Block = 64;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// The low-level digest functions, typed here: the library's own
// declarations are marked deprecated in favour of EVP, but they are the
// ones that need no provider set-up (the first EVP use reads the
// configuration and starts the default provider, milliseconds at start).
using Sha256InitFn = int (*)(SHA256_CTX*);
using Sha256UpdateFn = int (*)(SHA256_CTX*, const void*, size_t);
using Sha256FinalFn = int (*)(unsigned char*, SHA256_CTX*);
using Sha1InitFn = int (*)(SHA_CTX*);
using Sha1UpdateFn = int (*)(SHA_CTX*, const void*, size_t);
using Sha1FinalFn = int (*)(unsigned char*, SHA_CTX*);

// libcrypto, loaded by the first digest rather than at every start: it is
// one of the costliest libraries to map and relocate, and most runs of the
// program (completion, --version, --help) compute no digest. Only this file
// calls it, through this table. SHA-256 and SHA-1 go through the low-level
// functions when the library has them, through EVP otherwise.
struct CryptoLibrary {
  decltype(&::EVP_Digest) Digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_sha1) sha1;
  decltype(&::EVP_MD_CTX_new) MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) MD_CTX_free;
  decltype(&::EVP_DigestInit_ex) DigestInit_ex;
  decltype(&::EVP_DigestUpdate) DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) DigestFinal_ex;
  decltype(&::HMAC) hmac;
  decltype(&::CRYPTO_memcmp) memcmp;
  decltype(&::OPENSSL_thread_stop) thread_stop;
  decltype(&::OPENSSL_cleanse) cleanse;
  decltype(&::OPENSSL_init_crypto) init_crypto = nullptr;  // optional
  // Optional: all three of a digest or none.
  Sha256InitFn SHA256_Init = nullptr;
  Sha256UpdateFn SHA256_Update = nullptr;
  Sha256FinalFn SHA256_Final = nullptr;
  Sha1InitFn SHA1_Init = nullptr;
  Sha1UpdateFn SHA1_Update = nullptr;
  Sha1FinalFn SHA1_Final = nullptr;
#if OPENSSL_VERSION_MAJOR >= 3
  decltype(&::EVP_MD_fetch) MD_fetch = nullptr;  // optional
#endif
};

// The soname of the ABI the headers describe.
const std::string& cryptoSoname() {
  static const std::string name = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
  return name;
}

// The table, loaded once; a library that cannot be loaded ends the process
// as a failed digest does (it is a hard dependency of the program).
// The functions a table may lack; always true.
bool resolveOptional(const SharedLibrary& so, CryptoLibrary& c) {
  Error missing;
  if (!so.Resolve("SHA256_Init", c.SHA256_Init, missing) || !so.Resolve("SHA256_Update", c.SHA256_Update, missing) ||
      !so.Resolve("SHA256_Final", c.SHA256_Final, missing)) {
    c.SHA256_Init = nullptr;
    c.SHA256_Update = nullptr;
    c.SHA256_Final = nullptr;
  }
  if (!so.Resolve("SHA1_Init", c.SHA1_Init, missing) || !so.Resolve("SHA1_Update", c.SHA1_Update, missing) ||
      !so.Resolve("SHA1_Final", c.SHA1_Final, missing)) {
    c.SHA1_Init = nullptr;
    c.SHA1_Update = nullptr;
    c.SHA1_Final = nullptr;
  }
#if OPENSSL_VERSION_MAJOR >= 3
  if (!so.Resolve("EVP_MD_fetch", c.MD_fetch, missing)) c.MD_fetch = nullptr;
#endif
  if (!so.Resolve("OPENSSL_init_crypto", c.init_crypto, missing)) c.init_crypto = nullptr;
  return true;
}

// Set once the table is loaded: ReleaseThreadCryptoState loads nothing.
std::atomic<bool>& cryptoLoaded() {
  static std::atomic<bool> loaded{false};
  return loaded;
}

const CryptoLibrary& Crypto() {
  static const LoadedTable<CryptoLibrary> once = LoadTable<CryptoLibrary>(
      cryptoSoname().c_str(), "digests", [](const SharedLibrary& so, CryptoLibrary& c, Error& e) {
        return so.Resolve("EVP_Digest", c.Digest, e) && so.Resolve("EVP_sha256", c.sha256, e) &&
               so.Resolve("EVP_sha1", c.sha1, e) && so.Resolve("EVP_MD_CTX_new", c.MD_CTX_new, e) &&
               so.Resolve("EVP_MD_CTX_free", c.MD_CTX_free, e) && so.Resolve("EVP_DigestInit_ex", c.DigestInit_ex, e) &&
               so.Resolve("EVP_DigestUpdate", c.DigestUpdate, e) &&
               so.Resolve("EVP_DigestFinal_ex", c.DigestFinal_ex, e) && so.Resolve("HMAC", c.hmac, e) &&
               so.Resolve("CRYPTO_memcmp", c.memcmp, e) && so.Resolve("OPENSSL_thread_stop", c.thread_stop, e) &&
               so.Resolve("OPENSSL_cleanse", c.cleanse, e) && resolveOptional(so, c);
      });
  if (once.err) Fatal(once.err.Message().c_str());
  // The library frees its tables at the process's exit unless told not
  // to: work for nothing at the end of every run, and a hazard for a
  // thread still in a TLS call then. Said before anything else (the TLS
  // library, the HTTP client) initialises it, which only the base set-up
  // does here: no configuration is read.
  static const bool no_exit_cleanup = [] {
    if (once.lib.init_crypto) (void)once.lib.init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
  }();
  (void)no_exit_cleanup;
  cryptoLoaded().store(true, std::memory_order_release);
  return once.lib;
}

// SHA-256, fetched once: the legacy EVP_sha256() handle has every digest
// and every init look the algorithm up again in the provider store (a
// shared lock and a search each time).
const EVP_MD* sha256Digest() {
  static const EVP_MD* md = [] {
    const CryptoLibrary& c = Crypto();
#if OPENSSL_VERSION_MAJOR >= 3
    if (c.MD_fetch) {
      if (EVP_MD* fetched = c.MD_fetch(nullptr, "SHA256", nullptr)) return static_cast<const EVP_MD*>(fetched);
    }
#endif
    return c.sha256();
  }();
  return md;
}

bool hasLowSha256(const CryptoLibrary& c) {
  return c.SHA256_Init != nullptr;
}

// SHA-256 of the pieces through the low-level functions, into out (32 bytes).
void lowSha256(const CryptoLibrary& c, std::initializer_list<std::string_view> pieces, unsigned char* out) {
  SHA256_CTX ctx;
  bool ok = c.SHA256_Init(&ctx) == 1;
  for (std::string_view p : pieces) ok = ok && c.SHA256_Update(&ctx, p.data(), p.size()) == 1;
  ok = ok && c.SHA256_Final(out, &ctx) == 1;
  c.cleanse(&ctx, sizeof ctx);
  if (!ok) Fatal("SHA-256 digest failed");
}

std::string_view bytesOf(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// HMAC (RFC 2104) over the low-level SHA-256.
std::string lowHmacSha256(const CryptoLibrary& c, std::string_view key, std::string_view data) {
  unsigned char block[kSha256Block] = {};
  if (key.size() > kSha256Block) {
    lowSha256(c, {key}, block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kSha256Block];
  unsigned char inner[kSha256Size];
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x36;
  lowSha256(c, {bytesOf(pad, sizeof pad), data}, inner);
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x5c;
  std::string out(kSha256Size, '\0');
  lowSha256(c, {bytesOf(pad, sizeof pad), bytesOf(inner, sizeof inner)}, reinterpret_cast<unsigned char*>(out.data()));
  c.cleanse(block, sizeof block);
  c.cleanse(pad, sizeof pad);
  c.cleanse(inner, sizeof inner);
  return out;
}
}  // namespace

void ReleaseThreadCryptoState() {
  if (cryptoLoaded().load(std::memory_order_acquire)) Crypto().thread_stop();
}

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  const CryptoLibrary& c = Crypto();
  if (hasLowSha256(c)) {
    lowSha256(c, {data}, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }
  unsigned int len = 0;
  if (c.Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, sha256Digest(), nullptr) !=
      1) {
    Fatal("SHA-256 digest failed");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string Sha1(std::string_view data) {
  std::string out(kSha1Size, '\0');
  const CryptoLibrary& c = Crypto();
  if (c.SHA1_Init != nullptr) {
    SHA_CTX ctx;
    if (c.SHA1_Init(&ctx) != 1 || c.SHA1_Update(&ctx, data.data(), data.size()) != 1 ||
        c.SHA1_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx) != 1) {
      Fatal("SHA-1 digest failed");
    }
    return out;
  }
  unsigned int len = 0;
  if (c.Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, c.sha1(), nullptr) != 1) {
    Fatal("SHA-1 digest failed");
  }
  return out;
}

// The low-level context when the library has the functions, an EVP one
// otherwise.
struct Sha256Hasher::State {
  SHA256_CTX low;
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    const CryptoLibrary& c = Crypto();
    if (ctx != nullptr) c.MD_CTX_free(ctx);
    c.cleanse(&low, sizeof low);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  const CryptoLibrary& c = Crypto();
  if (hasLowSha256(c)) {
    if (c.SHA256_Init(&state_->low) != 1) Fatal("SHA-256 init failed");
    return;
  }
  state_->ctx = c.MD_CTX_new();
  if (state_->ctx == nullptr || c.DigestInit_ex(state_->ctx, sha256Digest(), nullptr) != 1) {
    Fatal("SHA-256 init failed");
  }
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  const CryptoLibrary& c = Crypto();
  const bool ok = state_->ctx == nullptr ? c.SHA256_Update(&state_->low, data.data(), data.size()) == 1
                                         : c.DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
  if (!ok) Fatal("SHA-256 update failed");
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  auto* md = reinterpret_cast<unsigned char*>(out.data());
  const CryptoLibrary& c = Crypto();
  if (state_->ctx == nullptr) {
    if (c.SHA256_Final(md, &state_->low) != 1 || c.SHA256_Init(&state_->low) != 1) Fatal("SHA-256 final failed");
    return out;
  }
  unsigned int len = 0;
  if (c.DigestFinal_ex(state_->ctx, md, &len) != 1 || c.DigestInit_ex(state_->ctx, sha256Digest(), nullptr) != 1) {
    Fatal("SHA-256 final failed");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  const CryptoLibrary& c = Crypto();
  if (hasLowSha256(c)) return lowHmacSha256(c, key, data);
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key is valid HMAC input.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (c.hmac(sha256Digest(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    Fatal("HMAC-SHA-256 failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return Crypto().memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  char buf[64];
  if (b >= 0x20 && b < 0x7f) {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", b, b);
  } else {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", b);
  }
  return Error::New(buf);
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    if (hi < 0) return InvalidHexByte(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (lo < 0) return InvalidHexByte(hex[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 == 1) {
    // A bad byte is reported before the odd length, as callers expect from Go.
    if (HexValue(hex[i]) < 0) return InvalidHexByte(hex[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {
const char* Alphabet(Base64 enc) {
  return enc == Base64::kStd || enc == Base64::kRawStd
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}
bool Padded(Base64 enc) {
  return enc == Base64::kStd || enc == Base64::kURL;
}

// The sextet of each byte in the alphabet of enc, -1 for a byte outside it;
// built once per alphabet.
const int8_t* DecodeTable(Base64 enc) {
  struct Tables {
    int8_t std[256], url[256];
  };
  static const Tables* tables = [] {
    auto* t = new Tables;
    for (int i = 0; i < 256; ++i) t->std[i] = t->url[i] = -1;
    const char* std_alpha = Alphabet(Base64::kStd);
    const char* url_alpha = Alphabet(Base64::kURL);
    for (int i = 0; i < 64; ++i) {
      t->std[static_cast<unsigned char>(std_alpha[i])] = static_cast<int8_t>(i);
      t->url[static_cast<unsigned char>(url_alpha[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  return enc == Base64::kStd || enc == Base64::kRawStd ? tables->std : tables->url;
}

Error IllegalBase64(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}
}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 encoding) {
  std::string out;
  AppendBase64(out, bytes, encoding);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding) {
  const char* alpha = Alphabet(encoding);
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (rest == 2) out.push_back(alpha[v >> 6 & 63]);
    if (Padded(encoding)) out.append(rest == 2 ? "=" : "==");
  }
}

Result<std::string> Base64Decode(std::string_view text, Base64 encoding) {
  const int8_t* decode = DecodeTable(encoding);
  const bool padded = Padded(encoding);

  // Written through a pointer into room for the longest result (every byte a
  // sextet), then cut to what was written.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* o = out.data();
  uint32_t acc = 0;
  int count = 0;  // sextets in the current quantum
  size_t i = 0;
  // Whole quanta of four alphabet characters at a time; the loop below
  // takes over at the first other character (line break, padding, error).
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 <= text.size(); i += 4) {
    const int8_t a = decode[u[i]], b = decode[u[i + 1]], c = decode[u[i + 2]], d = decode[u[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t q = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                       static_cast<uint32_t>(d);
    o[0] = static_cast<char>(q >> 16);
    o[1] = static_cast<char>(q >> 8);
    o[2] = static_cast<char>(q);
    o += 3;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int8_t v = decode[static_cast<unsigned char>(c)];
    if (v < 0) return IllegalBase64(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>(acc >> 8);
      *o++ = static_cast<char>(acc);
      acc = 0;
      count = 0;
    }
  }
  if (count == 1) return IllegalBase64(i == text.size() ? i - 1 : i);
  if (i < text.size()) {
    // At "=": only valid as the padding of a 2- or 3-sextet tail.
    if (!padded || count == 0) return IllegalBase64(i);
    const int want = 4 - count;
    int seen = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      if (text[j] == '\r' || text[j] == '\n') continue;
      if (text[j] != '=' || seen == want) return IllegalBase64(j);
      ++seen;
    }
    if (seen != want) return IllegalBase64(text.size());
  } else if (count != 0 && padded) {
    return IllegalBase64(text.size());
  }
  if (count == 2) {
    *o++ = static_cast<char>(acc >> 4);
  } else if (count == 3) {
    *o++ = static_cast<char>(acc >> 10);
    *o++ = static_cast<char>(acc >> 2);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ENOSYS) {
      // Kernels without getrandom(2): the urandom device is the same source.
      int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fatal("cannot open /dev/urandom");
      while (got < n) {
        ssize_t m = read(fd, out.data() + got, n - got);
        if (m > 0) {
          got += static_cast<size_t>(m);
        } else if (!(m < 0 && errno == EINTR)) {
          close(fd);
          Fatal("cannot read /dev/urandom");
        }
      }
      close(fd);
      break;
    }
    Fatal("getrandom failed");
  }
  return out;
}

std::string RandomHex(size_t n_bytes) {
  return HexEncode(RandomBytes(n_bytes));
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tw
