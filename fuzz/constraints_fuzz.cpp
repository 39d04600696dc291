// Run-time constraints of a user turn: stripping quoted parts leaves no
// backtick or ASCII double quote and a trimmed text; the parser never sets
// what only plan mode and inheritance may set, its notes match its flags,
// and it keeps at most four non-empty trimmed allowed checks. Checking a
// command against them never fails.

#include <algorithm>

#include "base/strings.h"
#include "fuzz.h"
#include "runtimepolicy/constraints.h"

namespace tw::fuzz {
namespace {

bool hasNote(const runtimepolicy::Constraints& c, std::string_view note) {
  return std::find(c.notes.begin(), c.notes.end(), note) != c.notes.end();
}

TW_FUZZ_TARGET(constraints) {
  const std::string_view text = in.Text();
  const std::string stripped = runtimepolicy::StripQuotedConstraints(text);
  TW_FUZZ_CHECK(stripped.find('`') == std::string::npos, "a backtick survives: " + Show(stripped));
  TW_FUZZ_CHECK(stripped.find('"') == std::string::npos, "a double quote survives: " + Show(stripped));
  TW_FUZZ_CHECK(TrimSpace(stripped) == stripped, "an untrimmed result: " + Show(stripped));

  for (std::string_view source : {std::string_view(stripped), text}) {
    const runtimepolicy::Constraints c = runtimepolicy::ParseConstraints(source);
    TW_FUZZ_CHECK(!c.forbid_mutation && !c.plan_mode_read_only && c.rebuild_paths.empty(),
                  "the parser set a plan-mode or inherited field");
    TW_FUZZ_CHECK(c.forbid_tests == hasNote(c, "user_forbid_tests"), "forbid_tests and its note disagree");
    TW_FUZZ_CHECK(c.allow_rebuild == hasNote(c, "user_allow_rebuild"), "allow_rebuild and its note disagree");
    TW_FUZZ_CHECK(c.forbid_external == hasNote(c, "user_forbid_external"), "forbid_external and its note disagree");
    TW_FUZZ_CHECK(c.allowed_checks.empty() != hasNote(c, "user_allowed_checks"), "allowed checks and note disagree");
    TW_FUZZ_CHECK(c.allowed_checks.size() <= 4, "more than four allowed checks");
    for (const std::string& check : c.allowed_checks) {
      TW_FUZZ_CHECK(!check.empty() && TrimSpace(check) == check, "a blank or untrimmed check: " + Show(check));
      TW_FUZZ_CHECK(!c.forbid_tests || !c.AllowsCommand(check), "a command allowed with tests forbidden");
      if (!c.forbid_tests) TW_FUZZ_CHECK(c.AllowsCommand(check), "an allowed check refused: " + Show(check));
    }
    (void)c.AllowsCommand(text);
  }
}

}  // namespace
}  // namespace tw::fuzz
