// Decision identifiers, phrases, terms, the same-ambiguity rule and the
// turn's decision store.

#include "agent/decision_memory.h"

#include <regex>

#include "event/event.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

// Each option gets the same description, so any test built with this helper also feeds description
// text into the code and would notice if it leaked into identifiers, phrases or terms.
event::AskQuestion Q(std::string header, std::string prompt, std::vector<std::string> labels) {
  event::AskQuestion q;
  q.header = std::move(header);
  q.prompt = std::move(prompt);
  for (std::string& l : labels) q.options.push_back({std::move(l), "a description"});
  return q;
}

// Starts from an empty set, so the result holds just what one call of addDecisionTerms inserts.
std::set<std::string> Terms(std::string_view text) {
  std::set<std::string> s;
  addDecisionTerms(s, text);
  return s;
}

// All texts go into one set, so inputs that reduce to the same phrase collapse into a single entry
// and an ignored input leaves no trace.
std::set<std::string> Phrases(std::initializer_list<std::string_view> texts) {
  std::set<std::string> s;
  for (std::string_view t : texts) addDecisionPhrase(s, t);
  return s;
}

// n distinct entries with the given prefix.
std::set<std::string> Items(std::string_view prefix, int n, int from = 0) {
  // The start index lets two calls overlap in part: Items("o", 2) is o0 and o1, Items("o", 2, 1)
  // is o1 and o2, so they share one entry out of three.
  std::set<std::string> s;
  for (int i = from; i < from + n; ++i) s.insert(std::string(prefix) + std::to_string(i));
  return s;
}

TEST(DecisionMemoryTest, IdentifierIgnoresCaseSpacingAndHeadersButNotOrder) {
  // The expected literals pin the exact hash input. A change to the trimming, the case folding,
  // the separators or the order of the hashed strings alters them.
  std::vector<event::AskQuestion> base = {Q("Library", "Which library should we use?", {"fmt", "spdlog"})};
  EXPECT_EQ(decisionIDForQuestions(base), "dec-c3ba6c39d9d62a16");
  // Differs from the base in header, case, outer blanks, the multi flag and one description, and
  // must still give the same identifier.
  std::vector<event::AskQuestion> same = {Q("Other header", "  WHICH Library should we use?\t", {" FMT", "spdLog  "})};
  same[0].multi = true;
  same[0].options[0].description = "changed";
  EXPECT_EQ(decisionIDForQuestions(same), "dec-c3ba6c39d9d62a16");
  std::vector<event::AskQuestion> swapped = {Q("Library", "Which library should we use?", {"spdlog", "fmt"})};
  EXPECT_NE(decisionIDForQuestions(swapped), decisionIDForQuestions(base));
  std::vector<event::AskQuestion> two = {base[0], Q("", "Scope?", {"small", "large"})};
  EXPECT_EQ(decisionIDForQuestions(two), "dec-3e945c6e9f91722e");
  // Non-ASCII input is checked for shape alone: the prefix followed by exactly sixteen lower-case
  // hex digits.
  EXPECT_TRUE(std::regex_match(decisionIDForQuestions({Q("", "é?", {"ü", "ß"})}), std::regex("^dec-[0-9a-f]{16}$")));
}

TEST(DecisionMemoryTest, PhrasesKeepOnlyLettersAndNumbers) {
  // Both texts reduce to "whichlibrary", so the set ends up with one entry.
  EXPECT_EQ(Phrases({"Which library?", "which LIBRARY"}), std::set<std::string>{"whichlibrary"});
  // Accented letters count as letters and digits are kept, while the point in "2.0" is dropped and
  // leaves "20".
  EXPECT_EQ(Phrases({"  ¿Qué Versión? 2.0 "}), std::set<std::string>{"quéversión20"});
  EXPECT_EQ(Phrases({"数据库 选择"}), std::set<std::string>{"数据库选择"});
  // Arrows and stars are symbols, neither letters nor numbers, so those texts reduce to nothing
  // and no empty phrase may be inserted.
  EXPECT_EQ(Phrases({"", "  ", "?!-", "→ ★"}), std::set<std::string>{});
}

TEST(DecisionMemoryTest, TermsSplitWordsAndIdeographs) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  } cases[] = {
      {"Use a DB, now!", {"use", "db", "now"}},
      {"x y 7 é", {"é"}},
      {"v2 vs V3", {"v2", "vs", "v3"}},
      {"数据库", {"数", "据", "库"}},
      {"日本語テキストとひらがな", {"日", "本", "語", "テ", "キ", "ス", "ト", "と", "ひ", "ら", "が", "な"}},
      {"한국어 선택", {"한", "국", "어", "선", "택"}},
      {"abc数def", {"abc", "数", "def"}},
      {"Straße_Ölförderung", {"straße", "ölförderung"}},
      {"a b c", {}},
  };
  // The length limit counts bytes, not characters: "7" is dropped, but "é" takes two bytes in
  // UTF-8 and stays. An ideograph also ends the word before it, so "abc数def" gives three terms.
  for (const Case& c : cases) EXPECT_EQ(Terms(c.text), c.want) << c.text;
}

TEST(DecisionMemoryTest, AmbiguityOfQuestions) {
  // The second question has an empty header, which must add no phrase, and a one-letter option,
  // which is kept as a phrase but is too short to become a term.
  decisionAmbiguity a = decisionAmbiguityForQuestions(
      {Q("Which library?", "Pick a logger", {"spdlog", "glog (Google)"}), Q("", "Scope", {"x", "All files"})});
  EXPECT_EQ(a.headers, std::set<std::string>{"whichlibrary"});
  EXPECT_EQ(a.options, (std::set<std::string>{"spdlog", "gloggoogle", "x", "allfiles"}));
  // Descriptions never count.
  EXPECT_EQ(a.terms, (std::set<std::string>{"which", "library", "pick", "logger", "spdlog", "glog", "google", "scope",
                                            "all", "files"}));
}

TEST(DecisionMemoryTest, SameAmbiguityThresholds) {
  // Takes the sets in the order headers, options, terms, the order in which the struct is
  // initialised.
  auto amb = [](std::set<std::string> h, std::set<std::string> o, std::set<std::string> t) {
    return decisionAmbiguity{std::move(h), std::move(o), std::move(t)};
  };
  // Returns the union. The first set is taken by value, so the caller's set stays unchanged.
  auto join = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // Cases that use this set on both sides have a header in common; the others have differing or
  // empty headers.
  const std::set<std::string> lib = {"library"};
  struct Case {
    std::string name;
    decisionAmbiguity a, b;
    bool want;
  } cases[] = {
      {"header and options 2/3", amb(lib, Items("o", 2), Items("t", 4)), amb(lib, Items("o", 3), Items("u", 2)), true},
      {"header and options 1/2", amb(lib, Items("o", 2), Items("t", 4)), amb(lib, Items("o", 1), Items("u", 2)), true},
      {"header, no common option and terms 1/2", amb(lib, Items("o", 1), Items("t", 2)),
       amb(lib, Items("o", 1, 1), Items("t", 1)), true},
      {"header, options 1/3 and terms 2/5", amb(lib, Items("o", 2), Items("t", 5)),
       amb(lib, Items("o", 2, 1), Items("t", 2)), false},
      {"no header: options 3/4 and terms 7/20", amb({"a"}, Items("o", 4), Items("t", 20)),
       amb({"b"}, Items("o", 3), Items("t", 7)), true},
      {"no header: options 3/4 and terms 6/20", amb({"a"}, Items("o", 4), Items("t", 20)),
       amb({"b"}, Items("o", 3), Items("t", 6)), false},
      {"no header: options 2/3 and terms 1/2", amb({"a"}, Items("o", 3), Items("t", 2)),
       amb({"b"}, Items("o", 2), Items("t", 1)), false},
      {"terms 7/10 alone", amb({}, {}, Items("t", 10)), amb({}, {}, Items("t", 7)), true},
      {"terms 6/10 alone", amb({}, {}, Items("t", 10)), amb({}, Items("o", 1), Items("t", 6)), false},
      {"no terms on one side", amb(lib, Items("o", 2), {}), amb(lib, Items("o", 2), Items("t", 3)), false},
      {"no terms on the other side", amb(lib, Items("o", 2), Items("t", 3)), amb(lib, Items("o", 2), {}), false},
      {"nothing in common", amb(lib, Items("o", 2), Items("t", 3)), amb({"x"}, Items("p", 2), Items("u", 3)), false},
      {"terms union counts both sides", amb({}, {}, Items("t", 7)), amb({}, {}, join(Items("t", 7), Items("u", 3))),
       true},
  };
  // The fractions in the names are shared entries over the union of both sides. Seven terms
  // against twenty that include them give 7/20, and seven against the same seven plus three others
  // give 7/10.
  for (const Case& c : cases) {
    EXPECT_EQ(sameDecisionAmbiguity(c.a, c.b), c.want) << c.name;
    // The rule must be symmetric, because either question set may be the stored one.
    EXPECT_EQ(sameDecisionAmbiguity(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(DecisionMemoryTest, QuestionsOfSingleLettersNeverMatch) {
  // Every word here is one byte long, so the term set is empty. The set then fails to match even
  // itself, although its header and options are identical.
  std::vector<event::AskQuestion> qs = {Q("A", "x?", {"y", "z"})};
  decisionAmbiguity a = decisionAmbiguityForQuestions(qs);
  EXPECT_TRUE(a.terms.empty());
  EXPECT_FALSE(sameDecisionAmbiguity(a, a));
}

TEST(DecisionMemoryTest, HeaderChangeKeepsIdentifierButCanChangeTheMatch) {
  // The two sets differ in the header alone, which the identifier ignores but the comparison uses.
  std::vector<event::AskQuestion> a = {Q("Library", "Which one do we pick?", {"fmt", "spdlog", "glog", "boost"})};
  std::vector<event::AskQuestion> b = {
      Q("Package manager", "Which one do we pick?", {"fmt", "spdlog", "glog", "boost"})};
  EXPECT_EQ(decisionIDForQuestions(a), decisionIDForQuestions(b));
  std::vector<event::AskQuestion> reworded = {Q("Library", "Any preference here?", {"fmt", "spdlog", "glog"})};
  // The shared header and three of four common options are enough here, although the prompts have
  // no word in common.
  EXPECT_TRUE(sameDecisionAmbiguity(decisionAmbiguityForQuestions(a), decisionAmbiguityForQuestions(reworded)));
  // Without a common header the options still overlap by 3/4, but the terms share just fmt, spdlog
  // and glog out of fifteen, which is 1/5 and too little to match.
  EXPECT_FALSE(sameDecisionAmbiguity(decisionAmbiguityForQuestions(b), decisionAmbiguityForQuestions(reworded)));
}

TEST(DecisionMemoryTest, StoreLivesInTheTurnState) {
  std::vector<event::AskQuestion> lib = {Q("Library", "Which logging library?", {"spdlog", "glog"})};
  std::vector<event::AskQuestion> scope = {Q("Scope", "How much should the refactor cover?", {"Parser", "Module"})};

  // Outside a turn nothing is remembered or found.
  Context outside = Background();
  // A bare background context carries no state, so storing must be a silent no-op and each lookup
  // must come back empty.
  EXPECT_EQ(turnStateFrom(outside), nullptr);
  rememberDecisionForQuestions(outside, "dec-1", "q", "a", lib);
  EXPECT_FALSE(existingDecision(outside, "dec-1"));
  EXPECT_FALSE(firstExistingDecision(outside));
  EXPECT_FALSE(matchingExistingDecision(outside, lib));

  auto state = std::make_shared<turnLoopState>();
  Context ctx = withTurnState(Background(), state);
  // The same pointer must come back, not a copy, so that calls holding the context see each
  // other's decisions.
  EXPECT_EQ(turnStateFrom(ctx), state);
  EXPECT_FALSE(firstExistingDecision(ctx));
  // An empty identifier is refused on storing as well as on lookup, so the store stays empty.
  rememberDecisionForQuestions(ctx, "", "q", "a", lib);
  EXPECT_TRUE(state->snapshotDecisions().empty());

  // Stored in the order b, c, a, so a lookup that followed insertion order instead of identifier
  // order would return the wrong decision below.
  rememberDecisionForQuestions(ctx, "dec-b", "How much?", "small", scope);
  rememberDecisionForQuestions(ctx, "dec-c", "Which logging library?", "spdlog", lib);
  rememberDecisionForQuestions(ctx, "dec-a", "Which logging library?", "glog", lib);
  EXPECT_FALSE(existingDecision(ctx, ""));
  EXPECT_FALSE(existingDecision(ctx, "dec-z"));
  std::optional<acceptedDecision> c = existingDecision(ctx, "dec-c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->question, "Which logging library?");
  EXPECT_EQ(c->answer, "spdlog");
  // The ambiguity is derived from the questions when the decision is stored, which is what later
  // matching compares against.
  EXPECT_EQ(c->ambiguity.headers, std::set<std::string>{"library"});
  ASSERT_TRUE(firstExistingDecision(ctx));
  EXPECT_EQ(firstExistingDecision(ctx)->id, "dec-a");
  // The first match in ascending identifier order.
  ASSERT_TRUE(matchingExistingDecision(ctx, lib));
  // Both dec-a and dec-c were stored for these questions, so the smaller identifier has to win.
  EXPECT_EQ(matchingExistingDecision(ctx, lib)->id, "dec-a");
  ASSERT_TRUE(matchingExistingDecision(ctx, scope));
  EXPECT_EQ(matchingExistingDecision(ctx, scope)->id, "dec-b");
  // Shares no header, option or term with any stored decision.
  EXPECT_FALSE(matchingExistingDecision(ctx, {Q("Colour", "Dark or light theme?", {"Dark", "Light"})}));

  // The same identifier replaces the decision.
  rememberDecisionForQuestions(ctx, "dec-c", "Which logging library?", "glog after all", lib);
  // Storing again under a known identifier overwrites the answer, and the count stays at three
  // instead of growing to four.
  EXPECT_EQ(existingDecision(ctx, "dec-c")->answer, "glog after all");
  EXPECT_EQ(state->snapshotDecisions().size(), 3u);
}

}  // namespace
}  // namespace tw::agent
