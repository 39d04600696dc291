// .mcp.json files named as install sources: parseMCPJSON either fails with
// an install error or returns at least one entry, in ascending name order,
// each of which passes the entry validation on its own.

#include "fuzz.h"
#include "installsource/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(install_mcp_json) {
  const std::string_view text = in.Text();
  std::vector<std::string> warnings;
  auto parsed = installsource::parseMCPJSON(text, &warnings);
  if (!parsed.ok()) {
    TW_FUZZ_CHECK(Is(parsed.error(), installsource::errManifestInvalid) ||
                      Is(parsed.error(), installsource::errNoInstallableManifest),
                  "an error that is no install error: " + parsed.error().Message());
    return;
  }
  TW_FUZZ_CHECK(!parsed->entries.empty(), "success without servers");
  for (size_t i = 0; i < parsed->entries.size(); ++i) {
    TW_FUZZ_CHECK(!installsource::validateMCPEntry(parsed->entries[i]), "an entry that does not validate");
    if (i > 0) TW_FUZZ_CHECK(parsed->entries[i - 1].name < parsed->entries[i].name, "entries out of order");
  }
}

}  // namespace
}  // namespace tw::fuzz
