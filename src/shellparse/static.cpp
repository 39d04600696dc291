/*
 * Decides what a bash command line says without running it: its literal words, its top-level
 * segments, and whether it uses syntax that would need a shell. Most entry points try a
 * character-set fast path first and call ParseBash only when that fails. On the parsed path,
 * checks read the tree through node indices, and StaticWord turns a word node into literal text or
 * gives up when a part depends on runtime state. StaticFields and ContainsShellSyntax are layers
 * over ParseStaticCommand, so a change to its reject reasons changes their answers too.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace tw::shellparse {

using namespace std::string_view_literals;

namespace {

// Builds the typed error that StaticFields later recovers with As<StaticRejectError> to choose its
// message.
Error staticReject(std::string_view reason, std::string_view detail = {}) {
  StaticRejectError payload{std::string(reason), std::string(detail)};
  // The text is taken before the payload is moved; inside the call below, the order in which the
  // two arguments are evaluated is not fixed.
  std::string text = payload.Text();
  return Error::Typed(std::move(payload), std::move(text));
}

bool isBlankText(std::string_view text) {
  return TrimSpace(text).empty();
}

// True for the one redirection "2>&1".
bool isStderrToStdout(const File& f, const Node& r) {
  // The descriptor must be written out: ">&1" has no descriptor node and returns false here,
  // before At is given an absent index.
  if (r.a == kNoNode || f.At(r.a).value != "2") return false;
  if (static_cast<RedirOp>(r.op) != RedirOp::kDupOut) return false;
  auto target = StaticWord(f, r.b);
  return target && *target == "1";
}

// The single plain simple-command statement of a file, or kNoNode.
uint32_t singleSimpleStmt(const File& f) {
  if (f.Stmts().size() != 1) return kNoNode;
  uint32_t s = f.Stmts()[0];
  const Node& stmt = f.At(s);
  // The kNoNode test must come before At(stmt.a), because At indexes the arena without a bounds
  // check. A statement made of redirections alone has no command and ends here.
  if (!IsPlainStmt(stmt) || stmt.a == kNoNode || f.At(stmt.a).kind != NodeKind::kCall) return kNoNode;
  return s;
}

}  // namespace

namespace {

// Leaves out quotes, backslash, "$", globs, braces, "~", "#", newline and the control operators.
// Text built from this set can therefore be split at blanks without a parser.
bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\t' ||
         c == '.' || c == '/' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%' ||
         c == '=';
}

// Words that change how bash reads the rest of the line when they come first. Position matters:
// "echo if" stays plain while "if x" does not. Builtins such as declare and let are listed because
// the tree has separate clause kinds for them instead of kCall.
bool reservedFirstWord(std::string_view w) {
  for (std::string_view k :
       {"case"sv,  "coproc"sv,   "do"sv,    "done"sv,   "elif"sv,     "else"sv,    "esac"sv,    "fi"sv,
        "for"sv,   "function"sv, "if"sv,    "in"sv,     "select"sv,   "then"sv,    "time"sv,    "until"sv,
        "while"sv, "declare"sv,  "local"sv, "export"sv, "readonly"sv, "typeset"sv, "nameref"sv, "let"sv}) {
    if (w == k) return true;
  }
  return false;
}

}  // namespace

bool IsPlainCommand(std::string_view text) {
  // all_of is true for empty text, so the search for a non-blank character below is what rejects
  // empty and blank input.
  if (!std::all_of(text.begin(), text.end(), plainChar)) return false;
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  size_t j = text.find_first_of(" \t", i);
  std::string_view first = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
  // An "=" in the first word would make it an assignment, so "A=1 ls" goes to the parser. Later
  // words may hold one: "env A=1" is plain.
  return first.find('=') == std::string_view::npos && !reservedFirstWord(first);
}

// Returns nullopt when the text is not a plain command, which means "ask the parser", not
// "invalid". A returned vector has at least one word, since IsPlainCommand requires a non-blank
// character.
std::optional<std::vector<std::string>> PlainCommandWords(std::string_view text) {
  if (!IsPlainCommand(text)) return std::nullopt;
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\t' ||
           c == '.' || c == '/' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%' ||
           c == '=';
  };
  if (!std::all_of(text.begin(), text.end(), plain)) return std::nullopt;
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    // With trailing blanks the last round finds i == j at the end of the text. For "ls " that is 3
    // and 3, and without this test an empty word would be added.
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

bool IsPlainStmt(const Node& stmt) {
  return (stmt.flags & (kStmtNegated | kStmtBackground | kStmtCoprocess | kStmtDisown)) == 0;
}

// Removes the backslashes that kLit nodes keep as written. Outside quotes a backslash yields the
// next character, so \n becomes n. Inside double quotes it is dropped only before a double quote,
// "$", a backslash or a backquote, so \n stays two characters.
std::string UnescapeLit(std::string_view lit, bool double_quoted) {
  if (lit.find('\\') == std::string_view::npos) return std::string(lit);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    // A backslash at the very end has nothing to escape and is kept; this test also keeps lit[i +
    // 1] in range.
    if (c != '\\' || i + 1 == lit.size()) {
      out.push_back(c);
      continue;
    }
    char next = lit[i + 1];
    // Backslash-newline is a line continuation in both modes and leaves nothing behind.
    if (next == '\n') {
      ++i;
      continue;
    }
    if (!double_quoted || next == '"' || next == '$' || next == '\\' || next == '`') {
      out.push_back(next);
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
    // Steps over the escaped character so that it is not read again as the start of another
    // escape: two backslashes give one.
    ++i;
  }
  return out;
}

// Joins the parts of a word into one string, so a'b'"c" gives abc. Expansions and substitutions
// return nullopt, also inside double quotes. An empty quoted word gives an empty string, which
// callers must keep apart from nullopt.
std::optional<std::string> StaticWord(const File& file, uint32_t word) {
  if (word == kNoNode) return std::nullopt;
  const Node& w = file.At(word);
  if (w.kind != NodeKind::kWord) return std::nullopt;
  std::string out;
  for (uint32_t pid : file.List(w.list)) {
    const Node& p = file.At(pid);
    switch (p.kind) {
      case NodeKind::kLit:
        out += UnescapeLit(p.value, false);
        break;
      case NodeKind::kSglQuoted:
        out.append(p.value);
        break;
      case NodeKind::kDblQuoted:
        for (uint32_t inner : file.List(p.list)) {
          const Node& ip = file.At(inner);
          if (ip.kind != NodeKind::kLit) return std::nullopt;
          out += UnescapeLit(ip.value, true);
        }
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool HasHereDoc(const File* file) {
  if (file == nullptr) return false;
  // A here-document's operator is spelled with "<".
  if (file->Source().find('<') == std::string_view::npos) return false;
  bool found = false;
  WalkFile(*file, [&](uint32_t, const Node& n) {
    // Returning false only skips a node's children; the walk itself goes on, so later nodes are
    // turned away here.
    if (found) return false;
    if (n.kind == NodeKind::kRedirect) {
      auto op = static_cast<RedirOp>(n.op);
      if (op == RedirOp::kHeredoc || op == RedirOp::kDashHeredoc) found = true;
    }
    return !found;
  });
  return found;
}

// Accepts one simple command whose words are literal, with assignments and a single "2>&1" as
// options. Blank text succeeds with no args. Otherwise the checks run in a fixed order: parse,
// here-document, statement shape, redirections, assignments, words. The first failure sets the
// reason, so reordering them changes what callers report.
Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments, bool allow_stderr_to_stdout) {
  StaticCommand out;
  if (isBlankText(text)) return out;
  if (auto words = PlainCommandWords(text)) {
    out.args = std::move(*words);
    return out;
  }
  auto parsed = ParseBash(text);
  if (!parsed.ok()) return staticReject(kRejectParseError, parsed.error().Message());
  const File& f = *parsed;
  if (HasHereDoc(&f)) return staticReject(kRejectHereDocument);
  uint32_t s = singleSimpleStmt(f);
  if (s == kNoNode) return staticReject(kRejectControlSyntax);
  const Node& stmt = f.At(s);
  const Node& call = f.At(stmt.a);

  for (uint32_t r : f.List(stmt.list)) {
    // Testing out.stderr_to_stdout rejects a repeated "2>&1", and a false option rejects the first
    // one as well.
    if (!allow_stderr_to_stdout || out.stderr_to_stdout || !isStderrToStdout(f, f.At(r))) {
      return staticReject(kRejectRedirection);
    }
    out.stderr_to_stdout = true;
  }
  for (uint32_t aid : f.List(call.list2)) {
    if (!allow_assignments) return staticReject(kRejectAssignment);
    const Node& as = f.At(aid);
    // Only name=value passes. Appending, a bare name, an indexed element and an array value are
    // refused because the "name=value" string built below cannot express them.
    if ((as.flags & (kAssignAppend | kAssignNaked)) != 0 || as.value.empty() || as.a != kNoNode || as.c != kNoNode) {
      return staticReject(kRejectAssignment);
    }
    std::string value;
    // "A=" has no value node and is recorded as "A=" with an empty value.
    if (as.b != kNoNode) {
      auto v = StaticWord(f, as.b);
      if (!v) return staticReject(kRejectExpansion);
      value = std::move(*v);
    }
    out.assignments.push_back(std::string(as.value) + "=" + value);
  }
  for (uint32_t wid : f.List(call.list)) {
    auto v = StaticWord(f, wid);
    if (!v) return staticReject(kRejectExpansion);
    out.args.push_back(std::move(*v));
  }
  // "A=1" alone would set a shell variable instead of running a program, so it gets a detail of
  // its own.
  if (!out.assignments.empty() && out.args.empty()) {
    return staticReject(kRejectAssignment, kDetailAssignmentWithoutCommand);
  }
  return out;
}

// Success is shown by an empty message, and ContainsShellSyntax depends on that. Parse errors pass
// on the parser's detail, here-documents and expansions keep their reason, and other typed
// rejections, such as a redirection, are reported as control syntax.
StaticFieldsResult StaticFields(std::string_view text) {
  StaticFieldsResult out;
  auto cmd = ParseStaticCommand(text, false, false);
  if (cmd.ok()) {
    out.fields = std::move(cmd->args);
    return out;
  }
  const StaticRejectError* rej = As<StaticRejectError>(cmd.error());
  if (rej == nullptr) {
    out.message = cmd.error().Message();
  } else if (rej->reason == kRejectParseError) {
    out.message = rej->detail.empty() ? std::string(kRejectParseError) : rej->detail;
  } else if (rej->reason == kRejectHereDocument || rej->reason == kRejectExpansion) {
    out.message = rej->reason;
  } else {
    out.message = std::string(kRejectControlSyntax);
  }
  return out;
}

// Quoting alone does not count: "ls 'a b'" is false, while "ls | wc" is true. Text that fails to
// parse is true as well.
bool ContainsShellSyntax(std::string_view text) {
  if (isBlankText(text)) return false;
  return !StaticFields(text).message.empty();
}

// A backslash hides the character after it. In \*a* the first star is skipped and the second is
// found.
bool HasUnescapedMeta(std::string_view s, std::string_view wanted) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (wanted.find(s[i]) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

bool wordHasUnescapedBrace(const File& f, uint32_t word) {
  for (uint32_t pid : f.List(f.At(word).list)) {
    const Node& p = f.At(pid);
    if (p.kind == NodeKind::kLit && HasUnescapedMeta(p.value, "{")) return true;
  }
  return false;
}

}  // namespace

// Describes a single simple command; nullopt means a parse failure or another shape, such as a
// pipeline. Features are gathered from the whole statement, while command_prefix holds the leading
// literal words. For "git log $x" the prefix is git, log and expansion is set.
std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view text) {
  if (auto words = PlainCommandWords(text)) {
    ApprovalFeatures out;
    out.command_prefix = std::move(*words);
    return out;
  }
  auto parsed = ParseBash(text);
  if (!parsed.ok()) return std::nullopt;
  // The file is moved out of the result because SplitBraces needs to modify it.
  File f = std::move(parsed).value();
  uint32_t s = singleSimpleStmt(f);
  if (s == kNoNode) return std::nullopt;
  ApprovalFeatures out;
  Walk(f, s, [&](uint32_t, const Node& n) {
    switch (n.kind) {
      case NodeKind::kCmdSubst:
      case NodeKind::kProcSubst:
        out.nested_execution = true;
        break;
      case NodeKind::kParamExp:
      case NodeKind::kArithmExp:
      case NodeKind::kExtGlob:
        out.expansion = true;
        break;
      case NodeKind::kAssign:
        out.assignment = true;
        break;
      case NodeKind::kRedirect:
        out.redirection = true;
        break;
      default:
        break;
    }
    return true;
  });
  auto arg_list = f.List(f.At(f.At(s).a).list);
  // List returns a span into the file's index pool, which AddList can reallocate. The ids are
  // copied so that they stay usable while SplitBraces edits the file.
  std::vector<uint32_t> args(arg_list.begin(), arg_list.end());
  for (uint32_t w : args) {
    // Turning {a,b} into a kBraceExp part makes StaticWord fail below, which is how braces count
    // as expansion. The walk above has already finished and does not see these parts.
    if (wordHasUnescapedBrace(f, w)) SplitBraces(f, w);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = StaticWord(f, args[i]);
    if (!v) {
      out.expansion = true;
      if (i == 0) out.dynamic_command_name = true;
      // Words after the first non-literal one are left out, even literal ones, so the prefix has
      // no gaps.
      break;
    }
    out.command_prefix.push_back(std::move(*v));
  }
  return out;
}

// A parse failure returns true, so callers treat unreadable text as if it held a glob.
bool ContainsUnquotedGlob(std::string_view text) {
  if (IsPlainCommand(text)) return false;
  auto parsed = ParseBash(text);
  if (!parsed.ok()) return true;
  const File& f = *parsed;
  bool found = false;
  WalkFile(f, [&](uint32_t, const Node& n) {
    if (found) return false;
    if (n.kind == NodeKind::kWord) {
      for (uint32_t pid : f.List(n.list)) {
        const Node& p = f.At(pid);
        // Only direct parts of a word are tested. Text in double quotes sits one level lower,
        // under kDblQuoted, so a quoted star does not count.
        if (p.kind == NodeKind::kLit && HasUnescapedMeta(p.value, "*?[")) {
          found = true;
          return false;
        }
      }
    }
    return true;
  });
  return found;
}

namespace {

// Trims what the shell itself takes for blanks between words. A carriage
// return, vertical tab or form feed is part of the word beside it ("\rless"
// is a program of that name, not less), so it stays.
std::string_view trimShellBlanks(std::string_view t) {
  const size_t first = t.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(" \t\n") - first + 1);
}

}  // namespace

// Cuts at the terminator offset when there is one, so "ls &" gives "ls". Offsets that do not fit
// the source give an empty string instead of a bad substr.
std::string SourceForStmt(const File& file, uint32_t stmt) {
  const Node& s = file.At(stmt);
  std::string_view src = file.Source();
  uint32_t end = s.end;
  if (s.aux != kNoPos && s.aux >= s.pos && s.aux <= s.end) end = s.aux;
  if (end < s.pos || end > src.size()) return {};
  return std::string(trimShellBlanks(src.substr(s.pos, end - s.pos)));
}

namespace {
SplitResult splitParsed(const Result<File>& parsed);

// A blank line or a plain command splits without a parse.
std::optional<SplitResult> splitWithoutParse(std::string_view text) {
  SplitResult out;
  if (isBlankText(text)) {
    out.ok = true;
    return out;
  }
  if (IsPlainCommand(text)) {
    out.segments.emplace_back(trimShellBlanks(text));
    out.ok = true;
    return out;
  }
  return std::nullopt;
}
}  // namespace

SplitResult SplitTopLevel(std::string_view text) {
  if (std::optional<SplitResult> quick = splitWithoutParse(text)) return std::move(*quick);
  return splitParsed(ParseBash(text));
}

// For callers that already hold a parse. It must come from the same text, because the shortcut
// reads the text and the rest reads the tree.
SplitResult SplitTopLevel(std::string_view text, const Result<File>& parsed) {
  if (std::optional<SplitResult> quick = splitWithoutParse(text)) return std::move(*quick);
  return splitParsed(parsed);
}

namespace {

// Breaks lists and pipelines into the source text of their simple commands. It is all or nothing:
// one unsupported statement, such as a subshell or a negation, discards the segments gathered so
// far.
SplitResult splitParsed(const Result<File>& parsed) {
  SplitResult out;
  if (!parsed.ok() || HasHereDoc(&*parsed)) return out;
  const File& f = *parsed;
  bool compound = f.Stmts().size() > 1;
  std::vector<std::string> segments;
  // Binary commands nest as deep as the line is long: walk them with a stack.
  std::vector<uint32_t> stack;
  for (uint32_t top : f.Stmts()) {
    stack.assign(1, top);
    while (!stack.empty()) {
      uint32_t sid = stack.back();
      stack.pop_back();
      if (sid == kNoNode) return SplitResult{};
      const Node& s = f.At(sid);
      if ((s.flags & (kStmtNegated | kStmtCoprocess | kStmtDisown)) != 0 || s.a == kNoNode) return SplitResult{};
      const Node& cmd = f.At(s.a);
      if (cmd.kind == NodeKind::kBinaryCmd) {
        // A "&" or redirection here belongs to the whole pair, and separate segments could not
        // show that.
        if ((s.flags & kStmtBackground) != 0 || !s.list.empty()) return SplitResult{};
        compound = true;
        // The right side is pushed first so that the left is popped first. For "a && b | c" the
        // segments come out as a, b, c.
        stack.push_back(cmd.b);
        stack.push_back(cmd.a);
      } else if (cmd.kind == NodeKind::kCall) {
        std::string src = SourceForStmt(f, sid);
        if (!src.empty()) segments.push_back(std::move(src));
        // The segment text loses its "&", so compound is what records it: "ls &" gives one segment
        // with compound set.
        if ((s.flags & kStmtBackground) != 0) compound = true;
      } else {
        return SplitResult{};
      }
    }
  }
  for (std::string& seg : segments) {
    std::string_view t = trimShellBlanks(seg);
    if (t.empty() || t.front() == '#') continue;
    out.segments.emplace_back(t);
  }
  out.compound = compound;
  out.ok = true;
  return out;
}

}  // namespace

// Needs a valid variable name before the first "=". "A=" passes; "=x", "1A=x" and "A+=x" do not.
bool IsAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = word.substr(0, eq);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Returns a view into the argument, which must outlive it. A word ending in "/" gives an empty
// view.
std::string_view WordBase(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace tw::shellparse
