/*
 * Checks the charset functions both against each other and against bytes written out by hand. Most
 * tests build their input with Encode, then pass the bytes through Detect, Decode, a StreamDecoder
 * or DecodeOutput and compare the resulting UTF-8 with the starting text. Round trips alone would
 * accept an encoder and decoder that share a mistake, so literal byte sequences pin the actual
 * encodings. The tests share only the constant kMixed, so they can run in any order.
 */
#include "textenc/textenc.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "base/strings.h"

namespace tw::textenc {
namespace {

using ::testing::HasSubstr;

// 30 of the 36 characters are ASCII, so in UTF-16 most units hold a zero byte. Detection of the
// kinds without a mark depends on that pattern, so keep the text mostly ASCII and well over 8
// characters long.
const std::string kMixed = "hello 世界, 你好 world!\nline two: 编码 ok\n";

TEST(TextEncTest, EveryKindIsDetectedDecodedAndWrittenBackIdentically) {
  struct Case {
    Kind kind;
    std::string text;
  } cases[] = {
      {Kind::kUTF8, kMixed},
      {Kind::kUTF8BOM, kMixed},
      {Kind::kUTF16LEBOM, kMixed + "😀"},
      {Kind::kUTF16BEBOM, kMixed + "😀"},
      {Kind::kUTF16LE, kMixed},
      {Kind::kUTF16BE, kMixed},
      {Kind::kGB18030, kMixed + "😀"},
      // The euro sign is a single byte (0x80) in GBK and no GB18030 byte.
      {Kind::kGBK, "价格 €5, 中文\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto bytes = Encode(c.text, c.kind);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    EXPECT_EQ(Detect(*bytes), c.kind);
    Decoded d = DetectAndDecode(*bytes);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(Decode(*bytes, c.kind), c.text);
    // Encodes with the detected kind, not the one from the table, as a caller does when saving an
    // edited file.
    auto again = Encode(d.text, d.kind);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *bytes);
  }
}

TEST(TextEncTest, KnownEncodings) {
  // The length is given explicitly because the expected bytes contain zeros, at which a plain
  // literal would end.
  EXPECT_EQ(*Encode("A", Kind::kUTF16LEBOM), std::string("\xFF\xFE\x41\x00", 4));
  EXPECT_EQ(*Encode("A", Kind::kUTF16BE), std::string("\x00\x41", 2));
  EXPECT_EQ(*Encode("中", Kind::kGB18030), "\xD6\xD0");
  EXPECT_EQ(*Encode("x", Kind::kUTF8BOM), "\xEF\xBB\xBFx");
  // The lone 0xFF is not valid UTF-8, yet it must come through: text of unknown kind is returned
  // without being checked.
  EXPECT_EQ(*Encode("x\xFF", Kind::kUnknown), "x\xFF");
}

// The offset counts UTF-8 bytes, not characters: "a" and "b" take bytes 0 and 1, "中" takes 2 to 4,
// so the emoji starts at 5.
TEST(TextEncTest, UnencodableCharacterNamesCharsetAndOffset) {
  const std::string text = "ab中😀";
  auto gbk = Encode(text, Kind::kGBK);
  ASSERT_FALSE(gbk.ok());
  EXPECT_EQ(gbk.error().Message(), "'😀' (U+1F600) at byte 5 cannot be written in GBK, the file's encoding");
  EXPECT_TRUE(Is(gbk.error(), kErrUnencodable));
  const UnencodableError* p = As<UnencodableError>(gbk.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->charset, "GBK");
  EXPECT_EQ(p->rune, U'\U0001F600');
  EXPECT_EQ(p->offset, 5u);
  EXPECT_TRUE(Encode(text, Kind::kGB18030).ok());

  auto quote = Encode("'", Kind::kGBK);
  EXPECT_TRUE(quote.ok());
  auto bmp = Encode("\u20A9", Kind::kGBK);  // won sign: not in GBK
  ASSERT_FALSE(bmp.ok());
  EXPECT_THAT(bmp.error().Message(), HasSubstr("(U+20A9) at byte 0"));
}

// Long texts go through the converter in pieces; a two- or four-byte
// character must never be torn between two of them.
TEST(TextEncTest, LongTextsEncodeWholeAcrossConverterPieces) {
  // Both characters in the text take three UTF-8 bytes, so prefixes of 0 to 3 bytes move the
  // character boundaries through each possible alignment with a fixed piece size.
  for (const std::string prefix : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE(prefix.size());
    std::string text = prefix;
    // In GBK the euro sign takes one byte and "中" two, so output positions shift between odd and
    // even as well.
    for (int i = 0; i < 40000; ++i) text += i % 7 ? "中" : "€";
    for (Kind kind : {Kind::kGBK, Kind::kGB18030}) {
      const std::string whole = kind == Kind::kGBK ? text : text + "😀" + text;
      auto bytes = Encode(whole, kind);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
      EXPECT_EQ(Decode(*bytes, kind), whole);
    }
    auto bad = Encode(text + "😀", Kind::kGBK);
    ASSERT_FALSE(bad.ok());
    // The offset must count from the start of the whole text, not of the current piece: with an
    // empty prefix it is 40000 * 3 = 120000.
    EXPECT_EQ(As<UnencodableError>(bad.error())->offset, text.size());
  }
}

TEST(TextEncTest, UTF16WithoutMarkNeedsSixteenBytes) {
  std::string fourteen;
  for (int i = 0; i < 7; ++i) fourteen += std::string(1, static_cast<char>('a' + i)) + '\0';
  // A zero byte is valid UTF-8, so input too short for the UTF-16 check falls back to kUTF8.
  EXPECT_EQ(Detect(fourteen), Kind::kUTF8);
  std::string sixteen = fourteen + std::string("h\0", 2);
  EXPECT_EQ(Detect(sixteen), Kind::kUTF16LE);
  EXPECT_EQ(DetectUTF16NoBOM(sixteen), Kind::kUTF16LE);
  EXPECT_EQ(DetectUTF16NoBOM("plain ascii text here"), std::nullopt);
}

TEST(TextEncTest, FragmentLeavesOutCutCharacter) {
  const std::string text = "héllo 世界";
  const std::string cut = text.substr(0, text.size() - 1);  // inside 界
  Fragment f = DetectFragment(cut);
  EXPECT_EQ(f.kind, Kind::kUTF8);
  EXPECT_EQ(f.covered, "héllo 世");
  // Detect takes its input as a whole file, where an incomplete last character makes the UTF-8
  // invalid; DetectFragment tolerates it.
  EXPECT_NE(Detect(cut), Kind::kUTF8);

  // A GB18030 fragment cut inside a two-byte character.
  auto gb = Encode("编码转换测试", Kind::kGB18030);
  ASSERT_TRUE(gb.ok());
  Fragment g = DetectFragment(std::string_view(*gb).substr(0, gb->size() - 1));
  EXPECT_EQ(g.kind, Kind::kGB18030);
  // Six characters make 12 bytes and the fragment has 11; its last byte is half a character, so 10
  // are covered.
  EXPECT_EQ(g.covered.size(), gb->size() - 2);
}

TEST(TextEncTest, QuickDetectionLooksAtMarksOnly) {
  EXPECT_EQ(DetectQuick("\xEF\xBB\xBFx"), Kind::kUTF8BOM);
  EXPECT_EQ(DetectQuick("\xEF\xBB"), Kind::kUTF8);
  EXPECT_EQ(DetectQuick("\xFF\xFE"), Kind::kUTF16LEBOM);
  EXPECT_EQ(DetectQuick("\xFE\xFF"), Kind::kUTF16BEBOM);
  EXPECT_EQ(DetectQuick("\xD6\xD0"), Kind::kUTF8);
}

TEST(TextEncTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  // 00 D8 is the high surrogate D800 in little-endian order. The unit after it is "A", not a low
  // surrogate, so only the first unit is replaced and "A" must survive.
  EXPECT_EQ(Decode(std::string("\x00\xD8\x41\x00", 4), Kind::kUTF16LE), "\uFFFDA");
  EXPECT_EQ(Decode(std::string("\xDC\x00\x00\x41", 4), Kind::kUTF16BE), "\uFFFDA");
  EXPECT_EQ(Decode(std::string("A\x00\x00\xD8", 4), Kind::kUTF16LE), "A\uFFFD");
  // The literal is split because a hex escape takes in all hex digits that follow: "\x00B" would
  // be the single byte 0x0B.
  EXPECT_EQ(Decode(std::string("A\x00"
                               "B",
                               3),
                   Kind::kUTF16LE),
            "A\uFFFD");  // a lone last byte stays visible
  EXPECT_EQ(DetectAndDecode(std::string("\xFF\xFE\x41", 3)).text, "\uFFFD");
  // Streaming gives the same text.
  std::unique_ptr<StreamDecoder> dec = Decoder(Kind::kUTF16LEBOM);
  // The 0x42 is half a unit. Feed cannot tell whether its other half is still to come, so the
  // replacement character may appear only after Finish.
  std::string streamed = *dec->Feed(std::string("\xFF\xFE\x41\x00\x42", 5));
  streamed += dec->Finish();
  EXPECT_EQ(streamed, "A\uFFFD");
}

TEST(TextEncTest, UnknownBytesPassThrough) {
  const std::string binary("\x80\xFF\x01\x02", 4);
  Decoded d = DetectAndDecode(binary);
  EXPECT_EQ(d.kind, Kind::kUnknown);
  EXPECT_EQ(d.text, binary);
  EXPECT_EQ(DecodeOutput(binary, {}), "\uFFFD\uFFFD\x01\x02");
}

TEST(TextEncTest, DecodeOutputHandlesCutsAndCharsets) {
  const std::string accented = "café naïve 世";
  const std::string partial = accented.substr(0, accented.size() - 1);
  // The incomplete last character is dropped even though the caller did not report a cut.
  EXPECT_EQ(DecodeOutput(partial, {}), "café naïve ");
  EXPECT_EQ(DecodeOutput(partial, Cut{.end = true}), "café naïve ");
  EXPECT_EQ(DecodeOutput(accented.substr(1), Cut{.start = true}), accented.substr(1));
  // 0xA9 is a continuation byte, so at a cut start it counts as the rest of a lost character and
  // is dropped.
  EXPECT_EQ(DecodeOutput("\xA9"
                         "abc",
                         Cut{.start = true}),
            "abc");
  // 0x81 cannot begin a UTF-8 character, so it is not taken for a cut one and is replaced instead
  // of dropped.
  EXPECT_EQ(DecodeOutput("abc\x81", {}), "abc\uFFFD");
  auto gb = Encode("构建失败: 找不到文件", Kind::kGB18030);
  EXPECT_EQ(DecodeOutput(*gb, {}), "构建失败: 找不到文件");
}

TEST(TextEncTest, DecodeOutputTreatsBytesAfterAMarkAsUTF8WithoutOne) {
  struct Case {
    std::string in;
    Cut cut;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF\xAD", {}},
      {"\xEF\xBB\xBF"
       "abc\xFF"
       "def",
       {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xAD", {}},
      {"\xEF\xBB\xBF"
       "abc\x81",
       {.end = true}},
      {"\xEF\xBB\xBF\x80\xFF\x01\x02", {.start = true, .end = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = DecodeOutput(c.in, c.cut);
    // Valid UTF-8, and the same as for the bytes without the mark(s).
    EXPECT_TRUE(ValidUTF8(out)) << ::testing::PrintToString(out);
    std::string_view rest = c.in;
    while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    // The start flag is left out on purpose: a mark shows that the beginning is present. In the
    // last case the 0x80 after the mark must therefore give the same output as at an uncut start,
    // not be dropped as a leftover.
    EXPECT_EQ(out, DecodeOutput(rest, Cut{.end = c.cut.end}));
  }
  EXPECT_EQ(DecodeOutput("\xEF\xBB\xBF\xAD", {}), "\uFFFD");
  // Valid UTF-8 (up to a cut last character) keeps its mark as it always did.
  EXPECT_EQ(DecodeOutput("\xEF\xBB\xBF"
                         "caf\xC3\xA9\xE4\xB8",
                         {}),
            "\xEF\xBB\xBF"
            "caf\xC3\xA9");
}

TEST(TextEncTest, DecodeOutputAlwaysGivesValidUTF8) {
  // The fixed seed makes the generator give the same inputs on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(51);
  const std::string pieces[] = {"\xEF\xBB\xBF", "\xFF\xFE",           "\xFE\xFF",        "a",    " ",
                                "\xC3\xA9",     "\xE4\xB8\x96",       "\xD6\xD0",        "\x80", "\xAD",
                                "\xFF",         std::string(1, '\0'), "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // About a third of the steps add a random byte; the others add marks, whole characters or
      // stray bytes, combinations that purely random bytes would rarely form.
      if (rng() % 3 == 0) {
        in.push_back(static_cast<char>(rng() % 256));
      } else {
        in += pieces[rng() % std::size(pieces)];
      }
    }
    const Cut cut{.start = rng() % 2 == 0, .end = rng() % 2 == 0};
    const std::string out = DecodeOutput(in, cut);
    ASSERT_TRUE(ValidUTF8(out)) << "input bytes: " << ::testing::PrintToString(in);
  }
}

// GBK here is GB18030 without its four-byte sequences, with the euro sign as
// the single byte 0x80. Every sequence it decodes must encode back to the
// same bytes, or an edit elsewhere in a file rewrites them silently.
TEST(TextEncTest, GbkDecodingAndEncodingAreExactInverses) {
  std::vector<std::string> accepted;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    std::vector<std::string> seqs = {std::string(1, static_cast<char>(lead))};
    for (int trail = 0x00; trail <= 0xFF; ++trail) {
      // The braces build a string of exactly two bytes, so a trail of 0x00 is kept.
      seqs.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    }
    for (const std::string& seq : seqs) {
      const std::string text = Decode(seq, Kind::kGBK);
      // Sequences that GBK does not accept are skipped. Pairs of two separate characters stay in,
      // such as 80 41, which reads as "€A".
      if (text.find("\uFFFD") != std::string::npos) continue;
      auto back = Encode(text, Kind::kGBK);
      ASSERT_TRUE(back.ok()) << ::testing::PrintToString(seq) << ": " << back.error().Message();
      EXPECT_EQ(*back, seq) << "decoded to " << text;
      accepted.push_back(seq);
    }
  }
  // Guards against an empty pass: a decoder that rejected everything would skip each sequence
  // above and fail no comparison.
  EXPECT_GT(accepted.size(), 20000u);
  // A2 E3 is GB18030's euro sign, not a GBK sequence.
  EXPECT_EQ(Decode("\xA2\xE3", Kind::kGBK), "\uFFFD");
  EXPECT_EQ(Decode("\xA2\xE3", Kind::kGB18030), "€");
  EXPECT_EQ(*Encode("€", Kind::kGBK), "\x80");
  EXPECT_EQ(*Encode("€", Kind::kGB18030), "\xA2\xE3");

  // And every character GBK can hold decodes back from its bytes.
  for (char32_t r = 0x80; r <= 0xFFFF; ++r) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string utf8;
    if (r < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      // For example, U+20AC gives E2 82 AC.
      utf8 = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
              static_cast<char>(0x80 | (r & 0x3F))};
    }
    auto bytes = Encode(utf8, Kind::kGBK);
    if (!bytes.ok()) continue;
    ASSERT_EQ(Decode(*bytes, Kind::kGBK), utf8) << "U+" << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(TextEncTest, StreamingDecodersKeepCutCharactersForTheNextPiece) {
  struct Case {
    Kind kind;
    std::string text;
  } cases[] = {
      {Kind::kUTF16LEBOM, kMixed + "😀"}, {Kind::kUTF16BEBOM, kMixed},     {Kind::kUTF16LE, "x😀y"},
      {Kind::kUTF16BE, kMixed},           {Kind::kGB18030, kMixed + "😀"}, {Kind::kGBK, "价格 €5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto bytes = Encode(c.text, c.kind);
    ASSERT_TRUE(bytes.ok());
    auto dec = Decoder(c.kind);
    ASSERT_NE(dec, nullptr);
    std::string out;
    // One byte per call cuts each multi-byte character at all its inner positions, and splits the
    // mark too, so a lone first mark byte must not be reported as an error.
    for (char byte : *bytes) {
      // The view points at the loop variable, so a decoder has to copy the bytes it keeps for the
      // next call.
      auto piece = dec->Feed(std::string_view(&byte, 1));
      ASSERT_TRUE(piece.ok());
      out += *piece;
    }
    out += dec->Finish();
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(Decoder(Kind::kUTF8), nullptr);
  EXPECT_EQ(Decoder(Kind::kUnknown), nullptr);
  auto missing = Decoder(Kind::kUTF16LEBOM)->Feed("ab");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing byte order mark");
}

TEST(TextEncTest, ReadFileUTF8DecodesOrReportsTheReadError) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/textenc_gb.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. Binary mode keeps line ends unchanged on Windows.
  std::ofstream(path, std::ios::binary) << *Encode(kMixed, Kind::kGB18030);
  auto text = ReadFileUTF8(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kMixed);
  std::filesystem::remove(path);

  auto missing = ReadFileUTF8(dir + "/textenc-missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

}  // namespace
}  // namespace tw::textenc
