#pragma once

// The notebook model of notebook_edit: top-level members and cells kept as
// raw JSON texts, written back in one fixed layout (sorted member names at
// the top level and in every cell, one-blank indentation, "<", ">", "&",
// U+2028 and U+2029 escaped).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::tool::builtin {

struct notebook {
  std::map<std::string, std::string> rest;                // member -> raw JSON
  std::vector<std::map<std::string, std::string>> cells;  // member -> raw JSON

  Result<size_t> targetIndex(std::optional<int64_t> number, std::string_view id, std::string_view mode) const;
  std::string marshal() const;
};

Result<notebook> parseNotebook(std::string_view text);
// The affected index and the summary ("inserted code cell", "deleted cell",
// "replaced cell source"); the notebook is changed in place.
Result<std::pair<size_t, std::string>> applyNotebookEdit(notebook& nb, std::optional<int64_t> number,
                                                         std::string_view id, std::string_view source,
                                                         std::string_view cell_type, std::string_view mode);
std::map<std::string, std::string> newCell(std::string_view cell_type, std::string_view source);
std::string cellID(const std::map<std::string, std::string>& cell);
// The raw JSON array of a cell's "source".
std::string sourceLines(std::string_view text);

}  // namespace tw::tool::builtin
