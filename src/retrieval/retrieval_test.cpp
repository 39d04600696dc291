/*
 * Pins the retrieval functions to exact results, from tokenising through scoring to snippets and
 * the final cut-off. The tokeniser and snippet tests walk tables of cases and print the input text
 * on failure. The scoring tests recompute the formula by hand or compare rankings of small record
 * sets, so a change to a constant, a field weight or a splitting rule shows up here.
 */
#include "retrieval/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/strings.h"

namespace tw::retrieval {
namespace {

using Strings = std::vector<std::string>;

TEST(RetrievalTest, Tokenisers) {
  struct Case {
    std::string text;
    Strings plain;
    Strings code;
  };
  // In the code column a CJK pair follows the character that completes it. "readXMLConfig2File"
  // loses its "2" because parts under 2 characters are dropped, and "XMLConfig" stays whole
  // because only a lower-to-upper change splits. "v2api" would leave just "api", one part, so no
  // parts are added.
  const std::vector<Case> cases = {
      {"Hello, World_2!", {"hello", "world_2"}, {"hello", "world_2"}},
      {"中文字", {"中文", "文字"}, {"中", "文", "中文", "字", "文字"}},
      {"中", {"中"}, {"中"}},
      {"abc中def", {"abc", "中", "def"}, {"abc", "中", "def"}},
      // The prolonged sound mark is a modifier letter of script Common: a
      // word character that breaks the katakana run.
      {"スーパー", {"ス", "ー", "パ", "ー"}, {"ス", "ー", "パ", "ー"}},
      {"getUserID", {"getuserid"}, {"getuserid", "get", "user", "id"}},
      {"readXMLConfig2File", {"readxmlconfig2file"}, {"readxmlconfig2file", "read", "xmlconfig", "file"}},
      {"snake_case_name", {"snake_case_name"}, {"snake_case_name", "snake", "case", "name"}},
      {"XMLParser v2api", {"xmlparser", "v2api"}, {"xmlparser", "v2api"}},
      {"ÉCOLE été ٣٤ x.y/z-w", {"école", "été", "٣٤", "x", "y", "z", "w"}, {"école", "été", "٣٤", "x", "y", "z", "w"}},
      {"한국어。日本", {"한국", "국어", "日本"}, {"한", "국", "한국", "어", "국어", "日", "本", "日本"}},
      {"a\xff\xfe"
       "b\xe4\xb8",
       {"a", "b"},
       {"a", "b"}},
      {"  \u3000\t", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.text), c.plain) << c.text;
    EXPECT_EQ(TokensV2(c.text), c.code) << c.text;
    std::string joined;
    EXPECT_EQ(AppendJoinedTokens(c.text, joined), c.plain.size()) << c.text;
    EXPECT_EQ(joined, Join(c.plain, " ")) << c.text;
    // With text already in out, the separating space may appear only when at least one token
    // follows it.
    std::string more = "x";
    AppendJoinedTokens(c.text, more);
    EXPECT_EQ(more, c.plain.empty() ? "x" : "x " + Join(c.plain, " ")) << c.text;
  }
  EXPECT_TRUE(IsCJK(U'中') && IsCJK(U'ひ') && IsCJK(U'カ') && IsCJK(U'한'));
  // These marks sit among or beside the CJK letters in code point order but belong to script
  // Common, so a plain range check would fail here.
  EXPECT_FALSE(IsCJK(0x3001) || IsCJK(0x30FB) || IsCJK(0x30FC) || IsCJK(U'a'));
}

TEST(RetrievalTest, QueryTermsAndCounts) {
  EXPECT_EQ(*QueryTerms("Go go GO"), Strings{"go"});
  EXPECT_EQ(*QueryTerms("  deploy the 部署  "), (Strings{"deploy", "the", "部署"}));
  Result<Strings> none = QueryTerms("?!");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "query must contain at least one letter or number");
  EXPECT_EQ(Unique({"b", "", "a", "b"}), (Strings{"b", "a"}));
  TermCounts c = Counts({"a", "b", "a"});
  EXPECT_EQ(c.at("a"), 2);
  DocFrequencies df = DocumentFrequency(std::vector<TermCounts>{c, Counts({"a"})});
  // The first document holds "a" twice and the second once; the result is 2 documents, not 3
  // occurrences.
  EXPECT_EQ(df.at("a"), 2);
  EXPECT_EQ(df.at("b"), 1);
}

TEST(RetrievalTest, BM25) {
  const TermCounts doc = Counts({"deploy", "staging", "deploy"});
  const DocFrequencies df = {{"deploy", 1}, {"staging", 2}};
  // idf(1 of 3) = ln(1 + 2.5/1.5); tf 2, length 3 over an average of 2.
  const double want_deploy = 2.2 * 2 * std::log(1 + 2.5 / 1.5) / (2 + 1.2 * (0.25 + 0.75 * 3 / 2.0));
  // df is 2 of 3 here, so the idf fraction is (3 - 2 + 0.5) / (2 + 0.5) = 1.5/2.5, and tf is 1.
  const double want_staging = 2.2 * 1 * std::log(1 + 1.5 / 2.5) / (1 + 1.2 * (0.25 + 0.75 * 3 / 2.0));
  EXPECT_DOUBLE_EQ(BM25Score(doc, 3, {"deploy"}, df, 3, 2.0), want_deploy);
  EXPECT_EQ(BM25Score(doc, 3, {"deploy", "staging"}, df, 3, 2.0), want_deploy + want_staging);
  EXPECT_EQ(BM25Score(doc, 3, {"missing"}, df, 3, 2.0), 0);
  EXPECT_EQ(BM25Score(doc, 3, {"deploy"}, {}, 3, 2.0), 0);  // not in the frequencies
  EXPECT_EQ(BM25Score(doc, 0, {"deploy"}, df, 3, 2.0), 0);
  EXPECT_EQ(BM25Score(doc, 3, {"deploy"}, df, 0, 2.0), 0);
  EXPECT_EQ(BM25Score(doc, 3, {"deploy"}, df, 3, 0), BM25Score(doc, 3, {"deploy"}, df, 3, 1));
}

TEST(RetrievalTest, Snippets) {
  struct Case {
    std::string text, query;
    Strings terms;
    int max;
    std::string want;
  };
  // For "CCC" the lower-cased query is found at character 12; with max 6 the window runs from 12 -
  // 3 = 9 up to 15, which is "bb ccc". In the last row the match is at byte 22 but character 12,
  // so a window counted in bytes would come out wrong. A max of 0 returns the whole compacted
  // text.
  const std::vector<Case> cases = {
      {"0123456789", "", {}, 10, "0123456789"},
      {"01234567890", "", {}, 10, "0123456789..."},
      {"a  b\n\tc ", "", {}, 0, "a b c"},
      {"aaaaa bbbbb ccccc ddddd", "CCC", {}, 6, "...bb ccc..."},
      {"aaaaa bbbbb ccccc ddddd", "none", {"x", "ddd"}, 6, "...cc ddd..."},
      {"aaaaa bbbbb ccccc ddddd", "none", {"zz"}, 6, "aaaaa ..."},
      // A single non-CJK term never places the window; a CJK one does.
      {"aaaaa bbbbb c 中", "none", {"c", "中"}, 4, "... c 中"},
      {"ÄÄÄÄÄ ÖÖÖÖÖ üü", "üü", {}, 4, "...Ö üü"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeSnippet(c.text, c.query, c.terms, c.max), c.want) << c.text;
  // Positions are clamped and moved back to a character's first byte.
  EXPECT_EQ(SnippetAround("ééééé", 3, 2), "éé...");
  EXPECT_EQ(SnippetAround("abc", 99, 2), "...bc");
  EXPECT_EQ(CompactWhitespace("\u2003x\u00a0 y\u3000"), "x y");
}

TEST(RetrievalTest, RankV2) {
  // The weighted lengths are 6, 2, 0 and 7.5 (five tokens at 1.5), an average of 3.875. For
  // "deploy" the tf part of the score is about 0.596 for "b" against 0.567 for "a", so the title
  // weight only just outweighs the greater length.
  std::vector<FieldedDoc> docs = {
      {"b", {{"title", "Deploy staging"}, {"body", "x"}}},
      {"a", {{"body", "deploy staging"}}},
      {"c", {{"body", ""}}},
      {"d", {{"description", "getUserID helper"}}},
  };
  std::vector<V2Hit> hits = RankV2("deploy", docs);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "b");  // the title weighs 2.5
  EXPECT_GT(hits[0].score, hits[1].score);
  // The query matches only through the identifier parts that TokensV2 adds for "getUserID".
  EXPECT_EQ(RankV2("user", docs).at(0).id, "d");
  EXPECT_TRUE(RankV2("?!", docs).empty());
  EXPECT_TRUE(RankV2("deploy", {}).empty());
  // The record without tokens still counts in N: with it the idf is higher.
  std::vector<FieldedDoc> fewer = {docs[0], docs[1], docs[3]};
  // Two records hold "deploy": the idf is ln(1 + 2.5/2.5), about 0.693, with four records and ln(1
  // + 1.5/2.5), about 0.470, with three.
  EXPECT_GT(hits[0].score, RankV2("deploy", fewer)[0].score);
  EXPECT_EQ(PreparedV2(docs).Rank("deploy"), hits);

  std::vector<V2Hit> tie = {{"z", 1}, {"b", 2}, {"a", 1}, {"c", 2}};
  SortHitsDesc(tie);
  EXPECT_EQ(tie, (std::vector<V2Hit>{{"b", 2}, {"c", 2}, {"a", 1}, {"z", 1}}));
}

TEST(RetrievalTest, KeepTopRelativeScore) {
  auto score = [](double d) { return d; };
  // The floor is 10 * 0.24 = 2.4, so 2.3 goes while 2.5 and 5 behind it stay: the list is
  // filtered, not cut at the first miss.
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{10, 2.3, 2.5, 5}, score, 0.24), (std::vector<double>{10, 2.5, 5}));
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{0, 2, 1}, score, 0.24), (std::vector<double>{0, 2, 1}));
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{10, 1}, score, 0), (std::vector<double>{10, 1}));
  EXPECT_TRUE(KeepTopRelativeScore(std::vector<double>{}, score, 0.5).empty());
}

}  // namespace
}  // namespace tw::retrieval
