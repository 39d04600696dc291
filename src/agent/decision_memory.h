#pragma once

// Decisions the user accepted through the "ask" tool, remembered for the rest
// of the turn. Every question set gets a stable identifier ("dec-" and 16
// lower-case hex digits); a later set that asks about the same ambiguity in
// other words is recognised by the phrases and terms of its headers, prompts
// and option labels. The decisions live in the turn's shared loop state,
// which the tool-call pipeline puts into the context of every call of a
// turn; a context without it has no decisions and remembers nothing.
// All functions are safe to call from parallel tool calls.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_loop_state.h"
#include "base/context.h"

namespace tw::event {
struct AskQuestion;
}  // namespace tw::event

namespace tw::agent {

// The context with the turn's shared loop state under the turn-state key.
// The handle is shared, so a call that outlives its round still holds a
// valid state.
Context withTurnState(const Context& ctx, std::shared_ptr<turnLoopState> state);
// The turn's loop state the context carries, or null outside a turn.
std::shared_ptr<turnLoopState> turnStateFrom(const Context& ctx);

// "dec-" and the first 8 bytes, in hex, of the SHA-256 over each question's
// trimmed lower-cased prompt and option labels, each followed by a NUL byte.
// Headers, descriptions and the multi-select flag do not count; the order
// of questions and options does.
std::string decisionIDForQuestions(const std::vector<event::AskQuestion>& questions);

// Stores the decision under id, replacing one with the same id. Does
// nothing without a turn state or with an empty id.
void rememberDecisionForQuestions(const Context& ctx, const std::string& id, std::string question, std::string answer,
                                  const std::vector<event::AskQuestion>& questions);
// The decision stored under id; never found without a turn state or for an
// empty id.
std::optional<acceptedDecision> existingDecision(const Context& ctx, const std::string& id);
// The decision with the smallest id in byte order, if any.
std::optional<acceptedDecision> firstExistingDecision(const Context& ctx);
// The first decision, in ascending id order, about the same ambiguity as the
// questions.
std::optional<acceptedDecision> matchingExistingDecision(const Context& ctx,
                                                         const std::vector<event::AskQuestion>& questions);

// The header and option phrases and the terms of a question set.
decisionAmbiguity decisionAmbiguityForQuestions(const std::vector<event::AskQuestion>& questions);
// Adds the text trimmed, lower-cased and reduced to its letters and numbers,
// unless that is empty.
void addDecisionPhrase(std::set<std::string>& set, std::string_view text);
// Adds the lower-cased words of the text longer than one UTF-8 byte, and
// every Han, Hiragana, Katakana or Hangul character as a term of its own.
void addDecisionTerms(std::set<std::string>& set, std::string_view text);
// True when b asks about the same ambiguity as a (see the thresholds in the
// implementation).
bool sameDecisionAmbiguity(const decisionAmbiguity& a, const decisionAmbiguity& b);

}  // namespace tw::agent
