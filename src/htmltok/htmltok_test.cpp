/*
 * Pins down the tokenizer's output in three ways. Table rows are flattened to one string by a
 * small renderer, so token kinds, order, names and attributes are compared together. Reference
 * decoding is tested on its own through UnescapeString. Lastly, corpus files and generated strings
 * go through CheckTokenizerProperties, which needs no expected output. The corpus path is
 * relative, so the test must run from the directory that holds testdata.
 */
#include "htmltok/htmltok.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tw::htmltok {
namespace {

// The tokens of input in a compact form: T(text) S(name a=v) E(name)
// C(comment) D(doctype) /(self-closing name).
std::string Render(std::string_view input) {
  // The tokenizer only views the input, so the caller's string has to live until this function
  // returns; the std::string in each table row does.
  Tokenizer tz(input);
  std::string out;
  // Stops at the first kEnd. Markup cut off by the end of input leaves no trace: "<div" renders as
  // an empty string.
  for (Token t = tz.Next(); t.type != TokenType::kEnd; t = tz.Next()) {
    switch (t.type) {
      case TokenType::kText:
        out += "T(" + t.data + ")";
        break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag:
        // The parentheses matter: + binds tighter than ?:, so without them the name would be
        // appended only to the "/(" branch and start tags would lose it.
        out += (t.type == TokenType::kStartTag ? "S(" : "/(") + t.data;
        // An attribute without a value still prints its "=", so "<p a=1 a=2 b>" gives "S(p a=1
        // b=)"; the second a is absent because the first one wins.
        for (const Attribute& a : t.attrs) out += " " + a.name + "=" + a.value;
        out += ")";
        break;
      case TokenType::kEndTag:
        out += "E(" + t.data + ")";
        break;
      case TokenType::kComment:
        out += "C(" + t.data + ")";
        break;
      case TokenType::kDoctype:
        out += "D(" + t.data + ")";
        break;
      // Unreachable, since the loop condition ends on kEnd; the label keeps the switch covering
      // every enumerator.
      case TokenType::kEnd:
        break;
    }
  }
  return out;
}

TEST(TokenizerTest, Tokens) {
  // Each row is markup and its rendering. Two rows differ on purpose over references without a
  // semicolon: in text "&notit;" decodes its "&not" prefix and leaves "it;", while in an attribute
  // value "&copy=2" stays as written because "=" follows the name. Numeric references are remapped
  // as the standard asks: "&#0;" becomes U+FFFD and "&#128;" becomes the euro sign.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<P Class=X>Hi</P>", "S(p class=X)T(Hi)E(p)"},
      {"<br/><img src='a.png' alt=\"x\" />", "/(br)/(img src=a.png alt=x)"},
      {"a < b <3 c", "T(a < b <3 c)"},
      {"x&amp;y &lt;b&gt; &notit; &amp &#65;&#x42;&#0;&#128;", "T(x&y <b> \xC2\xACit; & AB\xEF\xBF\xBD\xE2\x82\xAC)"},
      {"<a href=\"?a=1&copy=2&amp;b\">", "S(a href=?a=1&copy=2&b)"},
      {"line\r\nnext\rlast", "T(line\nnext\nlast)"},
      {"cr&#13;&#x0D;ref", "T(cr\r\rref)"},
      {"<!DOCTYPE html><!-- note --><!--><!--->", "D(html)C( note )C()C()"},
      {"<? pi ?>x</ bogus>y</>z", "C(? pi ?)T(x)C( bogus)T(y)T(z)"},
      {"<script>if (a<b) x='</div>';</script >t", "S(script)T(if (a<b) x='</div>';)E(script)T(t)"},
      {"<title>A &amp; <b>B</b></title>", "S(title)T(A & <b>B</b>)E(title)"},
      {"<style>p{}&amp;</STYLE>", "S(style)T(p{}&amp;)E(style)"},
      {"<noscript><b>x</b></noscript>", "S(noscript)T(<b>x</b>)E(noscript)"},
      {"<plaintext></plaintext><b>", "S(plaintext)T(</plaintext><b>)"},
      {"<p a=1 a=2 b>", "S(p a=1 b=)"},
      {"</p class=x>", "E(p)"},
      {"<p unterminated=\"x", ""},
      {"<div", ""},
      {"trailing <", "T(trailing <)"},
      {"</", "T(</)"},
  };
  // EXPECT_EQ lets the later rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Render(c.in), c.want) << c.in;
}

TEST(TokenizerTest, Unescape) {
  // Decoding is a single pass: "&amp;lt;" yields "&lt;" and not "<". "&NotEqualTilde;" expands to
  // two code points, U+2242 and U+0338, hence five bytes, and "&nbsp" decodes without its
  // semicolon.
  EXPECT_EQ(UnescapeString("&amp;lt; &Auml; &NotEqualTilde; &nbsp"), "&lt; \xC3\x84 \xE2\x89\x82\xCC\xB8 \xC2\xA0");
  EXPECT_EQ(UnescapeString("no refs"), "no refs");
}

// Replays the corpus (and seeded random inputs) through the property check
// that the fuzz target runs.
TEST(TokenizerTest, PropertyReplay) {
  // This constructor throws when the directory is missing, which fails the test; an empty
  // directory simply adds no checks.
  for (const auto& entry : std::filesystem::directory_iterator("testdata/corpus")) {
    // Binary mode keeps "\r\n" intact on platforms that translate line ends, so the newline
    // handling sees the file's real bytes.
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    // For an empty file this sets failbit on ss, which does no harm here: ss.str() still gives an
    // empty string, and that is a valid input to check.
    ss << f.rdbuf();
    Error err = CheckTokenizerProperties(ss.str());
    // An Error tests true when it holds a violation, so false means the input passed. EXPECT keeps
    // going, so one run reports every failing corpus file.
    EXPECT_FALSE(err) << entry.path() << ": " << err.Message();
  }
  const std::string alphabet = "<>/!-?&#;=\"' \r\nabcxyzABC0129\x00\xc3\xa9";
  // The fixed seed, with an engine whose sequence the C++ standard defines, gives the same inputs
  // on each run, so a failure can be reproduced.
  std::mt19937 rng(29);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so empty input can occur too; the spaces are placeholders that the
    // next loop overwrites.
    std::string in(rng() % 64, ' ');
    for (char& c : in) c = alphabet[rng() % alphabet.size()];
    Error err = CheckTokenizerProperties(in);
    // ASSERT ends the test at the first bad input instead of repeating a similar failure up to
    // 2000 times. PrintToString escapes control characters, so the message shows the exact input.
    ASSERT_FALSE(err) << testing::PrintToString(in) << ": " << err.Message();
  }
}

}  // namespace
}  // namespace tw::htmltok
