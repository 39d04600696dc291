/*
 * Edits one cell of a Jupyter notebook and rewrites the whole document in a fixed layout. The JSON
 * arguments become a notebookArgs, the source text becomes a notebook whose members stay raw JSON,
 * applyNotebookEdit changes that notebook in place, and marshal turns it back into text. Execute
 * does this under a mutation lock and writes the result, while Preview runs the same parse, edit
 * and marshal steps and returns a diff. Members the edit does not touch keep their values, but
 * their whitespace and order may change.
 */
#include <map>
#include <optional>
#include <random>

#include "base/json.h"
#include "base/strings.h"
#include "diff/diff.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/notebook.h"
#include "tool/builtin/writer.h"

namespace tw::tool::builtin {

namespace {

// The depth is also the column of the next token, since each level adds one blank.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), ' ');
}

// Recursive printer. The opening bracket goes where the caller stopped, children go on their own
// lines at depth + 1, and the closing bracket returns to depth. Object members follow the order of
// the parsed value; sorting is done only in emitSortedObject.
void emitValue(std::string& out, const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Value::Kind::kString:
      // The string's own source text, with < > & U+2028 U+2029 escaped.
      out += json::CompactEscaped(v.Raw());
      return;
    case json::Value::Kind::kArray: {
      // Without this case the newline before the closing bracket would split an empty array over
      // two lines.
      if (v.size() == 0) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, depth + 1);
        emitValue(out, v.At(i), depth + 1);
      }
      newline(out, depth);
      out += ']';
      return;
    }
    case json::Value::Kind::kObject: {
      if (v.size() == 0) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, depth + 1);
        out += json::Quote(v.KeyAt(i));
        out += ": ";
        emitValue(out, v.ValueAt(i), depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
    default:
      // Numbers, booleans and null are copied from the source text, so a number such as 1.0 is not
      // reformatted.
      out.append(v.Raw());
  }
}

// Emits a raw JSON text (already valid) at the depth.
void emitRaw(std::string& out, std::string_view raw, int depth) {
  // The stored text is parsed again so that it can be laid out for its new depth. Text that does
  // not parse is copied unchanged, as there is no error to return from here.
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok()) {
    out.append(raw);
    return;
  }
  emitValue(out, *v, depth);
}

// Sorting comes from the std::map itself. A non-null cells is passed for the top level only: the
// raw text of "cells" is then ignored and the array is built from the vector. The nested call
// passes nullptr, so a member of a cell that happens to be named "cells" is printed like the
// others.
void emitSortedObject(std::string& out, const std::map<std::string, std::string>& members, int depth,
                      const std::vector<std::map<std::string, std::string>>* cells) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, raw] : members) {
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1);
    out += json::Quote(k);
    out += ": ";
    if (cells != nullptr && k == "cells") {
      if (cells->empty()) {
        out += "[]";
        continue;
      }
      out += '[';
      for (size_t i = 0; i < cells->size(); ++i) {
        if (i > 0) out += ',';
        // The array belongs to a member at depth + 1, so its elements sit one level deeper. From
        // depth 0, a cell's brace is in column 2 and its members in column 3.
        newline(out, depth + 2);
        emitSortedObject(out, (*cells)[i], depth + 2, nullptr);
      }
      newline(out, depth + 1);
      out += ']';
    } else {
      emitRaw(out, raw, depth + 1);
    }
  }
  newline(out, depth);
  out += '}';
}

// A missing member, text that does not parse and a value that is not a string all give "", so
// callers cannot tell these apart from an empty string.
std::string stringMember(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  Result<json::Value> v = json::Value::Parse(it->second);
  if (!v.ok() || !v->IsString()) return "";
  return std::string(v->AsString());
}

}  // namespace

// Splits after each newline and keeps the newline on its piece: "a\nb" gives ["a\n","b"]. A final
// newline adds no empty piece, because the loop ends once start reaches the end, so "a\n" gives
// ["a\n"]. The result is compact; marshal lays it out later.
std::string sourceLines(std::string_view text) {
  if (text.empty()) return "[]";
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  std::string out = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ",";
    out += json::Quote(pieces[i]);
  }
  return out + "]";
}

// Splits only two levels, the top-level members and the members of each cell; deeper values stay
// raw text. rest also receives the old "cells" text, which marshal overwrites.
Result<notebook> parseNotebook(std::string_view text) {
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok()) return Errorf("not valid notebook JSON: %w", v.error());
  if (!v->IsObject()) {
    return Errorf("not valid notebook JSON: %w", Error::New("json: cannot unmarshal a non-object into a notebook"));
  }
  notebook nb;
  for (const auto& [k, val] : v->Members()) nb.rest[std::string(k)] = std::string(val.Raw());
  auto cells = v->Find("cells");
  if (!cells) return Error::New("no \"cells\" array — not a notebook");
  // A null "cells" counts as an empty notebook, so a cell can still be inserted at -1.
  if (cells->IsNull()) return nb;
  if (!cells->IsArray())
    return Errorf("cells is not an array of objects: %w", Error::New("json: cells is not an array"));
  for (const json::Value& c : cells->Elements()) {
    if (!c.IsObject()) {
      return Errorf("cells is not an array of objects: %w", Error::New("json: a cell is not an object"));
    }
    std::map<std::string, std::string> cell;
    for (const auto& [k, val] : c.Members()) cell[std::string(k)] = std::string(val.Raw());
    nb.cells.push_back(std::move(cell));
  }
  return nb;
}

// The "[]" only secures a place for "cells" in the sorted order; emitSortedObject prints the cells
// vector there instead. Working on a copy keeps rest unchanged.
std::string notebook::marshal() const {
  std::map<std::string, std::string> top = rest;
  top["cells"] = "[]";
  std::string out;
  emitSortedObject(out, top, 0, &cells);
  out += '\n';
  return out;
}

std::string cellID(const std::map<std::string, std::string>& cell) {
  return stringMember(cell, "id");
}

// Values must be raw JSON, hence the quoting of cell_type and the literal "null". The id is left
// to applyNotebookEdit, because it depends on the notebook's nbformat_minor and on the ids already
// used.
std::map<std::string, std::string> newCell(std::string_view cell_type, std::string_view source) {
  std::map<std::string, std::string> c;
  c["cell_type"] = json::Quote(cell_type);
  c["metadata"] = "{}";
  c["source"] = sourceLines(source);
  if (cell_type == "code") {
    c["outputs"] = "[]";
    c["execution_count"] = "null";
  }
  return c;
}

// A non-empty id wins and number is then ignored; the first cell with that id is taken. With
// neither given, a notebook of exactly one cell needs no target. mode only serves the error text.
Result<size_t> notebook::targetIndex(std::optional<int64_t> number, std::string_view id, std::string_view mode) const {
  if (!id.empty()) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cellID(cells[i]) == id) return i;
    }
    return Errorf("no cell with id %q", id);
  }
  const int64_t n = static_cast<int64_t>(cells.size());
  if (number) {
    // Must come before the cast, which would turn a negative number into a huge index. An empty
    // notebook accepts no number at all.
    if (*number < 0 || *number >= n) return Errorf("cell_number %d out of range (notebook has %d cells)", *number, n);
    return static_cast<size_t>(*number);
  }
  if (n == 1) return size_t{0};
  return Errorf("cell_number or cell_id is required for %s (notebook has %d cells; pass the 0-based cell_number)", mode,
                n);
}

namespace {

// A missing, non-numeric or unrepresentable value counts as 0, which means that no id is added on
// insert.
int64_t nbformatMinor(const notebook& nb) {
  auto it = nb.rest.find("nbformat_minor");
  if (it == nb.rest.end()) return 0;
  Result<json::Value> v = json::Value::Parse(it->second);
  if (!v.ok() || !v->IsNumber()) return 0;
  Result<int64_t> n = v->AsInt64();
  return n.ok() ? *n : 0;
}

// Keeps the first 8 of 16 hex digits and draws again while a cell already has that id. The zero
// padding keeps small numbers long enough to cut. The generator is per thread, so it needs no
// lock.
std::string freshCellID(const notebook& nb) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    const std::string id = Sprintf("%016x", static_cast<unsigned long long>(rng())).substr(0, 8);
    bool taken = false;
    for (const auto& c : nb.cells) taken = taken || cellID(c) == id;
    if (!taken) return id;
  }
}

}  // namespace

// For insert, number names the cell to insert after, and without it the new cell goes first; id is
// used by the other modes only. Any mode other than insert and delete is handled as replace, so
// callers must check it beforehand. The errors are returned before the notebook is changed.
Result<std::pair<size_t, std::string>> applyNotebookEdit(notebook& nb, std::optional<int64_t> number,
                                                         std::string_view id, std::string_view source,
                                                         std::string_view cell_type, std::string_view mode) {
  const int64_t n = static_cast<int64_t>(nb.cells.size());
  if (mode == "insert") {
    if (cell_type.empty()) return Error::New("cell_type is required for insert");
    const int64_t pos = number.value_or(-1);
    // Valid positions are -1 to n - 1. With 3 cells, -1 inserts at index 0 and 2 appends at index
    // 3; an empty notebook accepts only -1.
    if (pos < -1 || pos >= n) {
      return Errorf("cell_number %d out of range for insert (notebook has %d cells; use -1 to prepend)", pos, n);
    }
    auto cell = newCell(cell_type, source);
    // nbformat 4.5 and later require an id on every cell.
    if (nbformatMinor(nb) >= 5) cell["id"] = json::Quote(freshCellID(nb));
    const size_t at = static_cast<size_t>(pos + 1);
    nb.cells.insert(nb.cells.begin() + static_cast<std::ptrdiff_t>(at), std::move(cell));
    return std::make_pair(at, "inserted " + std::string(cell_type) + " cell");
  }
  TW_ASSIGN_OR_RETURN(const size_t idx, nb.targetIndex(number, id, mode));
  if (mode == "delete") {
    nb.cells.erase(nb.cells.begin() + static_cast<std::ptrdiff_t>(idx));
    return std::make_pair(idx, std::string("deleted cell"));
  }
  auto& cell = nb.cells[idx];
  cell["source"] = sourceLines(source);
  // The new type has to be stored before the check below, which reads it back: retyping code to
  // markdown then drops the outputs, and the reverse adds empty ones. Other members, such as id
  // and metadata, are kept.
  if (!cell_type.empty()) cell["cell_type"] = json::Quote(cell_type);
  // Only code cells carry outputs and an execution count.
  if (stringMember(cell, "cell_type") == "code") {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  } else {
    cell.erase("outputs");
    cell.erase("execution_count");
  }
  return std::make_pair(idx, std::string("replaced cell source"));
}

namespace {

// CellNumber is optional so that an absent number differs from 0, the first cell.
struct notebookArgs {
  std::string Path;
  std::optional<int64_t> CellNumber;
  std::string CellID;
  std::string NewSource;
  std::string CellType;
  std::string EditMode;
};
TW_JSON_FIELDS(notebookArgs, TW_JSON_FIELD(Path, "path"), TW_JSON_FIELD(CellNumber, "cell_number"),
               TW_JSON_FIELD(CellID, "cell_id"), TW_JSON_FIELD(NewSource, "new_source"),
               TW_JSON_FIELD(CellType, "cell_type"), TW_JSON_FIELD(EditMode, "edit_mode"));

// Separate from notebookArgs so that an alias of the wrong type cannot fail the main parse; the
// error of this second parse is ignored.
struct sourceAliases {
  std::string content;
  std::string source;
  std::string new_string;
};
TW_JSON_FIELDS(sourceAliases, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(new_string, "new_string"));

// When new_source is absent or empty, the first non-empty one of content, source and new_string
// takes its place. An empty edit_mode becomes "replace".
Result<notebookArgs> parseNotebookArgs(std::string_view arguments) {
  notebookArgs a;
  if (Error err = json::UnmarshalInto(arguments, a)) return Errorf("invalid args: %w", err);
  if (a.NewSource.empty()) {
    sourceAliases s;
    if (!json::UnmarshalInto(arguments, s)) {
      for (const std::string* alt : {&s.content, &s.source, &s.new_string}) {
        if (!alt->empty()) {
          a.NewSource = *alt;
          break;
        }
      }
    }
  }
  if (a.Path.empty()) return Error::New("path is required");
  if (a.EditMode.empty()) a.EditMode = "replace";
  if (a.EditMode != "replace" && a.EditMode != "insert" && a.EditMode != "delete") {
    return Errorf("edit_mode must be replace, insert, or delete (got %q)", a.EditMode);
  }
  return a;
}

class NotebookEditTool final : public writerTool<NotebookEditTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "notebook_edit"; }
  std::string Description() const override {
    return "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or cell_id). "
           "edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new cell after cell_number "
           "(use -1 to prepend at the top), taking cell_type and new_source; \"delete\" removes the cell. cell_type "
           "is \"code\" or \"markdown\" (required for insert). Editing a code cell clears its outputs. Prefer this "
           "over edit_file for notebooks — it keeps the JSON valid.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the .ipynb notebook."},"cell_number":{"type":"integer","description":"0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."},"cell_id":{"type":"string","description":"Target the cell by its id instead of cell_number (replace/delete)."},"new_source":{"type":"string","description":"The cell's new source text (replace/insert)."},"cell_type":{"type":"string","enum":["code","markdown"],"description":"Cell type for insert (and optional retype on replace)."},"edit_mode":{"type":"string","enum":["replace","insert","delete"],"description":"replace (default), insert, or delete."}},"required":["path"]})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    TW_ASSIGN_OR_RETURN(const notebookArgs a, parseNotebookArgs(arguments));
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, a.Path));
    const std::string& path = target.path;
    // Taken before the read and held until return, so that reading, editing and writing form one
    // step for callers that lock the same path.
    onExit release{lockMutationPath(path)};
    const FileOverlay* overlay = o_.overlay.get();
    Result<editSource> src = readEditSource(ctx, overlay, path, target.root);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    TW_TRY(src->requireObserved(ctx, overlay, path));
    Result<notebook> nb = parseNotebook(src->text);
    if (!nb.ok()) return Errorf("%s: %w", path, nb.error());
    TW_ASSIGN_OR_RETURN(auto applied,
                        applyNotebookEdit(*nb, a.CellNumber, a.CellID, a.NewSource, a.CellType, a.EditMode));
    const std::string text = nb->marshal();
    if (Error err = src->write(ctx, overlay, path, text)) return Errorf("write %s: %w", path, err);
    // The index is 0-based and the total is counted after the edit: deleting the last of 3 cells
    // reports cell 2 and 2 cells total.
    return Sprintf("%s in %s (cell %d; %d cells total)", applied.second, path, applied.first, nb->cells.size());
  }

  // Takes no lock and writes nothing; Execute reads the source again later. The diff is against
  // the text as read, so layout changes made by marshal show up in it too.
  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(const notebookArgs a, parseNotebookArgs(arguments));
    const std::string path = resolveIn(o_.work_dir, a.Path);
    TW_TRY(confinePreview(effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, path, o_.guard));
    Result<editSource> src = readEditSource(ctx, o_.overlay.get(), path);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    Result<notebook> nb = parseNotebook(src->text);
    if (!nb.ok()) return Errorf("%s: %w", path, nb.error());
    auto applied = applyNotebookEdit(*nb, a.CellNumber, a.CellID, a.NewSource, a.CellType, a.EditMode);
    if (!applied.ok()) return applied.error();
    return diff::BuildWithOptions(path, src->text, nb->marshal(), "modify", {});
  }
};

}  // namespace

ToolPtr NewNotebookEdit(WriterOptions options) {
  return std::make_shared<NotebookEditTool>(std::move(options));
}

}  // namespace tw::tool::builtin
