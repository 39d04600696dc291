// Query terms, BM25, snippets and the field-weighted ranking.

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "retrieval/retrieval.h"

namespace tw::retrieval {

namespace {

constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;
constexpr double kOneMinusB = 0.25;
constexpr double kB = 0.75;

// One term's share of a BM25 score, written once so that both rankings sum
// the same expression in the same order.
inline double termScore(double tf, double df, double n, double length, double avg) {
  // The 1 inside the logarithm keeps idf above zero even when every document holds the term: n = 3
  // and df = 3 give ln(1 + 0.5/3.5), about 0.134.
  const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
  // The share grows with tf but stays below 2.2 * idf, and a longer document gets less for the
  // same tf. avg is a divisor, so the callers replace an average of 0 or less by 1 beforehand.
  return kK1Plus1 * tf * idf / (tf + kK1 * (kOneMinusB + kB * length / avg));
}

// Byte offsets of the characters of s, plus s.size() at the end.
std::vector<size_t> charOffsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) falls
    // through to the last 1 and counts as a character of its own.
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut short or broken counts byte by byte.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  // The closing offset lets a window that ends after the last character be cut like any other, and
  // makes the character count out.size() - 1, also for empty text.
  out.push_back(s.size());
  return out;
}

char32_t firstChar(std::string_view s) {
  if (s.empty()) return 0;
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  // U8_NEXT sets c to a negative value for an ill-formed sequence, which becomes U+FFFD here.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace

std::vector<std::string> Unique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The views point into items, which outlives this set. Views of the strings in out would dangle
  // as soon as out reallocates.
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : items) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

TermCounts Counts(const std::vector<std::string>& tokens) {
  TermCounts out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) ++out[t];
  return out;
}

DocFrequencies DocumentFrequency(const std::vector<const TermCounts*>& docs) {
  DocFrequencies df;
  for (const TermCounts* d : docs) {
    // A map holds each term once, so adding 1 per entry counts documents and ignores how often the
    // term occurs in them.
    for (const auto& [term, n] : *d) ++df[term];
  }
  return df;
}

DocFrequencies DocumentFrequency(const std::vector<TermCounts>& docs) {
  DocFrequencies df;
  for (const TermCounts& d : docs) {
    for (const auto& [term, n] : d) ++df[term];
  }
  return df;
}

Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> terms = Unique(Tokens(TrimSpace(query)));
  if (terms.empty()) return Error::New("query must contain at least one letter or number");
  return terms;
}

double BM25Score(const TermCounts& counts, int length, const std::vector<std::string>& terms, const DocFrequencies& df,
                 int n, double avg_length) {
  if (length < 1 || n < 1) return 0;
  if (avg_length <= 0) avg_length = 1;
  double score = 0;
  for (const std::string& term : terms) {
    auto c = counts.find(term);
    if (c == counts.end() || c->second == 0) continue;
    auto d = df.find(term);
    // The caller passes counts and frequencies separately, so a term may be missing from df. It is
    // skipped, since a df of 0 would otherwise earn the largest idf.
    if (d == df.end() || d->second == 0) continue;
    score += termScore(c->second, d->second, n, length, avg_length);
  }
  return score;
}

double BM25TermScore(int tf, int df, int n, int length, double avg_length) {
  if (avg_length <= 0) avg_length = 1;
  return termScore(tf, df, n, length, avg_length);
}

// Works in character indexes and turns them into byte offsets only for the final cut, so a
// multi-byte character is not split. In five two-byte characters, pos 3 lies inside the second
// one, so c = 1; with max_chars 2 the window is characters 0 and 1. The "..." marks come on top of
// max_chars.
std::string SnippetAround(std::string_view text, size_t pos, int max_chars) {
  const std::vector<size_t> offsets = charOffsets(text);
  const size_t total = offsets.size() - 1;
  if (pos > text.size()) pos = text.size();
  // The number of characters before the one holding pos.
  size_t c = static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), pos) - offsets.begin()) - 1;
  if (c > total) c = total;
  const long long max = max_chars < 0 ? 0 : max_chars;
  long long start = static_cast<long long>(c) - max / 2;
  if (start < 0) start = 0;
  long long end = start + max;
  // Near the end the window slides left instead of shrinking: "abc" with pos 99 and max 2 gives c
  // = 3, start 2 and end 4, corrected to end 3 and start 1, hence "...bc".
  if (end > static_cast<long long>(total)) {
    end = static_cast<long long>(total);
    start = std::max<long long>(end - max, 0);
  }
  std::string out;
  if (start > 0) out += "...";
  out.append(text.substr(offsets[static_cast<size_t>(start)],
                         offsets[static_cast<size_t>(end)] - offsets[static_cast<size_t>(start)]));
  if (end < static_cast<long long>(total)) out += "...";
  return out;
}

std::string MakeSnippet(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                        int max_chars) {
  std::string compact = CompactWhitespace(text);
  if (max_chars <= 0 || CharCount(compact) <= static_cast<size_t>(max_chars)) return compact;
  const std::string lowered = LowerSimple(compact);
  const std::string q = LowerSimple(TrimSpace(query));
  // find("") would succeed at 0 and keep the terms from being tried, so an empty query counts as
  // not found.
  size_t pos = q.empty() ? std::string::npos : lowered.find(q);
  if (pos == std::string::npos) {
    for (const std::string& term : terms) {
      // A lone character other than CJK matches too much to place a window.
      if (CharCount(term) == 1 && !IsCJK(firstChar(term))) continue;
      pos = lowered.find(term);
      if (pos != std::string::npos) break;
    }
  }
  return SnippetAround(compact, pos == std::string::npos ? 0 : pos, max_chars);
}

}  // namespace tw::retrieval

namespace tw::retrieval {

double FieldWeight(std::string_view field) {
  // Filled once, before any caller runs; read-only afterwards.
  static const std::unordered_map<std::string_view, double> kWeights = {
      {"name", 2.5}, {"title", 2.5}, {"keywords", 2.0}, {"subject", 2.0}, {"description", 1.5}, {"body", 1.0},
  };
  auto it = kWeights.find(field);
  return it == kWeights.end() ? 1.0 : it->second;
}

PreparedV2::PreparedV2(const std::vector<FieldedDoc>& docs) {
  docs_.reserve(docs.size());
  double total = 0;
  for (const FieldedDoc& d : docs) {
    Indexed ix;
    ix.id = d.id;
    for (const auto& [field, text] : d.fields) {
      // The field's weight goes into both tf and length, so one title token counts as 2.5 tokens.
      // Title "Deploy staging" with body "x" gives tf 2.5 for "deploy" and length 2 * 2.5 + 1 = 6.
      const double w = FieldWeight(field);
      for (std::string& tok : TokensV2(text)) {
        ix.tf[std::move(tok)] += w;
        ix.length += w;
      }
    }
    // ix.tf merges all fields, so a term found in several of them still adds 1 for this record.
    // This has to run before ix is moved into docs_.
    for (const auto& [term, tf] : ix.tf) ++df_[term];
    total += ix.length;
    docs_.push_back(std::move(ix));
  }
  if (!docs_.empty()) avg_ = total / static_cast<double>(docs_.size());
  // Records without a single token leave the average at 0, which termScore would divide by.
  if (avg_ <= 0) avg_ = 1;
}

std::vector<V2Hit> PreparedV2::Rank(std::string_view query) const {
  const std::vector<std::string> terms = Unique(TokensV2(query));
  std::vector<V2Hit> hits;
  if (terms.empty() || docs_.empty()) return hits;
  // Each term's document frequency once per query, not once per record.
  std::vector<double> df(terms.size(), 0);
  for (size_t t = 0; t < terms.size(); ++t) {
    auto it = df_.find(terms[t]);
    if (it != df_.end()) df[t] = it->second;
  }
  const double n = static_cast<double>(docs_.size());
  for (const Indexed& d : docs_) {
    double score = 0;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (df[t] == 0) continue;
      auto it = d.tf.find(terms[t]);
      if (it == d.tf.end() || it->second == 0) continue;
      score += termScore(it->second, df[t], n, d.length, avg_);
    }
    // Field weights and idf are above zero, so a score of 0 means that the record holds no query
    // term.
    if (score > 0) hits.push_back(V2Hit{d.id, score});
  }
  SortHitsDesc(hits);
  return hits;
}

std::vector<V2Hit> RankV2(std::string_view query, const std::vector<FieldedDoc>& docs) {
  if (Unique(TokensV2(query)).empty() || docs.empty()) return {};
  return PreparedV2(docs).Rank(query);
}

void SortHitsDesc(std::vector<V2Hit>& hits) {
  // Scores are compared exactly; a tolerance would break the strict weak ordering that
  // std::stable_sort requires.
  auto before = [](const V2Hit& a, const V2Hit& b) { return a.score > b.score || (a.score == b.score && a.id < b.id); };
  // A stable sort gives the order of the stable insertion sort the ranking
  // is defined by, without its quadratic cost on long hit lists.
  std::stable_sort(hits.begin(), hits.end(), before);
}

}  // namespace tw::retrieval
