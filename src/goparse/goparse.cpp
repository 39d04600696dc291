/*
 * Turns Go source text into a File: package name, top-level declarations with byte spans and doc
 * comments, comments and line table. The lexer first scans the whole text and fills in line
 * starts, comments and line directives; the parser then walks the resulting tokens and adds the
 * package name and declarations. Function bodies and bracketed parts of types and values are
 * skipped by matching brackets, not parsed. Both passes write to the same File, and the line table
 * must exist before an error is built or a doc comment looked up. Tokens point into the source,
 * which must outlive the parse.
 */
#include "goparse/goparse.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/error.h"

namespace tw::goparse {
namespace {

// Keywords have no kind of their own: they arrive as kIdent, and isKeyword tells them apart.
// Strings are separate from other literals because an import path has to be one.
enum class Tok { kEOF, kIdent, kLiteral, kString, kOp, kSemi };

// An inserted semicolon has no width, so its `offset` and `end` are equal, and its text is a line
// feed rather than a piece of the source.
struct token {
  Tok kind = Tok::kEOF;
  std::string_view text;
  size_t offset = 0;
  size_t end = 0;
  bool automatic = false;  // an inserted semicolon
};

bool isKeyword(std::string_view s) {
  static const std::set<std::string_view> kKeywords = {
      "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
      "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
      "range", "return", "select", "struct", "switch",   "type",    "var"};
  return kKeywords.count(s) != 0;
}

// Bytes from 0x80 up count as letters, so a UTF-8 identifier stays in one piece without being
// decoded.
bool identStart(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool identPart(unsigned char c) {
  return identStart(c) || (c >= '0' && c <= '9');
}

// Splits the source into tokens and inserts the semicolons that Go leaves to line ends. The parser
// keeps a reference to the lexer for building errors, so the lexer has to outlive it.
class lexer {
 public:
  // The line table is complete before the scan starts, since err and lineDirective look lines up
  // during it. A source of "a", a line feed and "b" gives the starts 0 and 2.
  lexer(std::string_view name, std::string_view src, File& file) : name_(name), src_(src), file_(file) {
    file_.line_starts.push_back(0);
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') file_.line_starts.push_back(i + 1);
    }
  }

  Result<std::vector<token>> run() {
    std::vector<token> out;
    size_t i = 0;
    // A UTF-8 byte order mark is stepped over, but offsets still count its 3 bytes.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    // Tells whether a line end at this point would finish a statement. Each token sets it anew,
    // and inserting a semicolon clears it, so blank lines add no more of them.
    bool semi = false;
    auto emitSemi = [&](size_t at) {
      out.push_back({Tok::kSemi, "\n", at, at, true});
      semi = false;
    };
    while (i < src_.size()) {
      const unsigned char c = static_cast<unsigned char>(src_[i]);
      if (c == '\n') {
        if (semi) emitSemi(i);
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '/' && i + 1 < src_.size() && (src_[i + 1] == '/' || src_[i + 1] == '*')) {
        const size_t start = i;
        if (src_[i + 1] == '/') {
          const size_t nl = src_.find('\n', i);
          i = nl == std::string_view::npos ? src_.size() : nl;
          // The semicolon goes in at the comment's first byte. docOf counts on this: the comment
          // then lies behind the semicolon and on its line, which marks it as trailing.
          if (semi) emitSemi(start);
          lineDirective(start, i, false);
        } else {
          const size_t close = src_.find("*/", i + 2);
          if (close == std::string_view::npos) return err(start, "comment not terminated");
          i = close + 2;
          const bool multiline = src_.substr(start, i - start).find('\n') != std::string_view::npos;
          // A block comment acts as a line end only when it spans lines or closes the file;
          // between two tokens on one line it changes nothing.
          if (semi && (multiline || i >= src_.size())) emitSemi(start);
          lineDirective(start, i, true);
        }
        file_.comments.push_back({start, i});
        continue;
      }
      const size_t start = i;
      if (c == 0) return err(i, "illegal character NUL");
      if (identStart(c)) {
        while (i < src_.size() && identPart(static_cast<unsigned char>(src_[i]))) ++i;
        const std::string_view word = src_.substr(start, i - start);
        out.push_back({Tok::kIdent, word, start, i, false});
        // A line end finishes a statement after a name and after these four keywords. After
        // others, such as "func", it means nothing.
        semi = !isKeyword(word) || word == "break" || word == "continue" || word == "fallthrough" || word == "return";
        continue;
      }
      if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < src_.size() && src_[i + 1] >= '0' && src_[i + 1] <= '9')) {
        i = number(i);
        out.push_back({Tok::kLiteral, src_.substr(start, i - start), start, i, false});
        semi = true;
        continue;
      }
      if (c == '"' || c == '\'') {
        ++i;
        bool closed = false;
        while (i < src_.size()) {
          const char d = src_[i];
          if (d == '\n') break;
          if (d == '\\') {
            // The escaped byte is skipped unread, so an escaped quote does not close the literal.
            // The step can pass the end of the source, which the check after the loop catches.
            i += 2;
            continue;
          }
          ++i;
          if (d == static_cast<char>(c)) {
            closed = true;
            break;
          }
        }
        if (!closed || i > src_.size()) {
          return err(start, c == '"' ? "string literal not terminated" : "rune literal not terminated");
        }
        // A length of 2 means two quotes with nothing between them, which is fine for a string but
        // not for a rune.
        if (c == '\'' && i - start == 2) return err(start, "empty rune literal or unescaped ' in rune literal");
        out.push_back({c == '"' ? Tok::kString : Tok::kLiteral, src_.substr(start, i - start), start, i, false});
        semi = true;
        continue;
      }
      if (c == '`') {
        // A raw string has no escapes and may span lines, so the next backquote ends it.
        const size_t close = src_.find('`', i + 1);
        if (close == std::string_view::npos) return err(start, "raw string literal not terminated");
        i = close + 1;
        out.push_back({Tok::kString, src_.substr(start, i - start), start, i, false});
        semi = true;
        continue;
      }
      // Operators grouped by first byte, built once and kept for the life of the program. A group
      // keeps the order of `ops`, where a longer operator stands before its own prefixes, so the
      // first match is the longest: "<<=" is tried before "<<" and "<". A new operator has to
      // respect that order.
      static const std::vector<std::string_view>* kByFirst = [] {
        static const char* ops[] = {"<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=",
                                    ">=",  ":=",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>",
                                    "&^",  "+",   "-",   "*",   "/",  "%",  "&",  "|",  "^",  "<",  ">",  "=",
                                    "!",   "~",   "(",   ")",   "[",  "]",  "{",  "}",  ",",  ";",  ".",  ":"};
        auto* table = new std::vector<std::string_view>[256];
        for (const char* op : ops) table[static_cast<unsigned char>(op[0])].push_back(op);
        return table;
      }();
      bool matched = false;
      for (const std::string_view o : kByFirst[c]) {
        if (src_.substr(i, o.size()) == o) {
          i += o.size();
          out.push_back({o == ";" ? Tok::kSemi : Tok::kOp, o, start, i, false});
          // A closing bracket, "++" or "--" can end a statement. After other operators, and after
          // a written semicolon, a line end inserts nothing.
          semi = o == ")" || o == "]" || o == "}" || o == "++" || o == "--";
          matched = true;
          break;
        }
      }
      if (!matched) {
        return err(start, Sprintf("illegal character %q", std::string(1, static_cast<char>(c))));
      }
    }
    // A last line without a line feed still gets its semicolon. The end token always closes the
    // list, and cur, next and peek depend on it.
    if (semi) out.push_back({Tok::kSemi, "\n", src_.size(), src_.size(), true});
    out.push_back({Tok::kEOF, "", src_.size(), src_.size(), false});
    return out;
  }

  // Lines and columns count from 1, columns in bytes. The position is the physical one, so line
  // directives do not move it.
  Error err(size_t offset, std::string_view what) const {
    const int line = PhysicalLineOf(file_, offset);
    const size_t col = offset - file_.line_starts[static_cast<size_t>(line - 1)] + 1;
    return Errorf("%s:%d:%d: %s", name_, line, col, what);
  }

  // Counts the line starts at or before the offset. The first start is 0, so the result is at
  // least 1, and a line feed belongs to the line it ends.
  static int PhysicalLineOf(const File& f, size_t offset) {
    auto it = std::upper_bound(f.line_starts.begin(), f.line_starts.end(), offset);
    return static_cast<int>(it - f.line_starts.begin());
  }

 private:
  // Finds where a number ends without checking its digits: letters, digits, '_' and '.' are all
  // taken in, which covers base prefixes and the imaginary suffix. A dot that begins "..." is left
  // for the operator.
  size_t number(size_t i) const {
    const bool hex = src_[i] == '0' && i + 1 < src_.size() && (src_[i + 1] == 'x' || src_[i + 1] == 'X');
    if (hex) i += 2;
    while (i < src_.size()) {
      const char d = src_[i];
      if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '_' ||
          (d == '.' && src_.substr(i, 3) != "...")) {
        // A sign belongs to the number only right after the exponent letter. 1e+5 is one token,
        // while 0xe+1 is three, because the exponent letter of a hex number is p.
        const bool exp = hex ? (d == 'p' || d == 'P') : (d == 'e' || d == 'E');
        ++i;
        if (exp && i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
        continue;
      }
      break;
    }
    return i;
  }

  // Records a line directive, a comment that ends in ":line" or ":line:column". The line form
  // renumbers the line after it, the block form the line on which the comment ends. The file name
  // is ignored, and text that does not fit is left as an ordinary comment.
  void lineDirective(size_t start, size_t end, bool block) {
    std::string_view text = src_.substr(start, end - start);
    if (block) {
      if (text.substr(0, 7) != "/*line ") return;
      // Cuts the 7 bytes of the opening part and the 2 closing ones; the shortest text that passes
      // the test above has just these 9.
      text = text.substr(7, text.size() - 9);
    } else {
      if (text.substr(0, 7) != "//line ") return;
      const int line = PhysicalLineOf(file_, start);
      // The line form counts only when it starts in the first column.
      if (file_.line_starts[static_cast<size_t>(line - 1)] != start) return;
      text = text.substr(7);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return;
    // Gives 0 for whatever is not a decimal number from 1 to 2^30, so 0 can stand for "no number".
    auto num = [](std::string_view s) -> int {
      if (s.empty() || s.size() > 10) return 0;
      long v = 0;
      for (char ch : s) {
        if (ch < '0' || ch > '9') return 0;
        v = v * 10 + (ch - '0');
      }
      return v > 0 && v <= (1L << 30) ? static_cast<int>(v) : 0;
    };
    int n = num(text.substr(colon + 1));
    if (n == 0) return;
    const size_t colon2 = text.substr(0, colon).rfind(':');
    if (colon2 != std::string_view::npos) {
      // With two numbers the first is the line: "a.go:10:5" gives 10. In "c:x.go:10" the part
      // between the colons is no number, so the last one, 10, stays the line.
      if (const int m = num(text.substr(colon2 + 1, colon - colon2 - 1)); m != 0) n = m;
    }
    const int here = PhysicalLineOf(file_, block ? end : start);
    file_.directives.push_back({block ? here : here + 1, n});
  }

  std::string_view name_;
  std::string_view src_;
  File& file_;
};

// Recursive descent over the token list with `pos_` as the cursor. A parsing method starts on its
// first token and leaves the cursor behind its last one; the first error ends the parse and is
// handed up.
class parser {
 public:
  parser(std::string_view name, std::string_view src, File& file, std::vector<token> toks, const lexer& lx)
      : name_(name), src_(src), file_(file), toks_(std::move(toks)), lx_(lx) {}

  Error run() {
    if (!isWord("package")) return expected("package");
    next();
    if (cur().kind != Tok::kIdent || isKeyword(cur().text)) return expected("IDENT");
    file_.package = std::string(cur().text);
    next();
    TW_TRY(semicolon());
    // Imports have a loop of their own, so that a later one can be reported as out of order.
    while (isWord("import")) {
      Decl d;
      TW_TRY(genDecl(d.gen, GenKind::kImport));
      file_.decls.push_back(std::move(d));
    }
    while (cur().kind != Tok::kEOF) {
      Decl d;
      if (isWord("func")) {
        d.is_func = true;
        TW_TRY(funcDecl(d.func));
      } else if (isWord("type")) {
        TW_TRY(genDecl(d.gen, GenKind::kType));
      } else if (isWord("const")) {
        TW_TRY(genDecl(d.gen, GenKind::kConst));
      } else if (isWord("var")) {
        TW_TRY(genDecl(d.gen, GenKind::kVar));
      } else if (isWord("import")) {
        return errAt(cur().offset, "imports must appear before other declarations");
      } else {
        return errAt(cur().offset, "non-declaration statement outside function body");
      }
      file_.decls.push_back(std::move(d));
    }
    return {};
  }

 private:
  const token& cur() const { return toks_[pos_]; }
  // Looking past the list yields the end token, just as next() stops on it, so no caller has to
  // check the length.
  const token& peek(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool isWord(std::string_view w) const { return cur().kind == Tok::kIdent && cur().text == w; }
  bool isOp(std::string_view o) const { return cur().kind == Tok::kOp && cur().text == o; }
  bool isName() const { return cur().kind == Tok::kIdent && !isKeyword(cur().text); }

  std::string describe(const token& t) const {
    switch (t.kind) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kSemi:
        // An inserted semicolon is reported as a newline, because the source holds no ';' at that
        // place.
        return t.automatic ? "newline" : "';'";
      default:
        return "'" + std::string(t.text) + "'";
    }
  }
  Error errAt(size_t offset, std::string_view what) const { return lx_.err(offset, what); }
  Error expected(std::string_view what) const {
    return errAt(cur().offset, Sprintf("expected '%s', found %s", what, describe(cur())));
  }

  Error semicolon() {
    if (cur().kind == Tok::kSemi) {
      next();
      return {};
    }
    // The end of the file is as good as a semicolon, and the cursor stays on it.
    if (cur().kind == Tok::kEOF) return {};
    return errAt(cur().offset, Sprintf("expected ';', found %s", describe(cur())));
  }

  // At an opening bracket: consumes through its match. Returns the end
  // offset of the closing bracket.
  Result<size_t> balanced() {
    // The closing brackets still owed, innermost last. For "([)" it holds ')' and ']' when the ')'
    // arrives, so the error says that ']' was expected.
    std::vector<char> stack;
    for (;;) {
      const token& t = cur();
      if (t.kind == Tok::kEOF) {
        return errAt(t.offset, Sprintf("expected '%s', found EOF", std::string(1, stack.empty() ? ')' : stack.back())));
      }
      // Brackets inside strings and runes do not count, since those tokens are of another kind.
      if (t.kind == Tok::kOp && t.text.size() == 1) {
        const char c = t.text[0];
        if (c == '(' || c == '[' || c == '{') {
          stack.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if (c == ')' || c == ']' || c == '}') {
          if (stack.empty() || stack.back() != c) {
            return errAt(t.offset, Sprintf("expected '%s', found '%s'",
                                           std::string(1, stack.empty() ? ')' : stack.back()), std::string(1, c)));
          }
          stack.pop_back();
          if (stack.empty()) {
            const size_t end = t.end;
            next();
            return end;
          }
        }
      }
      next();
    }
  }

  // Consumes the tokens of a value or type declaration up to its ";" (or the ")" that
  // closes the group) at bracket depth 0; returns the end of the last one,
  // or `none` when there was no token.
  Result<size_t> restOfSpec(bool in_group, size_t none) {
    size_t end = none;
    bool dangling = false;  // the last token is an operator
    for (;;) {
      const token& t = cur();
      // A ')' ends the declaration only inside a group; elsewhere it reaches the "unexpected"
      // error below.
      const bool closes =
          t.kind == Tok::kSemi || t.kind == Tok::kEOF || (t.kind == Tok::kOp && t.text == ")" && in_group);
      if (closes) {
        // No type or expression ends in an operator ("var s *;", "x = 1 +").
        if (dangling) return errAt(t.offset, Sprintf("expected operand, found %s", describe(t)));
        return end;
      }
      if (t.kind == Tok::kOp && (t.text == "(" || t.text == "[" || t.text == "{")) {
        // Taking the whole bracket at once keeps the semicolons inside it, as between struct
        // fields, from ending the declaration.
        TW_ASSIGN_OR_RETURN(end, balanced());
        dangling = false;
        continue;
      }
      if (t.kind == Tok::kOp && (t.text == ")" || t.text == "]" || t.text == "}")) {
        return errAt(t.offset, Sprintf("unexpected %s", describe(t)));
      }
      dangling = t.kind == Tok::kOp;
      end = t.end;
      next();
    }
  }

  // The doc comment of the token at `index`: the last comment group before
  // it that ends on the line directly above, not counting comments that
  // trail the previous token's line.
  std::optional<CommentGroup> docOf(size_t index) const {
    const token& t = toks_[index];
    size_t prev_end = 0;
    int prev_line = 0;
    if (index > 0) {
      prev_end = toks_[index - 1].end;
      prev_line = lexer::PhysicalLineOf(file_, toks_[index - 1].offset);
    }
    const auto& cs = file_.comments;
    // The comments are in source order, so they can be searched by start. One that starts exactly
    // at an inserted semicolon is still found, which the check for trailing comments needs.
    auto it = std::lower_bound(cs.begin(), cs.end(), prev_end, [](const Span& s, size_t v) { return s.begin < v; });
    std::vector<Span> between;
    for (; it != cs.end() && it->end <= t.offset; ++it) between.push_back(*it);
    size_t k = 0;
    // Drops the comment behind the previous token and those that start on the line where it ends.
    // Without this, a note behind one struct-like entry would become the doc of the entry on the
    // next line.
    if (index > 0 && !between.empty() && lexer::PhysicalLineOf(file_, between[0].begin) == prev_line) {
      int endline = lexer::PhysicalLineOf(file_, between[0].end);
      k = 1;
      while (k < between.size() && lexer::PhysicalLineOf(file_, between[k].begin) <= endline) {
        endline = lexer::PhysicalLineOf(file_, between[k].end);
        ++k;
      }
    }
    std::optional<CommentGroup> last;
    int last_end = -1;
    while (k < between.size()) {
      CommentGroup g;
      g.comments.push_back(between[k]);
      int endline = lexer::PhysicalLineOf(file_, between[k].end);
      ++k;
      // A group goes on while the next comment starts on the line where the last one ended or the
      // one after; a blank line begins a new group.
      while (k < between.size() && lexer::PhysicalLineOf(file_, between[k].begin) <= endline + 1) {
        g.comments.push_back(between[k]);
        endline = lexer::PhysicalLineOf(file_, between[k].end);
        ++k;
      }
      last = std::move(g);
      last_end = endline;
    }
    if (last && last_end + 1 == lexer::PhysicalLineOf(file_, t.offset)) return last;
    return std::nullopt;
  }

  // Keeps the receiver, the name and whether there is a body; type parameters, parameters and
  // result only move the end of the span. The doc is looked up before next(), because docOf needs
  // the index of the "func" token.
  Error funcDecl(FuncDecl& f) {
    f.doc = docOf(pos_);
    f.keyword = cur().offset;
    next();
    if (isOp("(")) {
      // Receiver: the first field's tokens at depth 1.
      const size_t open = pos_;
      std::vector<token> first;
      bool any = false;
      {
        // This look ahead leaves the cursor alone. balanced() afterwards consumes the same tokens
        // and reports bad nesting.
        int depth = 0;
        size_t i = open;
        bool first_done = false;
        for (;; ++i) {
          const token& t = toks_[i];
          if (t.kind == Tok::kEOF) break;
          if (t.kind == Tok::kOp && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
          if (t.kind == Tok::kOp && (t.text == ")" || t.text == "]" || t.text == "}")) {
            if (--depth == 0) break;
          }
          if (i == open) continue;
          // Only a comma at depth 1 ends the first field; in "(m Map[K, V])" the comma is at depth
          // 2 and stays part of the type.
          if (depth == 1 && t.kind == Tok::kOp && t.text == ",") first_done = true;
          if (!first_done && !(t.kind == Tok::kSemi && t.automatic)) first.push_back(t);
          any = true;
        }
      }
      TW_TRY(balanced().error());
      // Empty parentheses leave the function without a receiver.
      if (any) {
        f.has_receiver = true;
        f.receiver = receiverOf(first);
      }
    }
    if (!isName()) return expected("IDENT");
    f.name = {std::string(cur().text), cur().offset};
    size_t end = cur().end;
    next();
    if (isOp("[")) {
      TW_ASSIGN_OR_RETURN(end, balanced());
    }
    if (!isOp("(")) return expected("(");
    TW_ASSIGN_OR_RETURN(end, balanced());
    // The result, up to the body or the end of the declaration.
    bool dangling = false;  // the last token is an operator ("func f() *")
    for (;;) {
      const token& t = cur();
      if (t.kind == Tok::kSemi || t.kind == Tok::kEOF) {
        if (dangling) return errAt(t.offset, Sprintf("expected type, found %s", describe(t)));
        break;
      }
      // The braces of such a result type are consumed together with the keyword. Otherwise "func
      // f() struct{} { }" would take the first pair for the body.
      if (t.kind == Tok::kIdent && (t.text == "struct" || t.text == "interface")) {
        next();
        if (!isOp("{")) return expected("{");
        TW_ASSIGN_OR_RETURN(end, balanced());
        dangling = false;
        continue;
      }
      if (t.kind == Tok::kOp && t.text == "{") {
        if (dangling) return errAt(t.offset, "expected type, found '{'");
        TW_ASSIGN_OR_RETURN(end, balanced());
        f.has_body = true;
        break;
      }
      if (t.kind == Tok::kOp && (t.text == "(" || t.text == "[")) {
        TW_ASSIGN_OR_RETURN(end, balanced());
        dangling = false;
        continue;
      }
      if (t.kind == Tok::kOp && (t.text == ")" || t.text == "]" || t.text == "}")) {
        return errAt(t.offset, Sprintf("unexpected %s", describe(t)));
      }
      dangling = t.kind == Tok::kOp;
      end = t.end;
      next();
    }
    // The span ends with the last token of the function and leaves out the semicolon.
    f.end = end;
    return semicolon();
  }

  // Works on its own copy of the tokens. "s *T" gives a pointer and the name T, "p.T" the package
  // p and the name T. For a generic or parenthesized type the flag is set and the name stays
  // empty.
  static Receiver receiverOf(std::vector<token> toks) {
    Receiver r;
    // Drop a parameter name: "s T", "s *T", but not "p.T" or "T[X]".
    if (toks.size() >= 2 && toks[0].kind == Tok::kIdent &&
        !(toks[1].kind == Tok::kOp && (toks[1].text == "." || toks[1].text == "["))) {
      toks.erase(toks.begin());
    }
    size_t i = 0;
    if (i < toks.size() && toks[i].kind == Tok::kOp && toks[i].text == "(") {
      r.parens = true;
      return r;
    }
    if (i < toks.size() && toks[i].kind == Tok::kOp && toks[i].text == "*") {
      r.pointer = true;
      ++i;
    }
    std::vector<std::string_view> parts;
    for (; i < toks.size(); ++i) {
      if (toks[i].kind == Tok::kOp && toks[i].text == "[") {
        r.generic = true;
        return r;
      }
      if (toks[i].kind == Tok::kOp && toks[i].text == "(") {
        r.parens = true;
        return r;
      }
      parts.push_back(toks[i].text);
    }
    if (parts.size() == 1 && toks.back().kind == Tok::kIdent) {
      r.name = std::string(parts[0]);
    } else if (parts.size() == 3 && parts[1] == ".") {
      r.package = std::string(parts[0]);
      r.name = std::string(parts[2]);
    }
    return r;
  }

  // Looks at the tokens behind the '[' without moving the cursor: "[T any]" and "[K, V any]" hold
  // type parameters, "[N]int" is an array.
  bool typeParamsAhead() const {
    // "[" Name Constraint ... versus an array length.
    const token& a = peek(1);
    const token& b = peek(2);
    if (a.kind != Tok::kIdent || isKeyword(a.text)) return false;
    if (b.kind == Tok::kIdent) return true;
    if (b.kind == Tok::kOp && (b.text == "," || b.text == "[" || b.text == "~" || b.text == "*")) {
      // A star may also multiply inside an array length. "[P *C]" counts as a type parameter,
      // "[N*2]" does not, because a number follows the star.
      if (b.text != "*") return true;
      const token& c = peek(3);
      return c.kind == Tok::kIdent && (peek(4).text == "]" || peek(4).text == ",");
    }
    return false;
  }

  Error typeSpec(TypeSpec& s, bool in_group) {
    // Outside a group the comment stands above the keyword, and genDecl has already stored it with
    // the declaration.
    if (in_group) s.doc = docOf(pos_);
    if (!isName()) return expected("IDENT");
    s.name = {std::string(cur().text), cur().offset};
    next();
    size_t end = 0;
    // The type parameters are consumed first, so that the word after them, such as "struct", can
    // decide the kind.
    if (isOp("[") && typeParamsAhead()) {
      TW_ASSIGN_OR_RETURN(end, balanced());
    }
    if (isOp("=")) next();
    // At least one token of the type must be there, so restOfSpec never falls back to `end`, which
    // may still be 0.
    if (cur().kind == Tok::kSemi || cur().kind == Tok::kEOF || (in_group && isOp(")"))) return expected("type");
    if (isWord("struct")) s.kind = TypeKind::kStruct;
    if (isWord("interface")) s.kind = TypeKind::kInterface;
    TW_ASSIGN_OR_RETURN(s.end, restOfSpec(in_group, end));
    return {};
  }

  Error valueSpec(ValueSpec& s, bool in_group, GenKind kind) {
    if (in_group) s.doc = docOf(pos_);
    for (;;) {
      if (!isName()) return expected("IDENT");
      s.names.push_back({std::string(cur().text), cur().offset});
      s.end = cur().end;
      next();
      if (!isOp(",")) break;
      next();
    }
    // A constant may be a bare name, as in an iota list where the value above is repeated; a
    // variable needs a type or a value.
    if (kind == GenKind::kVar && (cur().kind == Tok::kSemi || cur().kind == Tok::kEOF || (in_group && isOp(")")))) {
      return expected("type");
    }
    // When nothing follows the names, the span ends with the last name.
    TW_ASSIGN_OR_RETURN(s.end, restOfSpec(in_group, s.end));
    return {};
  }

  // Checks the form and steps over it without storing the name or the path. A "_" needs no case of
  // its own, as it is read as a name.
  Error importSpec(bool) {
    if (isOp(".") || isName()) next();
    if (cur().kind != Tok::kString)
      return errAt(cur().offset, Sprintf("missing import path; found %s", describe(cur())));
    next();
    return {};
  }

  Error valueOrTypeSpec(GenDecl& g, bool in_group) {
    switch (g.kind) {
      case GenKind::kImport:
        return importSpec(in_group);
      case GenKind::kType: {
        TypeSpec s;
        TW_TRY(typeSpec(s, in_group));
        g.end = s.end;
        g.types.push_back(std::move(s));
        return {};
      }
      default: {
        ValueSpec s;
        TW_TRY(valueSpec(s, in_group, g.kind));
        g.end = s.end;
        g.values.push_back(std::move(s));
        return {};
      }
    }
  }

  Error genDecl(GenDecl& g, GenKind kind) {
    g.kind = kind;
    g.doc = docOf(pos_);
    g.keyword = cur().offset;
    g.end = cur().end;
    next();
    if (isOp("(")) {
      g.parens = true;
      next();
      while (!isOp(")")) {
        if (cur().kind == Tok::kEOF) return expected(")");
        TW_TRY(valueOrTypeSpec(g, true));
        // The last entry may stand directly before the ')' without a semicolon.
        if (isOp(")")) break;
        if (cur().kind != Tok::kSemi) return errAt(cur().offset, Sprintf("expected ';', found %s", describe(cur())));
        next();
      }
      // The closing parenthesis replaces the end of the last entry as the end of the declaration.
      g.end = cur().end;
      next();
    } else {
      TW_TRY(valueOrTypeSpec(g, false));
    }
    return semicolon();
  }

  std::string_view name_;
  std::string_view src_;
  File& file_;
  std::vector<token> toks_;
  size_t pos_ = 0;
  const lexer& lx_;
};

}  // namespace

int File::PhysicalLine(size_t offset) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<int>(it - line_starts.begin());
}

int File::Line(size_t offset) const {
  const int phys = PhysicalLine(offset);
  const lineDirective* best = nullptr;
  for (const lineDirective& d : directives) {
    if (d.physical <= phys) best = &d;
  }
  if (best == nullptr) return phys;
  return best->line + (phys - best->physical);
}

// The lexer finishes before the parser starts, so a bad token near the end is reported ahead of a
// syntax error further up. On failure no partly filled file is returned.
Result<File> ParseFile(std::string_view filename, std::string_view src) {
  File file;
  lexer lx(filename, src, file);
  TW_ASSIGN_OR_RETURN(std::vector<token> toks, lx.run());
  parser p(filename, src, file, std::move(toks), lx);
  TW_TRY(p.run());
  return file;
}

// Names the first broken property of a parse, or returns "" when they hold. Source that does not
// parse also gives "", since there is nothing to compare.
std::string CheckProperties(std::string_view src) {
  Result<File> f = ParseFile("fuzz.go", src);
  if (!f.ok()) return "";
  auto inRange = [&](size_t a, size_t b) { return a <= b && b <= src.size(); };
  for (const Decl& d : f->decls) {
    if (d.is_func) {
      const FuncDecl& fn = d.func;
      if (!inRange(fn.keyword, fn.end)) return "function span out of range";
      // The name is a copy, so it is compared with the source text at the offset stored beside it.
      if (src.substr(fn.name.offset, fn.name.name.size()) != fn.name.name) return "function name not at its offset";
      if (fn.doc && fn.doc->begin() >= fn.keyword) return "doc comment after its function";
    } else {
      for (const TypeSpec& t : d.gen.types) {
        if (!inRange(t.name.offset, t.end)) return "type span out of range";
        if (src.substr(t.name.offset, t.name.name.size()) != t.name.name) return "type name not at its offset";
      }
      for (const ValueSpec& v : d.gen.values) {
        for (const Ident& n : v.names) {
          if (!inRange(n.offset, v.end)) return "value span out of range";
          if (src.substr(n.offset, n.name.size()) != n.name) return "value name not at its offset";
        }
      }
    }
  }
  for (const Span& c : f->comments) {
    if (!inRange(c.begin, c.end)) return "comment out of range";
  }
  if (f->Line(src.size()) < 1) return "line numbers below one";
  // The longer copy lives until the end of this full expression, which covers the whole parse that
  // points into it.
  if (!ParseFile("fuzz.go", std::string(src) + "\n").ok()) return "a trailing line feed broke the parse";
  return "";
}

}  // namespace tw::goparse
