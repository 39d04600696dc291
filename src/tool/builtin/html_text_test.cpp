#include "tool/builtin/html_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "base/strings.h"

namespace tw::tool::builtin {
namespace {

TEST(HtmlToTextTest, Table) {
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<script>var a = 1;</script><style>p{}</style>", ""},
      {"<h2>Intro</h2><p>Text</p>", "## Intro\n\nText"},
      {"<title>T</title><h5>Five</h5><h6>Six</h6>", "# T\n\n#### Five\n\n#### Six"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "a | b\nc | d"},
      {"<table><tr><td>a</td>\n<td>b</td></tr></table>", "a  | b"},
      {"<h2>\nIntro</h2>", "##  Intro"},
      {"<a href=\" /docs \">Read the docs</a>", "Read the docs (/docs)"},
      {"<a>x</a> <a href=\"\">y</a>", "x y"},
      {"<pre>x\n  y</pre>after", "```\nx\n  y\n```\n\nafter"},
      {"<pre><span>a</span>\n<span>b</span></pre>", "```\na\nb\n```"},
      {"<p>Hello<b>!</b></p><p>Hello<b>world</b></p>", "Hello!\nHello world"},
      {"<p>text</p><p></p><p></p><p></p><p></p><p></p><p>more</p>", "text\nmore"},
      {"<pre>a\n\n\n\nb   \nc</pre>", "```\na\n\nb\nc\n```"},
      {"<noscript><b>x</b></noscript>", "<b>x</b>"},
      {"one&nbsp; &nbsp;two", "one two"},
      {"x</pre>y", "x\n```\n\ny"},
      {"<ul><li>one</li><li>two</li></ul><blockquote>q</blockquote>", "- one\n- two\n\n> q"},
      {"a<br>b<br/>c<hr/>d", "a\nb\nc\nd"},
      {"&amp;lt;tag&amp;gt;", "<tag>"},
      {"<img src=a.png alt=picture>word", "word"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.want) << c.html;
}

// A character whose UTF-8 form ends in 0xA0 or 0x85 is not white space: the
// next word still gets its separating space.
TEST(HtmlToTextTest, MultiByteEndingLikeSpace) {
  EXPECT_EQ(htmlToText("<p>voil\xC3\xA0<b>word</b></p>"), "voil\xC3\xA0 word");  // à = C3 A0
  EXPECT_EQ(htmlToText("<p>\xE4\xB8\x85<b>x</b></p>"), "\xE4\xB8\x85 x");        // 丅 = E4 B8 85
  EXPECT_EQ(htmlToText("<p>a\xC2\x85<b>x</b></p>"), "a x");                      // U+0085 is white space, collapsed
}

TEST(HtmlToTextTest, Normalize) {
  EXPECT_EQ(normalizeHTMLText("  a \t\r\nb\n \n\t\n\nc  "), "a\nb\n\nc");
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

// Random markup never breaks the conversion: it ends, and valid UTF-8 in
// gives valid UTF-8 out with no carriage return and no blank line run.
TEST(HtmlToTextTest, RandomMarkup) {
  const std::string alphabet = "<>/!-?&#;=\"' \r\n\tapreh1tdlscriy\xc3\xa0\xc2\xa0";
  const char* words[] = {"<p>",       "</p>", "<pre>",  "</pre>",   "<a href=x>", "</a>", "<td>",    "<script>",
                         "</script>", "<h2>", "&nbsp;", "&amp;lt;", "<br/>",      "<li>", "\xc3\xa0"};
  std::mt19937 rng(1129);
  for (int i = 0; i < 1000; ++i) {
    std::string in;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      if (rng() % 2) {
        in += words[rng() % std::size(words)];
      } else {
        in += alphabet[rng() % alphabet.size()];
      }
    }
    const std::string out = htmlToText(in);
    if (ValidUTF8(in)) EXPECT_TRUE(ValidUTF8(out)) << testing::PrintToString(in);
    EXPECT_EQ(out.find('\r'), std::string::npos) << testing::PrintToString(in);
    EXPECT_EQ(out.find("\n\n\n"), std::string::npos) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace tw::tool::builtin
