// What the tool-call pipeline reads of a tool's output and a model's
// arguments: a CI log summary keeps the text unchanged or begins with its
// header and never ends in a line break; the head and tail of a text are
// whole lines of it; canonical arguments are stable under a second pass;
// the command of shell arguments is trimmed.

#include "agent/tool_call.h"
#include "base/strings.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(tool_output) {
  const std::string_view text = in.Text();
  Rng rng(text);

  const std::string summary = agent::summarizeCIOutput(text);
  if (agent::looksLikeCILog(text)) {
    TW_FUZZ_CHECK(summary.starts_with("CI/log summary (full original retained locally):\n"),
                  "summary without its header: " + Show(summary));
    TW_FUZZ_CHECK(summary.empty() || summary.back() != '\n', "summary ends in a line break");
  } else {
    TW_FUZZ_CHECK_EQ(summary, std::string(text), "ordinary output changed");
  }

  const size_t h = rng.Below(20);
  const size_t t = rng.Below(20);
  auto [head, tail] = agent::ciHeadTail(text, h, t);
  TW_FUZZ_CHECK(text.starts_with(head), "head is not a prefix");
  TW_FUZZ_CHECK(text.ends_with(tail), "tail is not a suffix");

  const std::string canonical = agent::canonicalToolArguments(text);
  TW_FUZZ_CHECK_EQ(agent::canonicalToolArguments(canonical), canonical, "canonical arguments are not stable");

  const std::string command = agent::bashCommandFromArgs(text);
  TW_FUZZ_CHECK_EQ(std::string(TrimSpace(command)), command, "command is not trimmed");
}

}  // namespace
}  // namespace tw::fuzz
