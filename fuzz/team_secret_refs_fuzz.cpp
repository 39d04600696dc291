// The reading of the team secrets a shell command references: the POSIX
// reader over any command text, and the reading of the PowerShell parser's
// answer over any bytes. Either gives one of its own errors or sorted,
// unique names in normal form, and the POSIX reader answers the same names
// when the command is given again with a comment after it.

#include <string>
#include <vector>

#include "fuzz.h"
#include "team/secretref/secretref.h"
#include "teamroster/secretbook.h"

namespace tw::fuzz {
namespace {

void checkNames(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    TW_FUZZ_CHECK(teamroster::NormalizeSecretName(names[i]) == names[i] && !names[i].empty(),
                  "a name not in normal form");
    if (i > 0) TW_FUZZ_CHECK(names[i - 1] < names[i], "names not sorted and unique");
  }
}

}  // namespace

TW_FUZZ_TARGET(team_secret_refs) {
  const std::string_view text = in.Text();
  auto names = team::secretref::ReferencedPOSIXSecrets(text);
  if (!names.ok()) {
    TW_FUZZ_CHECK(Is(names.error(), team::secretref::kErrPOSIXSecretSyntax) ||
                      Is(names.error(), team::secretref::kErrSecretCommandTooLong),
                  "an error of another kind");
  } else {
    checkNames(*names);
    if (text.size() + 3 <= team::secretref::kMaxSecretCommandBytes && !text.ends_with("\\")) {
      auto again = team::secretref::ReferencedPOSIXSecrets(std::string(text) + "\n#x");
      if (again.ok()) TW_FUZZ_CHECK(*again == *names, "a comment changed the names");
    }
  }
  auto answer = team::secretref::parsePowerShellSecretNames(text);
  if (!answer.ok()) {
    TW_FUZZ_CHECK(Is(answer.error(), team::secretref::kErrPowerShellSecretSyntax) ||
                      Is(answer.error(), team::secretref::kErrPowerShellResult),
                  "an answer error of another kind");
  } else {
    checkNames(*answer);
  }
}

}  // namespace tw::fuzz
