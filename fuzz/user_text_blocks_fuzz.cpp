// The agent's reading of user and tool text: the language of the user's own
// words is "zh" or "auto"; a language block is placed once however often a
// text is wrapped, and then leads it; a steer message reads back as its
// guidance; a bounded tool output stays under its limit, keeps short outputs
// whole and never splits a character of valid text.

#include "agent/response_language.h"
#include "agent/tool_output_truncation.h"
#include "agent/user_message_text.h"
#include "base/strings.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(user_text_blocks) {
  const std::string_view text = in.Text();
  const std::string lang = agent::InferReasoningLanguageFromText(text);
  TW_FUZZ_CHECK(lang == "zh" || lang == "auto", "an unknown language: " + Show(lang));
  (void)agent::reasoningLanguageSourceText(text);

  for (std::string_view pref : {"en", "zh"}) {
    const std::string once = agent::WithResponseLanguage(text, pref);
    TW_FUZZ_CHECK_EQ(agent::WithResponseLanguage(once, pref), once, "a second response block");
    TW_FUZZ_CHECK(agent::hasLeadingInjectedBlock(once, "response-language"), "the placed block does not lead");
    const std::string reasoning = agent::WithReasoningLanguage(once, pref);
    TW_FUZZ_CHECK_EQ(agent::WithReasoningLanguage(reasoning, pref), reasoning, "a second reasoning block");
  }

  const std::string steer = agent::midTurnSteerMessage(text);
  auto [guidance, ok] = agent::SteerText(steer);
  TW_FUZZ_CHECK(ok, "a steer message is not recognised");
  if (!HasSuffix(text, "</delivery-runtime>")) TW_FUZZ_CHECK_EQ(guidance, std::string(text), "the guidance changed");

  // Repeat the text past the limit to exercise the cut.
  std::string big(text);
  while (!text.empty() && big.size() <= static_cast<size_t>(agent::kToolOutputLimit)) big += text;
  for (std::string_view tool : {"grep", "bash", "read_file", "web_fetch", ""}) {
    auto [visible, note] = agent::truncateToolOutputFor(big, tool, "call_1");
    if (big.size() <= static_cast<size_t>(agent::kToolOutputLimit)) {
      TW_FUZZ_CHECK(visible == big && note.empty(), "a short output was changed");
      continue;
    }
    TW_FUZZ_CHECK(visible.size() <= static_cast<size_t>(agent::kToolOutputLimit), "a cut output over the limit");
    TW_FUZZ_CHECK(!note.empty(), "a cut without a note");
    if (ValidUTF8(big)) TW_FUZZ_CHECK(ValidUTF8(visible), "a cut split a character");
  }
}

}  // namespace
}  // namespace tw::fuzz
