// Hook settings documents and their matchers: a document decodes or is
// refused; a decoded one, written back, decodes to the same hooks; every
// matcher is either usable or reported, and matching never fails; the
// Claude form of tool arguments stays valid JSON.

#include "base/json.h"
#include "fuzz.h"
#include "hook/matcher.h"
#include "hook/run.h"
#include "hook/settings.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(hook_settings) {
  const std::string_view text = in.Text();
  Result<hook::Settings> doc = hook::DecodeSettings(text);
  if (!doc.ok()) return;
  std::vector<hook::ResolvedHook> first;
  hook::appendResolved(first, *doc, "global", "f");
  Result<std::string> encoded = json::Marshal(*doc);
  TW_FUZZ_CHECK(encoded.ok(), "a decoded document does not encode");
  if (!encoded.ok()) return;
  Result<hook::Settings> again = hook::DecodeSettings(*encoded);
  TW_FUZZ_CHECK(again.ok(), "written settings do not read: " + Show(*encoded));
  if (!again.ok()) return;
  std::vector<hook::ResolvedHook> second;
  hook::appendResolved(second, *again, "global", "f");
  TW_FUZZ_CHECK_EQ(second.size(), first.size(), "number of hooks");
  for (size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
    TW_FUZZ_CHECK_EQ(second[i].command, first[i].command, "command");
    TW_FUZZ_CHECK_EQ(second[i].match, first[i].match, "match");
    TW_FUZZ_CHECK_EQ(second[i].timeout, first[i].timeout, "timeout");
  }
  for (const hook::ResolvedHook& h : first) {
    std::string problem = hook::ValidateMatcher(h.match);
    TW_FUZZ_CHECK(problem.empty() || problem.rfind("invalid matcher regex: ", 0) == 0, "matcher report: " + problem);
    (void)hook::MatchesTool("bash", h);
    (void)hook::MatchesTool("job_output", h);
  }
  if (json::Valid(text)) {
    for (const char* tool : {"read_file", "job_output", "ask", "parallel_tasks", "notebook_edit"}) {
      std::string claude = hook::claudeFacingToolInput(tool, text, "/w");
      TW_FUZZ_CHECK(json::Valid(claude), std::string("Claude input of ") + tool + " is not JSON: " + Show(claude));
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
