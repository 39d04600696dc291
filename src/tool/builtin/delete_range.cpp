/*
 * Deletes a run of whole lines picked out by two anchor lines, and provides the line and brace
 * helpers for that. A call is decoded, its path confined, and the anchors turned into a 0-based
 * inclusive line range; the range is refused if it would split a brace pair, and otherwise cut
 * from the text and shown as a diff. Preview and Execute share this route through build, so they
 * derive the change in the same way. Execute also locks the path before reading and writes only
 * after the source passes its observed check.
 */
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "diff/diff.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/structural.h"
#include "tool/builtin/writer.h"

namespace tw::tool::builtin {

// Only the last path element counts, so a dot in a directory name is ignored: "a.b/Makefile" gives
// "" and "x/Foo.TSX" gives ".tsx". The dot is part of the result, and of several extensions only
// the last is kept.
std::string fileExtensionLower(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerASCII(base.substr(dot));
}

// A name without a dot yields "", which is not in the set, so such files are deleted from without
// the brace check.
bool shouldValidateBraceCompleteDeletion(std::string_view path) {
  static const std::set<std::string, std::less<>> kExt = {
      ".c",    ".h",    ".cc",   ".cs",   ".go",   ".hh",   ".js",    ".kt",    ".rs",    ".ts",  ".cjs",
      ".cpp",  ".css",  ".cxx",  ".hpp",  ".htm",  ".jsx",  ".kts",   ".mjs",   ".php",   ".tsx", ".vue",
      ".html", ".java", ".json", ".less", ".sass", ".scss", ".jsonc", ".swift", ".svelte"};
  return kExt.count(fileExtensionLower(path)) != 0;
}

// Pairs braces by keeping the line of each open one on a stack. Lines are 0-based and -1 stands
// for a missing partner: "f() {", "x", "}" gives {0, 2}. In "} else {" the closing brace pops
// before the new one is pushed, so both blocks are recorded. This is a scan of characters and
// knows only the comment and quote forms handled below.
std::vector<bracePair> bracePairsByLine(const std::vector<std::string_view>& lines) {
  std::vector<bracePair> pairs;
  std::vector<int> stack;
  // Declared outside the loop over lines, because a block comment or a backtick string can run on
  // into the next line.
  bool in_block = false;
  char quote = 0;
  bool escape = false;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string_view line = lines[li];
    const int n = static_cast<int>(li);
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (in_block) {
        if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
          in_block = false;
          // Steps over the slash, so that the end of one comment cannot be read as the start of
          // another.
          ++i;
        }
        continue;
      }
      if (quote != 0) {
        // The character after a backslash is swallowed whatever it is, so an escaped quote does
        // not end the string.
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
        in_block = true;
        ++i;
      } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
        // Leaves only the loop over this line, since a line comment hides the rest of it and
        // nothing more.
        break;
      } else if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      } else if (c == '{') {
        stack.push_back(n);
      } else if (c == '}') {
        if (stack.empty()) {
          pairs.push_back({-1, n});
        } else {
          pairs.push_back({stack.back(), n});
          stack.pop_back();
        }
      }
    }
    // Single and double quotes end with their line, so a lone apostrophe hides braces only up to
    // the line end and not through the rest of the file. A backtick stays open, since such strings
    // may span lines.
    if (quote == '"' || quote == '\'') {
      quote = 0;
      escape = false;
    }
  }
  // Braces still open at the end are reported without a partner, after all the others.
  for (int open : stack) pairs.push_back({open, -1});
  return pairs;
}

Error validateBraceCompleteDeletion(const std::vector<std::string_view>& lines, int first, int last,
                                    std::string_view path) {
  for (const bracePair& p : bracePairsByLine(lines)) {
    // A brace without a partner cannot be split from one, so a file that is already unbalanced can
    // still be edited.
    if (p.openLine < 0 || p.closeLine < 0) continue;
    const bool open_in = p.openLine >= first && p.openLine <= last;
    const bool close_in = p.closeLine >= first && p.closeLine <= last;
    if (open_in && !close_in) {
      // The range ends on the very line that opens the block, which suggests that the caller took
      // the header for the whole block, so the message says where the end anchor belongs.
      if (last == p.openLine) {
        return Errorf(
            "end_anchor in %s appears to open a code block at line %d; delete_range would delete that header but "
            "leave its closing line %d outside the range. Use an end_anchor on the block's closing line, or use "
            "edit_file/multi_edit with the full exact block",
            path, p.openLine + 1, p.closeLine + 1);
      }
      return Errorf(
          "delete_range in %s would cut a code block: opening brace at line %d is deleted but its closing brace at "
          "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact block",
          path, p.openLine + 1, p.closeLine + 1);
    }
    if (close_in && !open_in) {
      return Errorf(
          "delete_range in %s would cut a code block: closing brace at line %d is deleted but its opening brace at "
          "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact block",
          path, p.closeLine + 1, p.openLine + 1);
    }
  }
  return {};
}

// Compares whole lines, so indentation and trailing spaces count. Every "\r" is dropped from the
// line but not from the anchor, so an anchor holding one matches nothing. The copy is made only
// for lines that need it.
bool lineEquals(std::string_view line, std::string_view anchor) {
  if (line.find('\r') == std::string_view::npos) return line == anchor;
  std::string bare(line);
  std::erase(bare, '\r');
  return bare == anchor;
}

// Gives 1-based line numbers for an error text, and "" when nothing matches, so a caller can
// append the result directly. With a limit of 5 and seven hits, five are listed, followed by
// "...".
std::string lineMatchSummary(const std::vector<std::string_view>& lines, std::string_view text, size_t limit) {
  std::vector<size_t> hits;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lineEquals(lines[i], text)) hits.push_back(i + 1);
  }
  if (hits.empty()) return "";
  std::string out = " (matching lines include ";
  for (size_t i = 0; i < hits.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(hits[i]);
  }
  if (hits.size() > limit) out += ", ...";
  out += ")";
  return out;
}

std::string removeLineSpan(std::string_view text, size_t first, size_t last) {
  // Byte offsets of each line's start ("\n"-separated).
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  const size_t begin = starts[first];
  size_t end = last + 1 < starts.size() ? starts[last + 1] : text.size();
  size_t cut_begin = begin;
  if (end == text.size() && (text.empty() || text.back() != '\n') && begin > 0) {
    // The run reaches the end of a text without a final line feed: the
    // kept text ends where the last kept line ends.
    cut_begin = begin - 1;
    // With "\r\n" endings the carriage return goes too, or it would be left alone at the end of
    // the text.
    if (cut_begin > 0 && text[cut_begin - 1] == '\r') --cut_begin;
  }
  std::string out(text.substr(0, cut_begin));
  out.append(text.substr(end));
  return out;
}

namespace {

// inclusive is optional so that a missing value can be told from false; resolveTarget reads a
// missing one as true.
struct rangeArgs {
  std::string path;
  std::string start_anchor;
  std::string end_anchor;
  std::optional<bool> inclusive;
};
TW_JSON_FIELDS(rangeArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(start_anchor, "start_anchor"),
               TW_JSON_FIELD(end_anchor, "end_anchor"), TW_JSON_FIELD(inclusive, "inclusive"));

// Runs f when the scope ends, on early returns as well. f must not be empty, since calling it
// would throw from a destructor, and a copy of this object would run it a second time.
struct onExit {
  std::function<void()> f;
  ~onExit() { f(); }
};

// first and last mean something only while has_lines is true; they count lines of src.text,
// 0-based and inclusive.
struct rangeTarget {
  std::string path;
  editSource src;
  bool has_lines = false;
  int first = 0;
  int last = 0;
};

class DeleteRangeTool final : public writerTool<DeleteRangeTool> {
 public:
  using writerTool::writerTool;

  std::string Name() const override { return "delete_range"; }
  std::string Description() const override {
    return "Delete a contiguous text range from a file using exact start/end text anchors. Each anchor must match "
           "exactly one line. Returns unified diff on success. Use for large deletions — smaller changes should use "
           "edit_file.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"start_anchor":{"type":"string","description":"Exact text of the first line to delete (must be unique in the file)"},"end_anchor":{"type":"string","description":"Exact text of the last line to delete (must be unique in the file)"},"inclusive":{"type":"boolean","description":"Whether to include the anchor lines in the deletion (default true)"}},"required":["path","start_anchor","end_anchor"]})json";
  }

  Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(auto p, preview(ctx, arguments));
    return std::move(p.first);
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_TRY(placeholderRefusal(arguments));
    TW_ASSIGN_OR_RETURN(const rangeArgs args, decode(arguments));
    TW_ASSIGN_OR_RETURN(const writeTarget target, resolveAndConfine(ctx, args.path));
    // Taken before build reads the file and held until return, so the read, the check and the
    // write all happen under one lock.
    onExit release{lockMutationPath(target.path)};
    TW_ASSIGN_OR_RETURN(auto p, build(ctx, args, &target));
    diff::Change& change = p.first;
    rangeTarget& t = p.second;
    const FileOverlay* overlay = o_.overlay.get();
    // The check needs the source that build has just read, so it cannot come sooner; if it fails,
    // nothing has been written.
    TW_TRY(t.src.requireObserved(ctx, overlay, change.path));
    // With nothing between exclusive anchors the two texts are equal, and the file is left
    // untouched while the diff is still returned.
    if (change.new_text != change.old_text) {
      if (Error err = t.src.write(ctx, overlay, change.path, change.new_text)) {
        return Errorf("write %s: %w", t.path, err);
      }
    }
    return change.diff;
  }

 private:
  Result<std::pair<diff::Change, rangeTarget>> preview(const Context& ctx, std::string_view arguments) const {
    TW_ASSIGN_OR_RETURN(const rangeArgs args, decode(arguments));
    return build(ctx, args, nullptr);
  }

  // Missing and empty fields look alike after decoding and are both refused. An empty anchor would
  // otherwise match every blank line.
  static Result<rangeArgs> decode(std::string_view arguments) {
    rangeArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.path.empty()) return Error::New("path is required");
    if (args.start_anchor.empty()) return Error::New("start_anchor is required");
    if (args.end_anchor.empty()) return Error::New("end_anchor is required");
    return args;
  }

  // The change, read from the confined target of a write, or (without one)
  // from the path as a preview confines it.
  Result<std::pair<diff::Change, rangeTarget>> build(const Context& ctx, const rangeArgs& args,
                                                     const writeTarget* target) const {
    TW_ASSIGN_OR_RETURN(rangeTarget t, resolveTarget(ctx, args, target));
    // Refers into t, so t may be moved only after both texts have been used, as the return below
    // does.
    const std::string& old_text = t.src.text;
    std::string new_text = t.has_lines ? removeLineSpan(old_text, t.first, t.last) : old_text;
    diff::Change change = diff::BuildWithOptions(t.path, old_text, new_text, "modify", {});
    return std::make_pair(std::move(change), std::move(t));
  }

  Result<rangeTarget> resolveTarget(const Context& ctx, const rangeArgs& args, const writeTarget* target) const {
    const bool inclusive = args.inclusive.value_or(true);
    rangeTarget t;
    // A write arrives with its path already resolved and confined. A preview has only the raw
    // argument, so it resolves the path against the work directory and confines it here, before
    // the file is read.
    if (target != nullptr) {
      t.path = target->path;
    } else {
      t.path = resolveIn(o_.work_dir, args.path);
      TW_TRY(confinePreview(effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, t.path, o_.guard));
    }
    Result<editSource> src = readEditSource(ctx, o_.overlay.get(), t.path, target ? target->root : "");
    if (!src.ok()) return Errorf("read %s: %w", t.path, src.error());
    t.src = std::move(*src);
    // The lines are views into t.src.text, so they are made after the source has moved into t, and
    // the text must not change while they are in use.
    std::vector<std::string_view> lines = splitLinesNoCR(t.src.text);
    // Goes through the whole file instead of stopping at the first hit, because a second match
    // makes the anchor ambiguous. Lines hold no line feed, so an anchor of several lines is
    // reported as not found.
    auto find = [&](std::string_view anchor, const char* which) -> Result<int> {
      int found = -1;
      int count = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lineEquals(lines[i], anchor)) {
          if (found < 0) found = static_cast<int>(i);
          ++count;
        }
      }
      if (count > 1) {
        return Errorf("%s is not unique in %s%s; add nearby unique code, not just repeated separator lines", which,
                      t.path, lineMatchSummary(lines, anchor, 5));
      }
      if (count == 0) return Errorf("%s not found in %s", which, t.path);
      return found;
    };
    TW_ASSIGN_OR_RETURN(const int start, find(args.start_anchor, "start_anchor"));
    TW_ASSIGN_OR_RETURN(const int end, find(args.end_anchor, "end_anchor"));
    // Equal positions pass this test: with inclusive anchors, the same line given twice deletes
    // just that line.
    if (end < start) return Errorf("start_anchor appears after end_anchor (lines %d and %d)", start + 1, end + 1);
    if (inclusive) {
      t.first = start;
      t.last = end;
      t.has_lines = true;
    } else {
      if (start == end) {
        return Errorf(
            "start_anchor and end_anchor match the same line in %s; with inclusive=false there is nothing between "
            "them to delete",
            t.path);
      }
      t.first = start + 1;
      t.last = end - 1;
      t.has_lines = end - start >= 2;
    }
    // An empty range is kept away from the brace check, because its first lies after its last.
    if (t.has_lines && shouldValidateBraceCompleteDeletion(t.path)) {
      TW_TRY(validateBraceCompleteDeletion(lines, t.first, t.last, t.path));
    }
    return t;
  }
};

}  // namespace

// The lines of a text with every "\r" removed; they view `storage`.
std::vector<std::string_view> splitLinesNoCR(std::string_view text) {
  // The loop runs one step past the end to emit the last line, so "a\n" gives "a" and "", and an
  // empty text gives one empty line, the same count as in removeLineSpan. Here one "\r" is cut
  // from the end of a line; lineEquals ignores those further in. The views last only as long as
  // the buffer behind text.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string_view line = text.substr(start, i - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.push_back(line);
      start = i + 1;
    }
  }
  return out;
}

ToolPtr NewDeleteRange(WriterOptions options) {
  return std::make_shared<DeleteRangeTool>(std::move(options));
}

}  // namespace tw::tool::builtin
