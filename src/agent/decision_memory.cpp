/*
 * Recalls, within one turn, an answer already given to a question that is asked again, even in
 * other words. Questions are reduced to a hash id and to sets of headers, options and terms; these
 * are stored with the answer in the turnLoopState carried by the context. Later questions are
 * looked up by id or by the overlap of their sets. Without that state in the context, remembering
 * does nothing and lookups find nothing.
 */
#include "agent/decision_memory.h"

#include "base/crypto.h"
#include "base/icu_library.h"
#include "base/strings.h"
#include "event/event.h"

namespace tw::agent {

namespace {

const ContextKey<std::shared_ptr<turnLoopState>> kTurnStateKey{"agent.turnState"};

// Turns the character's general category into a bit and tests it against the letter and number
// groups. Combining marks belong to neither, so they end a word in addDecisionTerms.
bool isLetterOrNumber(char32_t r) {
  return (U_MASK(Icu().charType(static_cast<UChar32>(r))) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Characters of scripts written without spaces between words; each one
// counts as a term.
bool isIdeographicScript(char32_t r) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = Icu().getScript(static_cast<UChar32>(r), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL;
}

// Walks the smaller set and looks each entry up in the larger. Both choices use the same
// condition, so equal sizes still yield two different sets.
size_t commonCount(const std::set<std::string>& a, const std::set<std::string>& b) {
  const std::set<std::string>& small = a.size() <= b.size() ? a : b;
  const std::set<std::string>& large = a.size() <= b.size() ? b : a;
  size_t n = 0;
  for (const std::string& s : small) n += large.count(s);
  return n;
}

// Shared entries divided by distinct ones: {a,b,c} and {b,c,d} give 2 / (3 + 3 - 2) = 0.5. Two
// empty sets give 0, so questions without options do not count as alike.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t common = commonCount(a, b);
  size_t uni = a.size() + b.size() - common;
  if (uni == 0) return 0;
  return static_cast<double>(common) / static_cast<double>(uni);
}

}  // namespace

Context withTurnState(const Context& ctx, std::shared_ptr<turnLoopState> state) {
  return WithValue(ctx, kTurnStateKey, std::move(state));
}

std::shared_ptr<turnLoopState> turnStateFrom(const Context& ctx) {
  const std::shared_ptr<turnLoopState>* v = ctx.Value(kTurnStateKey);
  return v ? *v : nullptr;
}

// Case and outer spaces do not change the id, but the order of questions and options does. Headers
// are not hashed. Eight digest bytes give 16 hex digits after "dec-".
std::string decisionIDForQuestions(const std::vector<event::AskQuestion>& questions) {
  static constexpr char kNul = '\0';
  Sha256Hasher h;
  for (const event::AskQuestion& q : questions) {
    h.Update(ToLower(TrimSpace(q.prompt)));
    // Ends each text, so that "ab","c" and "a","bc" hash differently.
    h.Update(std::string_view(&kNul, 1));
    for (const event::AskOption& o : q.options) {
      h.Update(ToLower(TrimSpace(o.label)));
      h.Update(std::string_view(&kNul, 1));
    }
  }
  std::string digest = h.Finish();
  return "dec-" + HexEncode(std::string_view(digest).substr(0, 8));
}

// Stores the whole text as one entry without spaces or punctuation: "Use SQLite (fast)" becomes
// "usesqlitefast". Text with no letter or digit adds nothing.
void addDecisionPhrase(std::set<std::string>& set, std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  std::string phrase;
  std::string_view rest = lower;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    if (r.rune != kRuneError && isLetterOrNumber(r.rune)) phrase.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  if (!phrase.empty()) set.insert(std::move(phrase));
}

void addDecisionTerms(std::set<std::string>& set, std::string_view text) {
  std::string lower = ToLower(text);
  std::string word;
  // The size is in bytes, so a single non-ASCII letter is kept.
  auto end_word = [&] {
    // A lone ASCII letter or digit says nothing about the question.
    if (word.size() > 1) set.insert(word);
    word.clear();
  };
  std::string_view rest = lower;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (isIdeographicScript(r.rune)) {
      // Closes a word that runs straight into such a character, so the two become separate terms.
      end_word();
      set.emplace(bytes);
    } else if (isLetterOrNumber(r.rune)) {
      word.append(bytes);
    } else {
      end_word();
    }
  }
  end_word();
}

decisionAmbiguity decisionAmbiguityForQuestions(const std::vector<event::AskQuestion>& questions) {
  decisionAmbiguity a;
  for (const event::AskQuestion& q : questions) {
    addDecisionPhrase(a.headers, q.header);
    addDecisionTerms(a.terms, q.header);
    addDecisionTerms(a.terms, q.prompt);
    for (const event::AskOption& o : q.options) {
      addDecisionPhrase(a.options, o.label);
      addDecisionTerms(a.terms, o.label);
    }
  }
  return a;
}

// A shared header lowers the overlap needed. Options {a,b} and {a,b,c} score 2/3, enough with a
// common header; without one that is under 0.75, so the terms must reach 0.7 on their own.
bool sameDecisionAmbiguity(const decisionAmbiguity& a, const decisionAmbiguity& b) {
  if (a.terms.empty() || b.terms.empty()) return false;
  size_t h = commonCount(a.headers, b.headers);
  double o = jaccard(a.options, b.options);
  double t = jaccard(a.terms, b.terms);
  return (h > 0 && (o >= 0.5 || t >= 0.45)) || (o >= 0.75 && t >= 0.35) || t >= 0.7;
}

void rememberDecisionForQuestions(const Context& ctx, const std::string& id, std::string question, std::string answer,
                                  const std::vector<event::AskQuestion>& questions) {
  std::shared_ptr<turnLoopState> state = turnStateFrom(ctx);
  if (!state || id.empty()) return;
  decisionAmbiguity a = decisionAmbiguityForQuestions(questions);
  state->rememberDecisionAmbiguity(id, std::move(question), std::move(answer), std::move(a.headers),
                                   std::move(a.options), std::move(a.terms));
}

std::optional<acceptedDecision> existingDecision(const Context& ctx, const std::string& id) {
  std::shared_ptr<turnLoopState> state = turnStateFrom(ctx);
  if (!state || id.empty()) return std::nullopt;
  return state->decision(id);
}

std::optional<acceptedDecision> firstExistingDecision(const Context& ctx) {
  std::shared_ptr<turnLoopState> state = turnStateFrom(ctx);
  if (!state) return std::nullopt;
  std::vector<acceptedDecision> all = state->snapshotDecisions();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::optional<acceptedDecision> matchingExistingDecision(const Context& ctx,
                                                         const std::vector<event::AskQuestion>& questions) {
  std::shared_ptr<turnLoopState> state = turnStateFrom(ctx);
  if (!state) return std::nullopt;
  decisionAmbiguity wanted = decisionAmbiguityForQuestions(questions);
  // The first decision that passes is returned, in snapshot order, even if a later one overlaps
  // more.
  for (acceptedDecision& d : state->snapshotDecisions()) {
    if (sameDecisionAmbiguity(d.ambiguity, wanted)) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace tw::agent
