// `git config --list -z` listings of repository configuration a confined
// command wrote: every record reads as one entry whose key holds neither a
// NUL nor a line feed; the entries, written back the way git writes them,
// give the listing's records again; deciding whether a key runs a program
// never fails.

#include "fuzz.h"
#include "sandbox/git_config_guard.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(git_config_listing) {
  const std::string_view text = in.Text();
  const std::vector<sandbox::GitConfigEntry> entries = sandbox::ParseGitConfigListing(text);
  std::string again;
  for (const sandbox::GitConfigEntry& e : entries) {
    TW_FUZZ_CHECK(!e.key.empty(), "an entry without a key");
    TW_FUZZ_CHECK(e.key.find('\0') == std::string::npos && e.key.find('\n') == std::string::npos,
                  "a key across records or lines: " + e.key);
    TW_FUZZ_CHECK(e.has_value || e.value.empty(), "a value without one");
    again += e.key;
    if (e.has_value) again += "\n" + e.value;
    again += '\0';
    (void)sandbox::GitKeyRunsProgram(e.key, e.value);
  }
  std::string records;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      records += text.substr(at, end - at);
      records += '\0';
    }
    at = end + 1;
  }
  TW_FUZZ_CHECK_EQ(again, records, "entries written back");
}

}  // namespace
}  // namespace tw::fuzz
