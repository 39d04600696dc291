// cc-switch rows as sqlite3 prints them: the output is read whole or refused
// with the parse error; read rows convert to entries or fail naming the
// parse step, never both; an entry is named after the row's trimmed id, or
// its name when the id is blank.

#include "base/error.h"
#include "base/strings.h"
#include "config/mcp_edits.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(ccswitch_rows) {
  const std::string_view text = in.Text();
  Result<std::vector<config::ccSwitchMCPRow>> rows = config::parseCCSwitchRows(text);
  if (!rows.ok()) {
    TW_FUZZ_CHECK(HasPrefix(rows.error().Message(), "cc-switch import: parse sqlite output: "),
                  "refusal text: " + rows.error().Message());
    return;
  }
  Result<std::vector<config::PluginEntry>> entries = config::ccSwitchRowsToPlugins(*rows);
  if (!entries.ok()) {
    TW_FUZZ_CHECK(HasPrefix(entries.error().Message(), "cc-switch import: "),
                  "conversion error text: " + entries.error().Message());
    return;
  }
  TW_FUZZ_CHECK_EQ(entries->size(), rows->size(), "one entry per row");
  for (size_t i = 0; i < entries->size() && i < rows->size(); ++i) {
    const std::string_view id = TrimSpace((*rows)[i].ID);
    TW_FUZZ_CHECK_EQ((*entries)[i].name, id.empty() ? (*rows)[i].Name : std::string(id), "entry name");
    TW_FUZZ_CHECK((*entries)[i].source.empty(), "an imported entry carries no source");
    (void)config::classifyMCPImportCandidate((*entries)[i]);
  }
}

}  // namespace
}  // namespace tw::fuzz
