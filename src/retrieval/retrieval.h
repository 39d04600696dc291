#pragma once

// Lexical retrieval: the tokenisers, query terms, Okapi BM25, a
// field-weighted BM25 ranking of whole records, the cut-off relative to the
// best score and snippets. The package keeps no index, reads no files and
// holds no state: callers tokenise their own documents, keep the term counts
// and pass them in. Every function may run on any number of threads at once.
//
// A character is a Unicode code point of UTF-8 text; character classes come
// from ICU's Unicode data (general categories and the Script property),
// never from the locale. Invalid UTF-8 bytes separate words and never reach
// a token, so every token is valid UTF-8 and never empty.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tw::retrieval {

// Term -> occurrences in one document.
using TermCounts = std::unordered_map<std::string, int>;
// Term -> number of documents holding it.
using DocFrequencies = std::unordered_map<std::string, int>;

// Character classes shared by the tokenisers. CJK: the scripts Han,
// Hiragana, Katakana and Hangul (characters of script Common, such as the
// prolonged sound mark U+30FC, are not CJK). A word character is a letter
// (category L), a decimal digit (Nd) or "_".
bool IsCJK(char32_t c);
bool IsWordChar(char32_t c);
// The one white-space set of this package (the Unicode White_Space property).
bool IsSpace(char32_t c);
// s without leading and trailing white space of that set.
std::string_view TrimSpace(std::string_view s);
// Runs of white space as single spaces, ends trimmed.
std::string CompactWhitespace(std::string_view text);
// Lower-cased code point by code point (simple case mapping).
std::string LowerSimple(std::string_view text);
// Number of code points (an invalid byte counts as one).
size_t CharCount(std::string_view text);

// The plain tokeniser: lower-cased words of letters, digits and "_"; a run of
// one CJK character gives that character, a longer run its overlapping pairs.
std::vector<std::string> Tokens(std::string_view text);
// Join(Tokens(text), " ") appended to out (after a space when out is not
// empty) without the list of tokens; returns how many tokens it appended.
size_t AppendJoinedTokens(std::string_view text, std::string& out);
// The code-aware tokeniser: every word lower-cased, followed by the parts of
// its identifier split (splitCodeSymbol) that differ from it; every CJK
// character on its own and every adjacent CJK pair.
std::vector<std::string> TokensV2(std::string_view text);
// Parts of a code identifier at "_", lower-to-upper and digit changes, parts
// of fewer than 2 characters dropped, lower-cased; empty when fewer than 2
// parts remain ("getUserID" -> get, user, id; "XMLParser" -> none).
std::vector<std::string> SplitCodeSymbol(std::string_view word);

// The distinct non-empty strings, first occurrences in order.
std::vector<std::string> Unique(const std::vector<std::string>& items);
TermCounts Counts(const std::vector<std::string>& tokens);
DocFrequencies DocumentFrequency(const std::vector<const TermCounts*>& docs);
DocFrequencies DocumentFrequency(const std::vector<TermCounts>& docs);

// The distinct Tokens of the trimmed query; fails with "query must contain
// at least one letter or number" when there are none.
Result<std::vector<std::string>> QueryTerms(std::string_view query);

// Okapi BM25 (k1 1.2, b 0.75, non-negative idf), summed over the query terms
// in their order; 0 for a length below 1 or no documents.
double BM25Score(const TermCounts& counts, int length, const std::vector<std::string>& terms, const DocFrequencies& df,
                 int n, double avg_length);
// One term's share of BM25Score: tf occurrences in a document of `length`
// tokens, df documents of n holding the term. BM25Score sums exactly these
// shares, so a caller that walks postings instead of term counts gets the
// same score by adding them in query-term order.
double BM25TermScore(int tf, int df, int n, int length, double avg_length);

// The compacted text, or a window of at most max_chars characters around the
// first occurrence of the query (else of the first term found that is not a
// single non-CJK character, else the start), with "..." where text was cut.
std::string MakeSnippet(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                        int max_chars);
// The window of max_chars characters around a byte position.
std::string SnippetAround(std::string_view text, size_t pos, int max_chars);

// One record of the field-weighted ranking: field name -> text. Weights:
// name and title 2.5, keywords and subject 2.0, description 1.5, any other
// field 1.
struct FieldedDoc {
  std::string id;
  std::unordered_map<std::string, std::string> fields;
};
struct V2Hit {
  std::string id;
  double score = 0;
  friend bool operator==(const V2Hit&, const V2Hit&) = default;
};
// The weight of a field name.
double FieldWeight(std::string_view field);

// The statistics RankV2 derives from its records, prepared once so that a
// caller ranking many queries over the same records skips the tokenising.
class PreparedV2 {
 public:
  PreparedV2() = default;
  explicit PreparedV2(const std::vector<FieldedDoc>& docs);
  // The same as RankV2(query, docs) over the records it was prepared from.
  std::vector<V2Hit> Rank(std::string_view query) const;
  size_t size() const { return docs_.size(); }

 private:
  struct Indexed {
    std::string id;
    std::unordered_map<std::string, double> tf;
    double length = 0;
  };
  std::vector<Indexed> docs_;
  std::unordered_map<std::string, int> df_;
  double avg_ = 1;
};

// Field-weighted BM25 over whole records, best first (equal scores by id).
std::vector<V2Hit> RankV2(std::string_view query, const std::vector<FieldedDoc>& docs);
// Higher score first, equal scores by id ascending; stable.
void SortHitsDesc(std::vector<V2Hit>& hits);

// Keeps the first record and every later one scoring at least the first's
// score times `fraction`, in order, packed to the front of `records` (the
// list is overwritten; use the returned one). An empty list, a fraction of 0
// or less, or a first score of 0 or less leaves the list as it is. Callers
// sort best first.
template <class T, class ScoreFn>
std::vector<T> KeepTopRelativeScore(std::vector<T> records, ScoreFn score, double fraction) {
  if (records.empty() || fraction <= 0) return records;
  const double top = score(records.front());
  if (top <= 0) return records;
  const double floor = top * fraction;
  size_t kept = 1;
  for (size_t i = 1; i < records.size(); ++i) {
    if (score(records[i]) >= floor) {
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  return records;
}

}  // namespace tw::retrieval
