// The tokenisers over any bytes: every token is non-empty valid UTF-8,
// query terms are the distinct plain tokens (an error exactly when there are
// none), every identifier part is a lower-cased piece of at least two
// characters, and snippets are valid whenever their text is.

#include "fuzz.h"
#include "retrieval/retrieval.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(retrieval_tokens) {
  const std::string_view text = in.Rest();
  const std::vector<std::string> plain = retrieval::Tokens(text);
  for (const std::string& t : plain) {
    TW_FUZZ_CHECK(!t.empty(), "an empty plain token");
    TW_FUZZ_CHECK(ValidUTF8(t), "a plain token of invalid UTF-8: " + Show(t));
    TW_FUZZ_CHECK(retrieval::LowerSimple(t) == t, "a plain token not lower-cased: " + Show(t));
  }
  for (const std::string& t : retrieval::TokensV2(text)) {
    TW_FUZZ_CHECK(!t.empty(), "an empty code token");
    TW_FUZZ_CHECK(ValidUTF8(t), "a code token of invalid UTF-8: " + Show(t));
    for (const std::string& p : retrieval::SplitCodeSymbol(t)) {
      TW_FUZZ_CHECK(retrieval::CharCount(p) >= 2, "a one-character part " + Show(p));
    }
  }
  Result<std::vector<std::string>> terms = retrieval::QueryTerms(text);
  const std::vector<std::string> unique = retrieval::Unique(retrieval::Tokens(retrieval::TrimSpace(text)));
  TW_FUZZ_CHECK(terms.ok() == !unique.empty(), "query terms and tokens disagree");
  if (terms.ok()) TW_FUZZ_CHECK(*terms == unique, "query terms are not the distinct tokens");
  if (ValidUTF8(text)) {
    const std::string snippet = retrieval::MakeSnippet(text, text.substr(0, text.size() / 2), plain, 16);
    TW_FUZZ_CHECK(ValidUTF8(snippet), "a snippet of invalid UTF-8: " + Show(snippet));
  }
}

}  // namespace
}  // namespace tw::fuzz
