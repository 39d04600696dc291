#pragma once

// The user's answer and reasoning language preferences ("auto", "zh", "en")
// and the tagged blocks that tell the model about them, put in front of the
// user-role texts the agent sends. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace tw::agent {

// Trimmed and lower-cased: "cn", "zh", "中文", "chinese" → "zh"; "en",
// "english" → "en"; everything else → "auto".
std::string NormalizeReasoningLanguage(std::string_view value);
std::string NormalizeResponseLanguage(std::string_view value);
// "auto" resolves from the source text's own words; others normalised.
std::string ResolveReasoningLanguage(std::string_view preference, std::string_view source);
// "zh" when the user's own words are Chinese enough, else "auto".
std::string InferReasoningLanguageFromText(std::string_view text);
// The user's own words: transient blocks and a leading "Referenced context:"
// section of dir/file/image/resource blocks removed.
std::string reasoningLanguageSourceText(std::string_view text);
// (Han characters, CJK punctuation characters) of the text.
std::pair<int, int> reasoningLanguageScriptCounts(std::string_view text);
bool hasChineseReasoningCue(std::string_view text);
// The block for "en" or "zh"; empty for "auto".
std::string ResponseLanguageBlock(std::string_view language);
std::string ReasoningLanguageBlock(std::string_view language);
std::string reasoningLanguageBlockForSource(std::string_view preference, std::string_view source);
// The text with the block and two line feeds in front, unless the preference
// gives no block or the text already leads with such a block.
std::string WithResponseLanguage(std::string_view text, std::string_view preference);
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view preference, std::string_view source);
std::string WithReasoningLanguage(std::string_view text, std::string_view preference);
// Whether a `name` block leads the text, possibly behind other transient
// blocks.
bool hasLeadingInjectedBlock(std::string_view text, std::string_view name);
// What follows the first closing tag of `name`, leading white space removed;
// (text, false) when there is none.
std::pair<std::string, bool> trimLeadingTransientBlock(std::string_view text, std::string_view name);

// The preferences as they travel to tools and subagents (stored normalised;
// an absent value reads "auto").
Context WithResponseLanguagePreference(const Context& ctx, std::string_view preference);
Context WithReasoningLanguagePreference(const Context& ctx, std::string_view preference);
std::string ResponseLanguageFromContext(const Context& ctx);
std::string ReasoningLanguageFromContext(const Context& ctx);

}  // namespace tw::agent
