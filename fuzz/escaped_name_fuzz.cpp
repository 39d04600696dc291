// Names that are not UTF-8 in the file tools: the shown form is always valid
// UTF-8; reading it back gives the name again whenever the name is not UTF-8
// and holds no text that reads as an escape itself; what is read back is
// never valid UTF-8 and never gains a "/", a "." or a NUL byte.

#include <algorithm>

#include "base/strings.h"
#include "fuzz.h"
#include "tool/builtin/paths.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(escaped_name) {
  const std::string_view name = in.TakeRest();
  const std::string shown = tool::builtin::escapeNonUTF8(name);
  TW_FUZZ_CHECK(ValidUTF8(shown), "the shown form is not UTF-8: " + Show(shown));
  if (ValidUTF8(name)) TW_FUZZ_CHECK_EQ(shown, std::string(name), "a UTF-8 name is shown as it is");
  std::optional<std::string> back = tool::builtin::unescapeNonUTF8(shown);
  if (!ValidUTF8(name) && name.find("\\x") == std::string_view::npos) {
    TW_FUZZ_CHECK(back.has_value(), "the shown form does not read back: " + Show(shown));
    if (back) TW_FUZZ_CHECK_EQ(*back, std::string(name), "the name read back");
  }
  if (std::optional<std::string> raw = tool::builtin::unescapeNonUTF8(name)) {
    TW_FUZZ_CHECK(!ValidUTF8(*raw), "an escape read back to valid UTF-8");
    for (char c : {'/', '.', '\0'}) {
      TW_FUZZ_CHECK_EQ(std::count(raw->begin(), raw->end(), c), std::count(name.begin(), name.end(), c),
                       "reading escapes back added a byte");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
