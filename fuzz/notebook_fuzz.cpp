// Notebook edits over any notebook text and edit (fields, NUL-separated: the
// notebook, the mode, the cell number or nothing, the cell id, the cell type,
// then the new source): a notebook is read or refused with a message; what
// the writer writes is JSON holding the same values, and reads back to
// itself; an edit either fails and leaves the notebook as it was, or
// changes exactly its cell (insert adds one, delete removes one, replace
// keeps the count) and leaves every other cell as it was, and the new
// source reads back as the text given.

#include <charconv>
#include <optional>
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "tool/builtin/notebook.h"

namespace tw::fuzz {
namespace {

using tool::builtin::notebook;

std::string sourceText(const std::string& raw) {
  auto v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsArray()) return "<not an array>";
  std::string out;
  for (const json::Value& e : v->Elements()) {
    if (!e.IsString()) return "<not a string>";
    out += e.AsString();
  }
  return out;
}

TW_FUZZ_TARGET(notebook) {
  const std::string_view text = in.Field();
  const std::string_view mode = in.Field();
  const std::string_view number_text = in.Field();
  const std::string_view id = in.Field();
  const std::string_view cell_type = in.Field();
  const std::string_view source = in.TakeRest();
  if (text.size() > 16384) return;

  Result<notebook> parsed = tool::builtin::parseNotebook(text);
  if (!parsed.ok()) {
    TW_FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal without a message");
    return;
  }
  notebook nb = std::move(*parsed);
  const std::string written = nb.marshal();
  TW_FUZZ_CHECK(json::Valid(written), "the notebook written is not JSON: " + Show(written));
  Result<notebook> reread = tool::builtin::parseNotebook(written);
  TW_FUZZ_CHECK(reread.ok(), "the notebook written does not read back");
  TW_FUZZ_CHECK_EQ(reread->marshal(), written, "writing what was read back changed it");
  TW_FUZZ_CHECK_EQ(reread->cells.size(), nb.cells.size(), "the cell count changed");
  if (auto cells = json::Value::Parse(text).value().Find("cells"); cells && !cells->IsNull() && ValidUTF8(text)) {
    // The values are kept; only the layout and escapes change.
    auto a = json::Canonical(text);
    auto b = json::Canonical(written);
    if (a.ok() && b.ok()) TW_FUZZ_CHECK_EQ(*b, *a, "writing changed a value");
  }

  std::optional<int64_t> number;
  if (!number_text.empty()) {
    int64_t n = 0;
    const auto [p, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), n);
    if (ec == std::errc() && p == number_text.data() + number_text.size()) number = n;
  }
  const notebook before = nb;
  auto edit = tool::builtin::applyNotebookEdit(nb, number, id, source, cell_type, mode);
  if (!edit.ok()) {
    TW_FUZZ_CHECK(!edit.error().Message().empty(), "a failed edit without a message");
    TW_FUZZ_CHECK_EQ(nb.marshal(), before.marshal(), "a failed edit changed the notebook");
    return;
  }
  const size_t at = edit->first;
  const std::string after = nb.marshal();
  TW_FUZZ_CHECK(json::Valid(after), "the edited notebook is not JSON: " + Show(after));
  TW_FUZZ_CHECK(tool::builtin::parseNotebook(after).ok(), "the edited notebook does not read back");
  TW_FUZZ_CHECK(nb.rest == before.rest, "an edit changed the notebook's other members");
  if (mode == "insert") {
    TW_FUZZ_CHECK_EQ(nb.cells.size(), before.cells.size() + 1, "insert did not add one cell");
  } else if (mode == "delete") {
    TW_FUZZ_CHECK_EQ(nb.cells.size() + 1, before.cells.size(), "delete did not remove one cell");
  } else {
    TW_FUZZ_CHECK_EQ(nb.cells.size(), before.cells.size(), "replace changed the cell count");
  }
  TW_FUZZ_CHECK(at <= before.cells.size(), "the edited index is out of range");
  // Every other cell is as it was.
  for (size_t i = 0, j = 0; i < before.cells.size(); ++i, ++j) {
    if (i == at && mode != "insert") {
      if (mode == "delete") --j;
      continue;
    }
    if (j == at && mode == "insert") ++j;
    TW_FUZZ_CHECK(nb.cells[j] == before.cells[i], "an edit changed another cell");
  }
  if (mode != "delete" && ValidUTF8(source)) {
    TW_FUZZ_CHECK_EQ(sourceText(nb.cells[at]["source"]), std::string(source), "the new source reads differently");
  }
}

}  // namespace
}  // namespace tw::fuzz
