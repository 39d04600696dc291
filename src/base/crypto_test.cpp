/*
 * Checks the digests, the MAC, the hex and base64 codecs and the random helpers of the base
 * library. Fixed inputs are compared with fixed expected texts, random ones by round trip or by
 * shape. The SHA-256 vectors go through the one-shot functions and through the incremental hasher,
 * so the two paths have to agree. Decoding failures are compared by message as well as by outcome.
 * One test runs its checks in a child process, because what it shows depends on how libcrypto is
 * first started in a process.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/strings.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  // The third message is 56 bytes long, the shortest whose padding spills into a second block: 56
  // bytes, one marker byte and the 8-byte length make 65, one more than a block holds.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in;
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
  }
  // One hasher gives three digests in a row. The 56-byte message arrives as 16, 0 and 40 bytes,
  // and the empty piece must not change the result. The second Finish has had no Update since the
  // first, so it must give the digest of the empty message.
  Sha256Hasher h;
  h.Update("abcdbcdecdefdefg");
  h.Update("");
  h.Update("efghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(HexEncode(h.Finish()), cases[2].hex);
  EXPECT_EQ(HexEncode(h.Finish()), cases[0].hex);  // starts over
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Finish()), cases[1].hex);
}

// A million 'a', whole and through the hasher in pieces of uneven sizes that
// end inside, at and across the 64-byte blocks.
TEST(CryptoTest, Sha256MillionA) {
  const std::string a(1000000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(Sha256Hex(a), want);
  Sha256Hasher h;
  size_t at = 0;
  // The sizes run 1, 8, 15 and so on up to 134, then 134 % 131 + 7 = 10, 17 and onwards, so the
  // piece borders keep shifting against the blocks. The + 7 keeps n above zero, without which the
  // loop could stop advancing.
  for (size_t n = 1; at < a.size(); n = n % 131 + 7) {
    // The last piece is cut to what is left, so at ends exactly on a.size().
    const size_t take = std::min(n, a.size() - at);
    h.Update(std::string_view(a).substr(at, take));
    at += take;
  }
  EXPECT_EQ(HexEncode(h.Finish()), want);
}

TEST(CryptoTest, Sha1KnownVectors) {
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(HexEncode(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(CryptoTest, Fnv1a32KnownVectors) {
  // With no bytes to mix in, the hash is its own starting value.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // The length is given because the literal begins with a NUL, which would otherwise end the view
  // at once. The 0xff byte shows that bytes are mixed in as unsigned values: a sign-extended char
  // would disturb the upper bits of the hash.
  EXPECT_EQ(Fnv1a32(std::string_view("\0\xff", 2)), 0xd277c7a0u);
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, hex;
  };
  // The keys lie on both sides of the 64-byte block of SHA-256: 20, 4 and 25 bytes are padded up
  // to a block, while 131 bytes are first hashed down to 32. The 25-byte key can be a plain
  // literal because it holds no NUL.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // A key of a whole block is used as it is; one byte longer, it is hashed first.
      {std::string(64, 'k'), "data", "93244b031118b8060c6619e5900fcf916faefb2d8d020fecb22ae0f62275db08"},
      {std::string(65, 'k'), "data", "a79b53d0bf1cb4bb00c301979e6e60ef792a435cafabd76ab9e8989bbdef2dff"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex) << c.data;
}

// The digests and the MAC start none of libcrypto's provider machinery (its
// configuration file, the default provider): that costs milliseconds before
// the first workspace name at start. Shown in a fresh process whose OpenSSL
// configuration names a provider that cannot be loaded, where any EVP use
// fails. (A libcrypto built without the low-level digests would fail here.)
TEST(CryptoDeathTest, DigestsStartNoProviders) {
  // This style runs the test binary anew for the child instead of only forking. A forked child
  // would inherit whatever libcrypto state earlier tests had set up, and the configuration below
  // might then not be read at all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The optional lets the child destroy the directory by hand. The child runs these lines too, so
  // it has a directory of its own apart from the parent's.
  std::optional<tw::testing::TempDir> dir(std::in_place);
  // The activate line makes OpenSSL try to load the provider, and config_diagnostics keeps it from
  // passing over the failure in silence. Without that failure the test would prove nothing.
  dir->WriteFile("openssl.cnf",
                 "config_diagnostics = 1\n"
                 "openssl_conf = openssl_init\n"
                 "[openssl_init]\n"
                 "providers = provider_sect\n"
                 "[provider_sect]\n"
                 "nosuch = nosuch_sect\n"
                 "[nosuch_sect]\n"
                 "activate = 1\n");
  // This must be set before the child first calls into libcrypto, because OpenSSL loads its
  // default configuration once per process.
  tw::testing::ScopedEnv conf("OPENSSL_CONF", dir->Join("openssl.cnf"));
  // The child reports through its exit code, since a failed EXPECT inside it would not be counted
  // in the parent.
  EXPECT_EXIT(
      {
        Sha256Hasher h;
        h.Update("abc");
        const bool ok = Sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" &&
                        HexEncode(h.Finish()) == Sha256Hex("abc") &&
                        HexEncode(Sha1("abc")) == "a9993e364706816aba3e25717850c26c9cd0d89d" &&
                        HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")) ==
                            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" &&
                        ConstantTimeEqual("a", "a");
        ReleaseThreadCryptoState();
        dir.reset();  // exit skips the destructors
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CryptoTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  Result<std::string> d = HexDecode("00aBfF");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, std::string("\x00\xab\xff", 3));
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  // This text is odd in length and also holds a bad digit, and the bad digit is what gets
  // reported. "abc" above has valid digits throughout, so there the length is the error.
  EXPECT_EQ(HexDecode("abg").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  // A matching prefix is not enough: the lengths are 5 and 3.
  EXPECT_FALSE(ConstantTimeEqual("token", "tok"));
}

TEST(CryptoTest, Base64) {
  struct Case {
    std::string in, std, url, raw_std, raw_url;
  };
  // The inputs leave 0, 1 or 2 bytes after the last group of three, which decides the padding. The
  // last two rows reach the two characters in which the alphabets differ: fb ff fe splits into the
  // 6-bit values 62, 63, 63, 62, which is "+//+" in one and "-__-" in the other.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-", "+//+", "-__-"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const Case& c : cases) {
    const std::pair<Base64, std::string> forms[] = {
        {Base64::kStd, c.std}, {Base64::kURL, c.url}, {Base64::kRawStd, c.raw_std}, {Base64::kRawURL, c.raw_url}};
    for (const auto& [enc, text] : forms) {
      EXPECT_EQ(Base64Encode(c.in, enc), text);
      Result<std::string> d = Base64Decode(text, enc);
      ASSERT_TRUE(d.ok()) << text << ": " << d.error().Message();
      EXPECT_EQ(*d, c.in);
    }
  }
  // CR and LF inside the text are skipped by the decoder, here with the default alphabet.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");

  struct Bad {
    std::string in;
    Base64 enc;
  };
  // The rows cover missing or short padding, padding in an unpadded form, a lone character (6 bits
  // cannot make a byte), a character of neither alphabet, characters of the other alphabet, data
  // after the padding, and padding with no data before it.
  const Bad bad[] = {
      {"Zg", Base64::kStd},    {"Zg=", Base64::kStd},   {"Zg==", Base64::kRawStd}, {"Z", Base64::kRawStd},
      {"Zm9v!", Base64::kStd}, {"-_8=", Base64::kStd},  {"+/8=", Base64::kURL},    {"Zg==Zg==", Base64::kStd},
      {"====", Base64::kStd},  {"Zm9=v", Base64::kStd},
  };
  for (const Bad& b : bad) {
    Result<std::string> d = Base64Decode(b.in, b.enc);
    ASSERT_FALSE(d.ok()) << b.in;
    EXPECT_TRUE(HasPrefix(d.error().Message(), "illegal base64 data at input byte ")) << d.error().Message();
  }
  // The offset counts from zero: "!" is the character at index 4.
  EXPECT_EQ(Base64Decode("Zm9v!").error().Message(), "illegal base64 data at input byte 4");
}

// Every length of every alphabet reads back, also with line breaks anywhere
// in the text.
TEST(CryptoTest, Base64RoundTripsEveryLength) {
  const std::string bytes = RandomBytes(200);
  for (Base64 enc : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    for (size_t n = 0; n <= bytes.size(); ++n) {
      const std::string in = bytes.substr(0, n);
      std::string text = Base64Encode(in, enc);
      Result<std::string> d = Base64Decode(text, enc);
      ASSERT_TRUE(d.ok()) << n << ": " << d.error().Message();
      EXPECT_EQ(*d, in) << n;
      // For one byte in a padded form the break falls between the two data characters and the
      // "==". For n = 0 the text is nothing but line breaks and must decode to an empty string.
      text.insert(text.size() / 2, "\r\n");
      text += "\n";
      d = Base64Decode(text, enc);
      ASSERT_TRUE(d.ok()) << n << ": " << d.error().Message();
      EXPECT_EQ(*d, in) << n;
    }
  }
}

TEST(CryptoTest, RandomValues) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
  // Two equal draws of 256 random bits are too unlikely to make this check flaky.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  const std::string hex = RandomHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(HexDecode(hex).ok());

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    // The layout is 8-4-4-4-12 digits, hence the dashes at 8, 13, 18 and 23. Index 14 holds the
    // version digit. Index 19 holds the variant, whose top bits 10 leave just 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id[18], '-');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(ToLowerASCII(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tw
