// GitHub contents listings read while looking into a repository: a body
// decodes to entries or fails, and a listing that decodes has as many
// entries again when written back and read once more.

#include "base/json.h"
#include "fuzz.h"
#include "installsource/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(install_github_contents) {
  auto got = installsource::decodeGitHubContents(in.Text());
  if (!got.ok()) return;
  auto text = json::Marshal(*got);
  TW_FUZZ_CHECK(text.ok(), "decoded entries that cannot be written");
  auto again = installsource::decodeGitHubContents(*text);
  TW_FUZZ_CHECK(again.ok() && again->size() == got->size(), "written entries that do not read back");
  for (const auto& e : *got) (void)installsource::skipSkillRepoDir(e.name);
}

}  // namespace
}  // namespace tw::fuzz
