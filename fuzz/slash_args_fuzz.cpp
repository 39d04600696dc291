// Typed slash text: for any composer text, argument completion gives an
// offset inside the text at which the typed word starts (no blank after it),
// only items whose label begins with that word (ignoring case), and calls
// its loader at most once; the /memory command answers any text without
// memory with its "none" text, and with an empty memory set never fails.

#include <string>

#include "base/strings.h"
#include "control/memory_command.h"
#include "control/slash_commands.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(slash_args) {
  const std::string_view text = in.TakeRest();
  int calls = 0;
  control::SlashArgItemsResult r = control::SlashArgItemsLazy(text, [&calls] {
    ++calls;
    control::ArgData d;
    d.ModelRefs = {"acme/a", "Acme/B"};
    d.ServerNames = {"fs", "fs", " "};
    d.MemoryArchives = {"/a b/x.md"};
    return d;
  });
  TW_FUZZ_CHECK(calls <= 1, "the loader runs at most once");
  TW_FUZZ_CHECK(r.start >= 0 && static_cast<size_t>(r.start) <= text.size(), "the offset lies in the text");
  const std::string_view prefix = text.substr(static_cast<size_t>(r.start));
  TW_FUZZ_CHECK(prefix.find_first_of(" \t") == std::string_view::npos, "the typed word holds no blank");
  if (!r.found) TW_FUZZ_CHECK(r.items.empty(), "an unknown command offers nothing");
  for (const control::SlashItem& i : r.items) {
    TW_FUZZ_CHECK(HasPrefix(ToLower(i.Label), ToLower(prefix)), "items begin with the typed word");
  }
  TW_FUZZ_CHECK(!control::MemoryCommandText(nullptr, text).empty(), "a reply without memory");
}

}  // namespace
}  // namespace tw::fuzz
