// The user's own words of a composed message and the recovery command: for
// any text, stripping the composing prefixes never grows the text, leaves
// text without any block only trimmed, and a plan-mode notice put in front
// of a fully stripped text comes off again; stripping a referenced-context
// heading never grows the text and leaves text without the heading alone;
// the parsed recovery command's guidance holds single spaces between its
// words and parsing it again as a command gives the same id and guidance.

#include <string>

#include "base/strings.h"
#include "control/compose.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(compose_prefixes) {
  const std::string_view text = in.TakeRest();

  const std::string stripped = control::StripComposePrefixes(text);
  TW_FUZZ_CHECK(stripped.size() <= text.size(), "stripping grew the text");
  if (text.find('<') == std::string_view::npos && !HasPrefix(TrimSpace(text), "[")) {
    TW_FUZZ_CHECK_EQ(stripped, std::string(TrimSpace(text)), "plain text is only trimmed");
  }
  if (control::StripComposePrefixes(stripped) == stripped) {
    TW_FUZZ_CHECK_EQ(control::StripComposePrefixes(control::withPlanModeNotice(stripped)), stripped,
                     "the plan-mode notice comes off");
  }

  const std::string without = control::StripReferencedContextPrefix(text);
  TW_FUZZ_CHECK(without.size() <= text.size(), "the referenced context grew");
  if (!HasPrefix(TrimSpace(text), "Referenced context:")) {
    TW_FUZZ_CHECK_EQ(without, std::string(text), "text without the heading is unchanged");
  }

  auto [id, guidance, ok] = control::ParseProtocolRecoveryCommand(text);
  if (!ok) {
    TW_FUZZ_CHECK(id.empty() && guidance.empty(), "a refused line gives nothing");
    return;
  }
  TW_FUZZ_CHECK(guidance.find("  ") == std::string::npos, "guidance words are joined by single spaces");
  if (!id.empty()) {
    auto [id2, guidance2, ok2] = control::ParseProtocolRecoveryCommand("/recover-context " + id + " " + guidance);
    TW_FUZZ_CHECK(ok2, "a rebuilt command parses");
    TW_FUZZ_CHECK_EQ(id2, id, "the id survives");
    TW_FUZZ_CHECK_EQ(guidance2, guidance, "the guidance survives");
  }
}

}  // namespace
}  // namespace tw::fuzz
