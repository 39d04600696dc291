/*
 * Removes one named top-level declaration from a Go source file by cutting out the whole lines it
 * occupies. The source is parsed, its declarations are flattened into a list of matches with byte
 * offsets, and the list is narrowed by name, kind and parent until one is left. Execute and
 * Preview share that search and the cut, but Execute also takes the file's mutation lock, requires
 * that the file was observed, and writes the result. The offsets are valid just for the text that
 * was parsed, so search, cut and diff must all be given the same string.
 */
#include "base/json.h"
#include "base/strings.h"
#include "diff/diff.h"
#include "goparse/goparse.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/structural.h"
#include "tool/builtin/writer.h"

namespace tw::tool::builtin {
namespace {

// One candidate declaration. The offsets are byte positions in the parsed text, with end treated
// as one past the last byte; line serves the ambiguity message alone.
struct symbolMatch {
  std::string name;
  std::string kind;
  std::string parent;
  int line = 0;
  size_t start = 0;
  std::optional<size_t> docStart;
  size_t end = 0;
  // Names declared by the same const or var spec, its own included, so a lone constant has one
  // entry. Functions and types leave it empty.
  std::vector<std::string> siblings;
};

// Results keep the order of the file. A spec with several names yields one match per name: for
// "var a, b = 1, 2" both a and b come back, each with siblings a and b and the same end.
std::vector<symbolMatch> collectSymbols(const goparse::File& f) {
  std::vector<symbolMatch> out;
  for (const goparse::Decl& d : f.decls) {
    if (d.is_func) {
      const goparse::FuncDecl& fn = d.func;
      symbolMatch m;
      m.name = fn.name.name;
      m.kind = fn.has_receiver ? "method" : "func";
      const goparse::Receiver& r = fn.receiver;
      // A generic, parenthesised or package-qualified receiver leaves parent empty. Such a method
      // is still found by name, but a parent filter drops it.
      if (fn.has_receiver && r.package.empty() && !r.generic && !r.parens) m.parent = r.name;
      m.line = f.Line(fn.keyword);
      m.start = fn.keyword;
      if (fn.doc) m.docStart = fn.doc->begin();
      m.end = fn.end;
      out.push_back(std::move(m));
      continue;
    }
    const goparse::GenDecl& g = d.gen;
    // The comment above a parenthesised group belongs to the whole group, so it is not used for a
    // spec inside it. If it were, deleting B from a documented block holding A and B would cut
    // from the group's comment down through B, taking A along.
    auto docOf = [&](const std::optional<goparse::CommentGroup>& spec_doc) -> std::optional<size_t> {
      if (spec_doc) return spec_doc->begin();
      if (!g.parens && g.doc) return g.doc->begin();
      return std::nullopt;
    };
    for (const goparse::TypeSpec& t : g.types) {
      symbolMatch m;
      m.name = t.name.name;
      // Interfaces have a kind of their own, so a filter of "type" does not match them.
      m.kind = t.kind == goparse::TypeKind::kInterface ? "interface" : "type";
      m.line = f.Line(t.name.offset);
      m.start = t.name.offset;
      m.docStart = docOf(t.doc);
      m.end = t.end;
      out.push_back(std::move(m));
    }
    for (const goparse::ValueSpec& v : g.values) {
      // Gathered before the matches are made, so that the first name's match also knows the names
      // after it.
      std::vector<std::string> names;
      for (const goparse::Ident& n : v.names) names.push_back(n.name);
      for (const goparse::Ident& n : v.names) {
        symbolMatch m;
        m.name = n.name;
        m.kind = g.kind == goparse::GenKind::kConst ? "const" : "var";
        m.line = f.Line(n.offset);
        m.start = n.offset;
        m.docStart = docOf(v.doc);
        m.end = v.end;
        m.siblings = names;
        out.push_back(std::move(m));
      }
    }
  }
  return out;
}

// [first, end) of the whole lines from the doc comment through the end.
std::pair<size_t, size_t> lineSpan(std::string_view text, const symbolMatch& m) {
  size_t first = m.docStart.value_or(m.start);
  // The search starts one byte before the declaration, as rfind also tests the position it is
  // given. At offset 0 there is nothing before it, and first - 1 would wrap around.
  const size_t nl_before = first == 0 ? std::string_view::npos : text.rfind('\n', first - 1);
  first = nl_before == std::string_view::npos ? 0 : nl_before + 1;
  // The newline itself belongs to the span, so no blank line is left where the declaration stood.
  // A last line without a newline ends at the end of the text.
  const size_t nl_after = text.find('\n', m.end);
  const size_t end = nl_after == std::string_view::npos ? text.size() : nl_after + 1;
  return {first, end};
}

// Whether only blanks (before) or blanks and a comment (after) share the
// declaration's first and last lines.
bool sharesLineWithCode(std::string_view text, const symbolMatch& m, std::pair<size_t, size_t> span) {
  const size_t begin = m.docStart.value_or(m.start);
  // Anything but blanks ahead of the declaration on its first line would be lost with a whole-line
  // cut.
  if (!TrimSpace(text.substr(span.first, begin - span.first)).empty()) return true;
  // After "func A() {}", a rest of "// old" may go with the line, while "; func B() {}" is other
  // code and makes the answer true.
  std::string_view rest = TrimSpace(text.substr(m.end, span.second - m.end));
  if (rest.empty() || HasPrefix(rest, "//")) return false;
  if (HasPrefix(rest, "/*")) {
    const size_t close = rest.find("*/");
    // A block comment that does not close on this line counts as sharing: cutting the line would
    // remove its opening and leave its tail behind as code.
    return close == std::string_view::npos || !TrimSpace(rest.substr(close + 2)).empty();
  }
  return true;
}

// Path and Name must not be empty, which decode checks; an empty Kind or Parent means no filter.
struct symbolArgs {
  std::string Path;
  std::string Name;
  std::string Kind;
  std::string Parent;
};
TW_JSON_FIELDS(symbolArgs, TW_JSON_FIELD(Path, "path"), TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(Parent, "parent"));

// Each filter reports its own error when it empties the list, so the caller learns which argument
// ruled the symbol out. The result owns its strings and does not depend on the parsed file, but
// its offsets refer to text.
Result<symbolMatch> findSymbol(std::string_view path, const symbolArgs& a, std::string_view text) {
  Result<goparse::File> f = goparse::ParseFile(path, text);
  if (!f.ok()) return Errorf("parse %s: %w", path, f.error());
  std::vector<symbolMatch> c;
  for (symbolMatch& m : collectSymbols(*f)) {
    if (m.name == a.Name) c.push_back(std::move(m));
  }
  if (c.empty()) return Errorf("symbol %q not found in %s", a.Name, path);
  if (!a.Kind.empty()) {
    std::erase_if(c, [&](const symbolMatch& m) { return m.kind != a.Kind; });
    if (c.empty()) return Errorf("symbol %q with kind %q not found", a.Name, a.Kind);
  }
  if (!a.Parent.empty()) {
    std::erase_if(c, [&](const symbolMatch& m) { return m.parent != a.Parent; });
    if (c.empty()) return Errorf("symbol %q (kind=%q parent=%q) not found", a.Name, a.Kind, a.Parent);
  }
  // Nothing is picked on the caller's behalf. With a method Close on both A and B, the message
  // lists each with its line and receiver, so that a retry can name the parent.
  if (c.size() > 1) {
    std::string msg = Sprintf("Multiple matches for %q — disambiguate with kind/parent:\n", a.Name);
    for (const symbolMatch& m : c) {
      msg += Sprintf("  line %d: %s %s", m.line, m.kind, m.name);
      if (!m.parent.empty()) msg += Sprintf(" (on %s)", m.parent);
      msg += "\n";
    }
    return Error::New(msg);
  }
  symbolMatch m = std::move(c.front());
  if (m.siblings.size() >= 2) {
    return Errorf(
        "%s %q is declared in a multi-name %s spec with %s; delete_symbol refuses to remove it because that would "
        "also delete sibling symbols",
        m.kind, m.name, m.kind, Join(m.siblings, ", "));
  }
  // This is the same span that cut removes later, so the check covers exactly the bytes that would
  // go.
  const auto span = lineSpan(text, m);
  if (sharesLineWithCode(text, m, span)) {
    return Errorf(
        "%s %q shares a line with other code in %s; delete_symbol removes whole lines and would delete that code "
        "too — use edit_file/multi_edit with the exact text instead",
        m.kind, m.name, path);
  }
  return m;
}

class DeleteSymbolTool final : public writerTool<DeleteSymbolTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "delete_symbol"; }
  std::string Description() const override {
    return "Delete a named symbol (function, method, type, interface, const, var) from a Go source file using AST "
           "parsing. For non-Go files, use delete_range with manual anchors.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the source file"},"name":{"type":"string","description":"Name of the symbol to delete"},"kind":{"type":"string","description":"Optional kind filter: func, method, type, interface, const, var"},"parent":{"type":"string","description":"Optional parent struct name for method disambiguation"}},"required":["path","name"]})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    TW_ASSIGN_OR_RETURN(const symbolArgs a, decode(arguments));
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, a.Path));
    const std::string& path = target.path;
    const std::string ext = fileExtensionLower(path);
    if (ext != ".go") return Errorf("delete_symbol only supports Go files — use delete_range for %s files", ext);
    // Taken before the read and kept through the write, so another tool call that takes this lock
    // cannot change the file in between.
    onExit release{lockMutationPath(path)};
    const FileOverlay* overlay = o_.overlay.get();
    Result<editSource> src = readEditSource(ctx, overlay, path, target.root);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    TW_TRY(src->requireObserved(ctx, overlay, path));
    TW_ASSIGN_OR_RETURN(const symbolMatch m, findSymbol(path, a, src->text));
    // Built in full before the write, which compares the file with what was read and fails if it
    // differs.
    const std::string new_text = cut(src->text, m);
    if (Error err = src->write(ctx, overlay, path, new_text)) return Errorf("write %s: %w", path, err);
    return diff::BuildWithOptions(path, src->text, new_text, "modify", {}).diff;
  }

  // Runs the same search and cut as Execute, so the same text gives the same change or the same
  // refusal. It takes no lock, does not ask for an earlier observation, and reads the file by name
  // because no root is passed.
  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(const symbolArgs a, decode(arguments));
    const std::string path = resolveIn(o_.work_dir, a.Path);
    TW_TRY(confinePreview(effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, path, o_.guard));
    if (fileExtensionLower(path) != ".go") return Error::New("delete_symbol only supports Go files");
    Result<editSource> src = readEditSource(ctx, o_.overlay.get(), path);
    if (!src.ok()) return Errorf("read %s: %w", path, src.error());
    TW_ASSIGN_OR_RETURN(const symbolMatch m, findSymbol(path, a, src->text));
    return diff::BuildWithOptions(path, src->text, cut(src->text, m), "modify", {});
  }

 private:
  static Result<symbolArgs> decode(std::string_view arguments) {
    symbolArgs a;
    if (Error err = json::UnmarshalInto(arguments, a)) return Errorf("invalid args: %w", err);
    if (a.Path.empty()) return Error::New("path is required");
    if (a.Name.empty()) return Error::New("name is required");
    return a;
  }
  // In "package p\n\nfunc A() {}\n" the function starts at byte 11 and ends at 22. The span is
  // [11, 23), and the 11 bytes "package p\n\n" remain.
  static std::string cut(std::string_view text, const symbolMatch& m) {
    const auto span = lineSpan(text, m);
    std::string out(text.substr(0, span.first));
    out.append(text.substr(span.second));
    return out;
  }
};

}  // namespace

ToolPtr NewDeleteSymbol(WriterOptions options) {
  return std::make_shared<DeleteSymbolTool>(std::move(options));
}

}  // namespace tw::tool::builtin
