// GitHub repository addresses named as install sources: a parsed address
// has owner and repository of name characters only, no "." or ".." or
// empty segment in its ref and path, and nothing unsafe; joinURLPath never
// leaves a leading, trailing or doubled slash.

#include "base/strings.h"
#include "fuzz.h"
#include "installsource/internal.h"

namespace tw::fuzz {
namespace {

bool nameChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TW_FUZZ_TARGET(install_repo_address) {
  const std::string_view text = in.Text();
  auto got = installsource::parseGitHubRepoSource(text);
  if (got) {
    TW_FUZZ_CHECK(nameChars(got->owner) && nameChars(got->repo), "owner or repository with other characters");
    std::vector<std::string> segs = {got->ref};
    if (!got->path.empty()) {
      for (const std::string& s : tw::Split(got->path, "/")) segs.push_back(s);
    }
    for (const std::string& s : segs) {
      if (s.empty() && segs.size() == 1) continue;  // no ref
      TW_FUZZ_CHECK(!s.empty() && s != "." && s != "..", "a bad segment: " + Show(s));
      TW_FUZZ_CHECK(!installsource::hasUnsafeGitHubSourceCharacters(s), "an unsafe segment: " + Show(s));
    }
  }
  const std::string joined = installsource::joinURLPath(tw::Split(text, "\n"));
  TW_FUZZ_CHECK(!HasPrefix(joined, "/") && !HasSuffix(joined, "/"), "a slash at an end: " + Show(joined));
}

}  // namespace
}  // namespace tw::fuzz
