#include "base/json_pieces.h"

#include <gtest/gtest.h>

#include "base/shared_text.h"
#include "testing/temp_home.h"

#include <random>
#include <string>
#include <vector>

namespace tw::json {
namespace {

constexpr size_t kReferFrom = 64;

// Texts that take every path of the escaping, long enough to be referred
// to, and some longer than the stretch a reader quotes at a time, with
// multi-byte sequences (valid, cut short, stray) lying across its edges.
std::vector<std::pair<std::string, std::string>> Texts() {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("plain", std::string(5000, 'a'));
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  out.emplace_back("every byte", every + every);
  out.emplace_back("nul and controls", std::string("a\0b\x01\x1f\x7f\"\\/\b\f\n\r\t", 15) + std::string(100, 'x'));
  out.emplace_back("html", std::string(50, '<') + "&" + std::string(50, '>'));
  out.emplace_back("separators",
                   std::string(40, 'y') + "\xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xAA" + std::string(40, 'z'));
  out.emplace_back("invalid",
                   std::string(60, 'q') + "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xFF \x80\x80\x80\x80\x80");
  // Around the quoting window: each kind of sequence at every offset near it.
  const std::vector<std::string> seqs = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",         "\xE2\x80\xA8",
                                         "\xE2\x82", "\xF0\x9F\x98", "\x80\x80\x80\x80\x80\x80", "\xC3"};
  for (const std::string& seq : seqs) {
    for (size_t shift = 0; shift < 8; ++shift) {
      std::string s(PiecedText::kQuoteWindow - 4 + shift, 'w');
      s += seq;
      s += std::string(70000, 'v');
      s.replace(60000, seq.size(), seq);
      out.emplace_back("window " + std::to_string(shift), std::move(s));
    }
  }
  std::mt19937 rng(58);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
  out.emplace_back("random", std::move(random));
  return out;
}

struct Doc {
  SharedText content;
  std::vector<SharedText> list;
};

// The document as every writer writes it: short texts inline, long ones
// through StringRef.
void WriteDoc(Writer& w, const Doc& d) {
  w.BeginObject().Key("short").String("s").Key("content").StringRef(d.content).Key("list").BeginArray();
  for (const SharedText& s : d.list) w.StringRef(s.view());
  w.EndArray().Key("tail").StringRef("x").EndObject();
}

std::string ReadAll(PiecedText::Reader& r, size_t step) {
  std::string out;
  std::string buf(step, '\0');
  while (size_t n = r.Read(buf.data(), step)) out.append(buf.data(), n);
  return out;
}

// Every reader of a document holding `kept` (text, on the heap or spilled)
// reads the bytes of the whole text.
void ExpectReadersGiveTheWholeText(const std::string& text, const SharedText& kept, bool html) {
  Doc d{kept, {kept, "tiny", kept}};
  Writer whole(WriteOptions{.escape_html = html, .trailing_newline = true});
  WriteDoc(whole, d);
  const std::string want = whole.Take();
  ASSERT_FALSE(whole.error());

  Writer pieced(WriteOptions{.escape_html = html, .trailing_newline = true, .refer_strings_from = kReferFrom});
  WriteDoc(pieced, d);
  const PiecedText p = pieced.TakePieces();
  ASSERT_FALSE(pieced.error());
  ASSERT_EQ(p.pieces().size(), 3u);  // "tiny" and "x" are written inline
  EXPECT_LT(p.skeleton().size(), 100u);
  EXPECT_EQ(p.size(), want.size());
  EXPECT_EQ(p.Join(), want);
  std::string quoted;
  AppendQuoted(quoted, text, html);
  EXPECT_EQ(QuotedLength(text, html), quoted.size());
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
    if (step == 1 && text.size() > 20000) continue;
    PiecedText::Reader r(p);
    EXPECT_EQ(ReadAll(r, step), want) << "step " << step;
    EXPECT_EQ(r.offset(), want.size());
  }
  // A rewind to anywhere reads the rest as it was: the skeleton, the
  // middle of a piece, a piece's quotes, the end and past it.
  const size_t first = p.pieces()[0].at;
  for (size_t at :
       {size_t{0}, first, first + 1, first + 40000, want.size() / 2, want.size() - 1, want.size(), want.size() + 10}) {
    PiecedText::Reader r(p);
    std::string junk(1000, '\0');
    r.Read(junk.data(), junk.size());
    r.Seek(at);
    EXPECT_EQ(ReadAll(r, 5000), want.substr(std::min(at, want.size()))) << "seek " << at;
  }
}

TEST(JsonPiecesTest, ReadersGiveTheBytesOfTheWholeText) {
  for (bool html : {true, false}) {
    for (const auto& [name, text] : Texts()) {
      SCOPED_TRACE(name + (html ? " html" : ""));
      ExpectReadersGiveTheWholeText(text, SharedText(text), html);
    }
  }
}

// Spilled texts are read from their quoted forms: the first body that holds
// one makes it, the next reads it again.
TEST(JsonPiecesTest, SpilledTextsAreReadFromTheirQuotedForms) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.path());
  for (bool html : {true, false}) {
    for (const auto& [name, text] : Texts()) {
      SCOPED_TRACE(name + (html ? " html" : ""));
      const SharedText kept = SpillText(text);
      const bool spills = text.size() >= kSpilledTextMin;
      if (spills) {
        ASSERT_TRUE(kept.spilled());
      }
      for (int round = 0; round < 2; ++round) ExpectReadersGiveTheWholeText(text, kept, html);
      if (spills) {
        EXPECT_TRUE(SpilledQuotedForm(kept.view(), html).spilled());
      }
    }
  }
}

}  // namespace
}  // namespace tw::json
