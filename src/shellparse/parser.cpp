/*
 * Parses Bash source into a tree of nodes held in a File, using recursive descent directly over
 * the bytes with no separate token pass. ParseBash copies the text into the File, runs the Parser
 * and turns a ParseFailure into an Error with line and column. Statement methods descend from
 * stmtList to commandStmt; words go through partsUntil, which re-enters stmtList for command
 * substitutions. The methods share one cursor, pos_, bounded by limit_, and a queue of
 * here-documents whose bodies are read when the next newline is consumed. Walk visits the finished
 * tree.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"
#include "shellparse/syntax.h"

namespace tw::shellparse {

using namespace std::string_view_literals;

// The text sits behind a pointer, so moving a File leaves the characters where they are, even a
// short text that std::string keeps inside its own object. Views cut by Text or by the parser's
// slice therefore survive the move. src_ starts as an empty string rather than null because Text
// and the parser dereference it directly.
File::File() : src_(std::make_unique<std::string>()) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

// Returns the source bytes [pos, end) as a view into src_, so the view lives only as long as that
// text. A reversed range, or one that runs past the text, gives an empty view instead of letting
// substr throw. The id must belong to this File.
std::string_view File::Text(uint32_t id) const {
  const Node& n = nodes_[id];
  if (n.pos > n.end || n.end > src_->size()) return {};
  return std::string_view(*src_).substr(n.pos, n.end - n.pos);
}

namespace {

// Thrown inside the parser only; ParseBash turns it into an Error.
struct ParseFailure {
  // Byte offset that ParseBash converts to line and column. For an unclosed single quote,
  // backquote or "$(" it is the opening byte, which helps more than the end of the input where the
  // problem was noticed.
  uint32_t pos;
  std::string message;
};

// These byte tests take an int so that the -1 which peek() returns at the end of input can be
// passed straight in. It matches none of them except isMeta.
bool isBlank(int c) {
  return c == ' ' || c == '\t';
}
bool isNameStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(int c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(int c) {
  return c >= '0' && c <= '9';
}
// Bytes that end an unquoted word.
bool isMeta(int c) {
  // The c < 0 test makes the end of input count as the end of a word, so callers can pass peek()
  // without testing eof() first. Quotes, "$" and backslash are absent because they continue a
  // word: a"b"$c is one word with three parts.
  return c < 0 || c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

// One scanner, partsUntil, serves all of these contexts. The mode decides where a run ends
// (partsEnd) and which bytes interrupt literal text (litStop), so a new mode needs a case in both
// switches.
enum class Mode {
  kWord,     // an ordinary word: ends at a metacharacter
  kDquote,   // inside "…": ends at the closing quote
  kHeredoc,  // a here-document body: ends at the limit
  kParam,    // inside ${…}: ends at the matching }
  kArith,    // inside $((…)) or ((…)): ends at the matching ))
  kBracket,  // inside $[…]: ends at the matching ]
  kIndex,    // inside name[…]: ends at the matching ]
  kPattern,  // inside an extended glob: ends at the matching )
  kRegex,    // the right side of =~: ends at a blank outside parentheses
};

}  // namespace

class Parser {
 public:
  // limit_ is the end of the readable range and starts as the whole text. readHeredocBodies lowers
  // it for a while, so scanning code has to compare with limit_ and not with src_.size().
  explicit Parser(File& f) : f_(f), src_(*f.src_), limit_(static_cast<uint32_t>(src_.size())) {}

  void ParseFile() {
    f_.stmts_ = stmtList(Stop{});
    if (pos_ < limit_) fail(pos_, unexpected());
    // A here-document whose introducing line is the last one, as in "cat <<E" with no newline
    // after it, is still queued at this point. Its redirection then gets an empty body.
    finishPendingHeredocs();
  }

 private:
  // Says what ends a stmtList besides the end of input. It is filled by position, so the order of
  // the fields matters to the callers. The list stops in front of the token, and the caller
  // consumes it.
  struct Stop {
    bool paren = false;      // ")"
    bool backquote = false;  // "`"
    bool case_end = false;   // ";;", ";&", ";;&"
    // Reserved words that end the list, three at most as for elif, else and fi. Unused slots are
    // empty views, which atStop has to skip.
    std::array<std::string_view, 3> words{};
  };
  struct PendingHeredoc {
    // Id of the kRedirect node whose c field receives the body.
    uint32_t redirect;
    // The delimiter after quote removal; a line must equal it in full to end the body.
    std::string delimiter;
    bool dash;
    // Set when part of the delimiter was quoted or escaped. The body is then one literal, with no
    // expansions looked for.
    bool quoted;
  };
  // Bounds recursion so that deeply nested input ends in an error instead of exhausting the call
  // stack. Every recursive cycle of the parser passes through commandStmt or partsUntil, and both
  // hold a guard. New recursion that avoids those two needs a guard of its own.
  struct DepthGuard {
    Parser* p;
    DepthGuard(Parser* parser, uint32_t at) : p(parser) {
      if (++p->depth_ > kMaxNesting) p->fail(at, "nesting too deep");
    }
    ~DepthGuard() { --p->depth_; }
  };

  File& f_;
  const std::string& src_;
  uint32_t pos_ = 0;
  uint32_t limit_;
  int depth_ = 0;
  // Nonzero while the cursor is inside backquotes, where an unescaped backquote ends words and
  // statement lists. cmdSubst resets it to 0 for its own body and restores it afterwards.
  int backquote_ = 0;
  // Here-documents seen on the current line, in source order. Their bodies follow the next newline
  // in the same order.
  std::vector<PendingHeredoc> heredocs_;

  // Unwinds the whole parse. State such as limit_ or backquote_ need not be restored on the way
  // out, because ParseBash returns an Error and drops both the parser and the partly built File.
  [[noreturn]] void fail(uint32_t at, std::string msg) { throw ParseFailure{at, std::move(msg)}; }

  int peek(uint32_t k = 0) const {
    uint32_t p = pos_ + k;
    // The cast keeps bytes of 0x80 and above positive. As a signed char, 0xFF would equal the -1
    // that marks the end of input and cut UTF-8 or binary text short.
    return p < limit_ ? static_cast<unsigned char>(src_[p]) : -1;
  }
  // Tests for s at the cursor without moving it. s must not be empty, since its first byte is
  // compared before memcmp is called.
  bool at(std::string_view s) const {
    if (pos_ + s.size() > limit_ || src_[pos_] != s[0]) return false;
    return std::memcmp(src_.data() + pos_, s.data(), s.size()) == 0;
  }
  bool eof() const { return pos_ >= limit_; }

  std::string unexpected() const {
    if (eof()) return "unexpected end of input";
    int c = peek();
    if (c == '\n') return "unexpected newline";
    std::string tok(1, static_cast<char>(c));
    // Longer operators stand before their own prefixes, so ";;&" is reported whole and not as
    // ";;". A byte that starts none of them is reported alone.
    for (std::string_view op : {";;&"sv, ";;"sv, ";&"sv, "&&"sv, "||"sv, "|&"sv, ">>"sv, "<<"sv}) {
      if (at(op)) {
        tok = std::string(op);
        break;
      }
    }
    return "unexpected token \"" + tok + "\"";
  }

  // Adds a node that covers zero bytes at pos; the caller extends end once the construct has been
  // read. Nodes are passed around as ids, and N(id) is looked up again after each step that may
  // add nodes, so no Node reference has to outlive growth of the pool.
  uint32_t newNode(NodeKind kind, uint32_t pos) {
    uint32_t id = f_.nodes_.Add();
    Node& n = f_.nodes_[id];
    n.kind = kind;
    n.pos = pos;
    n.end = pos;
    return id;
  }
  Node& N(uint32_t id) { return f_.nodes_[id]; }
  // Child ids are gathered in a local vector and stored in one go when the construct is complete.
  // Nested constructs store their own lists in between, so appending child by child would mix them
  // up.
  void setList(uint32_t id, const std::vector<uint32_t>& ids) { N(id).list = f_.AddList(ids); }
  void setList2(uint32_t id, const std::vector<uint32_t>& ids) { N(id).list2 = f_.AddList(ids); }
  std::string_view slice(uint32_t from, uint32_t to) const { return std::string_view(src_).substr(from, to - from); }

  // Blanks and backslash-newline continuations.
  void skipBlanks() {
    // Stops in front of a newline, because a newline may end a statement and may have
    // here-document bodies behind it. Only a newline escaped by a backslash is passed over.
    for (;;) {
      int c = peek();
      if (isBlank(c)) {
        ++pos_;
      } else if (c == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }
  // Call this only where a token may start: in "a#b" the "#" belongs to the word, which word() has
  // consumed by then. The newline is left in place for consumeNewline.
  void skipComment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n') ++pos_;
  }
  // Consumes one newline and then the bodies of pending here-documents.
  void consumeNewline() {
    // Newlines between tokens have to pass through here. Stepping over one with a plain ++pos_
    // would leave queued bodies unread, and their lines would be parsed as commands. Newlines
    // inside quotes are taken by the word code and do not trigger the reading.
    ++pos_;
    if (!heredocs_.empty()) readHeredocBodies();
  }
  // Skips whatever may stand between tokens where a line break has no meaning, such as after "&&"
  // or before "then". Here-document bodies met on the way are read and attached as well.
  void skipSpace() {
    for (;;) {
      skipBlanks();
      skipComment();
      if (peek() == '\n') {
        consumeNewline();
        continue;
      }
      return;
    }
  }

  // The reserved word at the cursor, when the next bytes form one bare word.
  std::string_view bareWord() const {
    uint32_t p = pos_;
    while (p < limit_) {
      int c = static_cast<unsigned char>(src_[p]);
      // Quoting bytes stop the scan, so a quoted or partly quoted keyword such as i"f" is not
      // taken for a reserved word: the scan yields "i", and atKeyword then rejects it because a
      // quote is no delimiter.
      if (isMeta(c) || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') break;
      ++p;
    }
    return slice(pos_, p);
  }
  // Requires a delimiter after the word, so "done" matches in "done;" but not in "done2". "{", "!"
  // and "[[" need a blank or newline, or the end of input, which keeps "{a,b}" and "!x" ordinary
  // words.
  bool atKeyword(std::string_view kw) const {
    if (!at(kw)) return false;
    uint32_t p = pos_ + static_cast<uint32_t>(kw.size());
    if (p >= limit_) return true;
    int c = static_cast<unsigned char>(src_[p]);
    if (kw == "{" || kw == "!" || kw == "[[") return isBlank(c) || c == '\n';
    return isMeta(c) || (backquote_ > 0 && c == '`');
  }
  // The reserved word at the cursor when the bare word there is followed by a
  // delimiter ("{", "!" and "[[" need a blank); empty otherwise. Callers
  // compare the result with the keywords that may stand where they are.
  std::string_view keywordAt() const {
    std::string_view w = bareWord();
    // The longest words that callers compare with, "function" and "readonly", have 8 bytes.
    // Anything longer can be dismissed at once.
    if (w.empty() || w.size() > 8) return {};
    return atKeyword(w) ? w : std::string_view();
  }

  // Skips blanks, comments and newlines, then consumes kw or fails. what names the construct for
  // the message, as in: if: expected "then".
  void expectKeyword(std::string_view kw, std::string_view what) {
    skipSpace();
    if (!atKeyword(kw)) fail(pos_, std::string(what) + ": expected \"" + std::string(kw) + "\"");
    pos_ += static_cast<uint32_t>(kw.size());
  }

  bool atStop(const Stop& stop) const {
    if (eof()) return true;
    int c = peek();
    if (stop.paren && c == ')') return true;
    // An enclosing backquote ends the list whatever the caller asked for, which is why
    // backquoted() can pass a plain Stop{}.
    if (backquote_ > 0 && c == '`') return true;
    // ";;&" needs no test of its own, since it begins with ";;".
    if (stop.case_end && (at(";;") || at(";&"))) return true;
    for (std::string_view w : stop.words) {
      if (!w.empty() && atKeyword(w)) return true;
    }
    return false;
  }

  // Reads statements until stop or the end of input and leaves the cursor in front of the stop
  // token. The result is empty when the stop comes first. Each round makes progress, because
  // commandStmt throws when it finds neither a command nor a redirection. Reaching the end of
  // input is no error here, so callers that need a closing token test for it afterwards.
  std::vector<uint32_t> stmtList(const Stop& stop) {
    std::vector<uint32_t> out;
    for (;;) {
      skipSpace();
      if (atStop(stop)) break;
      uint32_t s = andOr();
      out.push_back(s);
      skipBlanks();
      skipComment();
      // A double ";;" or ";&" is not a separator. It is left for atStop, which accepts it inside a
      // case item; elsewhere the list fails with that token in the message.
      if (peek() == ';' && !at(";;") && !at(";&")) {
        // aux keeps the position of the ";" or "&" that ended the statement; the statement's own
        // end does not include it.
        N(s).aux = pos_;
        ++pos_;
      } else if (peek() == '&' && !at("&&") && !at("&>")) {
        N(s).aux = pos_;
        N(s).flags |= kStmtBackground;
        ++pos_;
      } else if (peek() == '\n') {
        consumeNewline();
      } else if (!atStop(stop)) {
        fail(pos_, unexpected());
      }
    }
    return out;
  }

  // Wraps the binary command in a statement of its own, so that both operands and the result are
  // kStmt nodes and the result can become the left operand of the next operator. aux records where
  // the operator stands.
  uint32_t binaryStmt(uint32_t left, BinOp op, uint32_t op_pos, uint32_t right) {
    uint32_t cmd = newNode(NodeKind::kBinaryCmd, N(left).pos);
    N(cmd).op = static_cast<uint8_t>(op);
    N(cmd).a = left;
    N(cmd).b = right;
    N(cmd).aux = op_pos;
    N(cmd).end = N(right).end;
    uint32_t s = newNode(NodeKind::kStmt, N(left).pos);
    N(s).a = cmd;
    N(s).end = N(right).end;
    return s;
  }

  // "&&" and "||" have equal precedence and group to the left: a && b || c becomes (a && b) || c.
  // The loop builds this without recursion, so a long chain does not use up the nesting limit,
  // although the tree it makes is deep on the left.
  uint32_t andOr() {
    uint32_t left = pipeline();
    for (;;) {
      skipBlanks();
      BinOp op;
      if (at("&&")) {
        op = BinOp::kAnd;
      } else if (at("||")) {
        op = BinOp::kOr;
      } else {
        return left;
      }
      uint32_t op_pos = pos_;
      pos_ += 2;
      skipSpace();
      uint32_t right = pipeline();
      left = binaryStmt(left, op, op_pos, right);
    }
  }

  uint32_t pipeline() {
    uint32_t start = pos_;
    bool negated = false;
    // Each "!" flips the flag, so two of them cancel out and leave the statement unmarked.
    while (atKeyword("!")) {
      negated = !negated;
      ++pos_;
      skipBlanks();
    }
    uint32_t left = commandStmt();
    for (;;) {
      skipBlanks();
      // "||" also starts with "|" and is left for andOr, which binds less tightly.
      if (peek() != '|' || at("||")) break;
      BinOp op = at("|&") ? BinOp::kPipeAll : BinOp::kPipe;
      uint32_t op_pos = pos_;
      pos_ += op == BinOp::kPipeAll ? 2 : 1;
      skipSpace();
      uint32_t right = commandStmt();
      left = binaryStmt(left, op, op_pos, right);
    }
    // The flag goes on the statement for the whole pipeline, so "! a | b" negates the result of a
    // | b and not of a alone. pos moves back to cover the "!".
    if (negated) {
      N(left).flags |= kStmtNegated;
      N(left).pos = start;
    }
    return left;
  }

  // Redirections may stand before or after the command, so the end is the furthest of them all. In
  // "ls >f" the command ends at 2 and the redirection at 5, so the statement ends at 5; in ">f ls"
  // the command supplies the end.
  void finishStmt(uint32_t s, const std::vector<uint32_t>& redirs) {
    uint32_t end = N(s).end;
    if (N(s).a != kNoNode) end = std::max(end, N(N(s).a).end);
    for (uint32_t r : redirs) end = std::max(end, N(r).end);
    N(s).end = end;
    setList(s, redirs);
  }

  // Looks ahead over an optional descriptor number without moving the cursor. The digits must
  // touch the operator: "2>f" is a redirection of 2, while in "2 >f" the 2 is a word. "&>" takes
  // no number, hence the p == pos_ test.
  bool atRedirect() const {
    uint32_t p = pos_;
    while (p < limit_ && isDigit(static_cast<unsigned char>(src_[p]))) ++p;
    if (p >= limit_) return false;
    char c = src_[p];
    if (c == '<' || c == '>') {
      // <( and >( begin a process substitution, not a redirection.
      if (p == pos_ && p + 1 < limit_ && src_[p + 1] == '(') return false;
      return true;
    }
    return p == pos_ && c == '&' && p + 1 < limit_ && src_[p + 1] == '>';
  }

  void trailingRedirects(std::vector<uint32_t>& redirs) {
    for (;;) {
      skipBlanks();
      if (!atRedirect()) return;
      redirs.push_back(redirect());
    }
  }

  // Parses one command with its redirections into a kStmt. The reserved word at the cursor selects
  // a compound command; everything else goes to simpleCommand. Compound commands share the code at
  // the bottom that collects trailing redirections, whereas simpleCommand gathers its own because
  // they may stand between the words.
  uint32_t commandStmt() {
    DepthGuard guard(this, pos_);
    skipBlanks();
    uint32_t s = newNode(NodeKind::kStmt, pos_);
    uint32_t cmd = kNoNode;
    std::vector<uint32_t> redirs;
    const std::string_view kw = keywordAt();
    if (kw == "{") {
      uint32_t start = pos_++;
      cmd = newNode(NodeKind::kBlock, start);
      auto body = stmtList(Stop{false, false, false, {"}"}});
      expectKeyword("}", "block");
      setList(cmd, body);
      N(cmd).end = pos_;
    } else if (at("((")) {
      cmd = arithCommand();
    } else if (peek() == '(') {
      uint32_t start = pos_++;
      cmd = newNode(NodeKind::kSubshell, start);
      auto body = stmtList(Stop{true, false, false, {}});
      if (peek() != ')') fail(pos_, "subshell: expected \")\"");
      ++pos_;
      setList(cmd, body);
      N(cmd).end = pos_;
    } else if (kw == "if") {
      cmd = ifClause();
    } else if (kw == "while" || kw == "until") {
      cmd = whileClause();
    } else if (kw == "for" || kw == "select") {
      cmd = forClause();
    } else if (kw == "case") {
      cmd = caseClause();
    } else if (kw == "function") {
      cmd = functionKeyword();
    } else if (kw == "[[") {
      cmd = testClause();
    } else if (kw == "time") {
      uint32_t start = pos_;
      pos_ += 4;
      skipBlanks();
      cmd = newNode(NodeKind::kTimeClause, start);
      // "-p" counts as the option of time only when it stands alone; in "time -px" it is left as
      // the start of the timed command.
      if (at("-p") && (pos_ + 2 >= limit_ || isMeta(static_cast<unsigned char>(src_[pos_ + 2])))) pos_ += 2;
      skipBlanks();
      N(cmd).end = pos_;
      // "time" may stand alone, in which case a is not set. Otherwise it covers a whole pipeline,
      // not just the next command.
      if (!eof() && !isMeta(peek()) && !(backquote_ > 0 && peek() == '`')) {
        uint32_t inner = pipeline();
        N(cmd).a = inner;
        N(cmd).end = N(inner).end;
      }
    } else if (kw == "coproc") {
      uint32_t start = pos_;
      pos_ += 6;
      skipBlanks();
      cmd = newNode(NodeKind::kCoprocClause, start);
      uint32_t inner = commandStmt();
      N(cmd).a = inner;
      N(cmd).end = N(inner).end;
    } else {
      // These words have a meaning only inside a construct that is looking for them. Failing here
      // gives a clear message for a stray "done" or "fi", which would otherwise become a command
      // name.
      for (std::string_view reserved :
           {"then"sv, "elif"sv, "else"sv, "fi"sv, "do"sv, "done"sv, "esac"sv, "}"sv, "in"sv, "]]"sv}) {
        if (kw == reserved) fail(pos_, "unexpected keyword \"" + std::string(kw) + "\"");
      }
      cmd = simpleCommand(redirs);
      N(s).a = cmd;
      // A statement made only of redirections, such as ">f", is valid and keeps a at kNoNode. With
      // neither a command nor a redirection the input is an error, and this is also what keeps
      // stmtList from looping in place.
      if (cmd == kNoNode && redirs.empty()) fail(pos_, unexpected());
      finishStmt(s, redirs);
      return s;
    }
    N(s).a = cmd;
    trailingRedirects(redirs);
    finishStmt(s, redirs);
    return s;
  }

  uint32_t arithCommand() {
    uint32_t start = pos_;
    pos_ += 2;
    uint32_t cmd = newNode(NodeKind::kArithmCmd, start);
    std::vector<uint32_t> parts;
    partsUntil(Mode::kArith, parts);
    setList(cmd, parts);
    N(cmd).end = pos_;
    return cmd;
  }

  // The condition goes in list and the body in list2. Every elif or else becomes a further
  // kIfClause hung on the a field of the clause before it, with tail as the last link: if, elif,
  // else gives cmd.a = elif and elif.a = else. An else node carries kIfElse and has no condition.
  // Only the first node's range reaches past "fi".
  uint32_t ifClause() {
    uint32_t start = pos_;
    pos_ += 2;
    uint32_t cmd = newNode(NodeKind::kIfClause, start);
    auto cond = stmtList(Stop{false, false, false, {"then"}});
    expectKeyword("then", "if");
    auto then_part = stmtList(Stop{false, false, false, {"elif", "else", "fi"}});
    setList(cmd, cond);
    setList2(cmd, then_part);
    uint32_t tail = cmd;
    for (;;) {
      skipSpace();
      if (atKeyword("elif")) {
        uint32_t e = newNode(NodeKind::kIfClause, pos_);
        pos_ += 4;
        auto c2 = stmtList(Stop{false, false, false, {"then"}});
        expectKeyword("then", "elif");
        auto t2 = stmtList(Stop{false, false, false, {"elif", "else", "fi"}});
        setList(e, c2);
        setList2(e, t2);
        N(e).end = pos_;
        N(tail).a = e;
        tail = e;
      } else if (atKeyword("else")) {
        uint32_t e = newNode(NodeKind::kIfClause, pos_);
        N(e).flags |= kIfElse;
        pos_ += 4;
        auto t2 = stmtList(Stop{false, false, false, {"fi"}});
        setList2(e, t2);
        N(e).end = pos_;
        N(tail).a = e;
        tail = e;
        break;
      } else {
        break;
      }
    }
    expectKeyword("fi", "if");
    N(cmd).end = pos_;
    return cmd;
  }

  // Shared by while, until, for and select. what is used only for error messages.
  std::vector<uint32_t> doGroup(std::string_view what) {
    expectKeyword("do", what);
    auto body = stmtList(Stop{false, false, false, {"done"}});
    expectKeyword("done", what);
    return body;
  }

  uint32_t whileClause() {
    uint32_t start = pos_;
    bool until = atKeyword("until");
    // Both keywords have five letters.
    pos_ += until ? 5 : 5;
    uint32_t cmd = newNode(NodeKind::kWhileClause, start);
    if (until) N(cmd).flags |= kLoopUntil;
    auto cond = stmtList(Stop{false, false, false, {"do"}});
    auto body = doGroup(until ? "until" : "while");
    setList(cmd, cond);
    setList2(cmd, body);
    N(cmd).end = pos_;
    return cmd;
  }

  // The loop header becomes a separate node in a: kCStyleLoop for "((…))" or kWordIter with the
  // variable name in value. The body goes in list2.
  uint32_t forClause() {
    uint32_t start = pos_;
    bool select = atKeyword("select");
    pos_ += select ? 6 : 3;
    uint32_t cmd = newNode(NodeKind::kForClause, start);
    if (select) N(cmd).flags |= kForSelect;
    skipBlanks();
    if (!select && at("((")) {
      uint32_t loop = newNode(NodeKind::kCStyleLoop, pos_);
      pos_ += 2;
      std::vector<uint32_t> parts;
      partsUntil(Mode::kArith, parts);
      setList(loop, parts);
      N(loop).end = pos_;
      N(cmd).a = loop;
      skipBlanks();
      // The semicolon after "((…))" is optional, since "do" may follow directly or on the next
      // line.
      if (peek() == ';') ++pos_;
    } else {
      uint32_t name_start = pos_;
      while (isNameChar(peek())) ++pos_;
      // isNameChar accepts digits, so a leading digit has to be ruled out separately.
      if (pos_ == name_start || isDigit(static_cast<unsigned char>(src_[name_start])))
        fail(name_start, "for: expected a variable name");
      uint32_t loop = newNode(NodeKind::kWordIter, name_start);
      N(loop).value = slice(name_start, pos_);
      N(loop).end = pos_;
      N(cmd).a = loop;
      // The "in" may stand on a later line, so newlines are skipped before the test. Without "in"
      // the word list stays empty.
      skipSpace();
      if (atKeyword("in")) {
        pos_ += 2;
        std::vector<uint32_t> words;
        for (;;) {
          skipBlanks();
          // The end of input only leaves the loop; doGroup then reports the missing "do".
          if (peek() == ';' || peek() == '\n' || eof()) break;
          if (isMeta(peek())) fail(pos_, unexpected());
          uint32_t w = word(Mode::kWord);
          words.push_back(w);
          N(loop).end = N(w).end;
        }
        setList(loop, words);
        if (peek() == ';') ++pos_;
      } else if (peek() == ';') {
        ++pos_;
      }
    }
    {
      auto body = doGroup(select ? "select" : "for");
      setList2(cmd, body);
    }
    N(cmd).end = pos_;
    return cmd;
  }

  // Each kCaseItem holds its patterns in list and its statements in list2. The subject word is in
  // a.
  uint32_t caseClause() {
    uint32_t start = pos_;
    pos_ += 4;
    uint32_t cmd = newNode(NodeKind::kCaseClause, start);
    skipBlanks();
    if (eof() || isMeta(peek())) fail(pos_, "case: expected a word");
    // Since C++17 the right side of an assignment is evaluated first, so N(cmd) is looked up after
    // word() has added its nodes. The same order is relied on wherever a parse result is stored
    // through N().
    N(cmd).a = word(Mode::kWord);
    expectKeyword("in", "case");
    std::vector<uint32_t> items;
    for (;;) {
      skipSpace();
      if (atKeyword("esac")) break;
      if (eof()) fail(pos_, "case: expected \"esac\"");
      uint32_t item = newNode(NodeKind::kCaseItem, pos_);
      // The opening parenthesis before a pattern is optional.
      if (peek() == '(') ++pos_;
      std::vector<uint32_t> patterns;
      for (;;) {
        skipBlanks();
        if (eof() || isMeta(peek())) fail(pos_, "case: expected a pattern");
        patterns.push_back(word(Mode::kWord));
        skipBlanks();
        if (peek() == '|') {
          ++pos_;
          continue;
        }
        if (peek() != ')') fail(pos_, "case: expected \")\" after a pattern");
        ++pos_;
        break;
      }
      setList(item, patterns);
      auto body = stmtList(Stop{false, false, true, {"esac"}});
      setList2(item, body);
      // ";;&" is tested before ";;", its own prefix. op becomes 2 for ";;&" and 1 for ";&", while
      // ";;" leaves it as it was. The last item may have no terminator, as "esac" also ends its
      // statements.
      if (at(";;&")) {
        N(item).op = 2;
        pos_ += 3;
      } else if (at(";;")) {
        pos_ += 2;
      } else if (at(";&")) {
        N(item).op = 1;
        pos_ += 2;
      }
      N(item).end = pos_;
      items.push_back(item);
    }
    setList(cmd, items);
    pos_ += 4;
    N(cmd).end = pos_;
    return cmd;
  }

  // Parses the body as an ordinary statement, so redirections after it belong to the body's
  // statement and not to the declaration. A body that is a plain call, or that has redirections
  // and no command, is rejected.
  uint32_t functionBody(uint32_t cmd) {
    skipSpace();
    uint32_t body = commandStmt();
    uint32_t body_cmd = N(body).a;
    if (body_cmd == kNoNode || N(body_cmd).kind == NodeKind::kCall)
      fail(N(body).pos, "function: expected a compound command");
    N(cmd).a = body;
    N(cmd).end = N(body).end;
    return cmd;
  }

  // With the function keyword the name may hold bytes that are not valid in a variable name, such
  // as "-", and the "()" is optional.
  uint32_t functionKeyword() {
    uint32_t start = pos_;
    pos_ += 8;
    skipBlanks();
    uint32_t name_start = pos_;
    while (!eof() && !isMeta(peek()) && peek() != '\'' && peek() != '"' && peek() != '$' && peek() != '`') ++pos_;
    if (pos_ == name_start) fail(pos_, "function: expected a name");
    uint32_t cmd = newNode(NodeKind::kFuncDecl, start);
    N(cmd).value = slice(name_start, pos_);
    skipBlanks();
    if (peek() == '(') {
      ++pos_;
      skipBlanks();
      if (peek() != ')') fail(pos_, "function: expected \")\"");
      ++pos_;
    }
    return functionBody(cmd);
  }

  // Stores the expression between "[[" and "]]" as a flat list of words; operators and parentheses
  // become literal words of their own, and no precedence is worked out. Newlines between the words
  // are skipped.
  uint32_t testClause() {
    uint32_t start = pos_;
    pos_ += 2;
    uint32_t cmd = newNode(NodeKind::kTestClause, start);
    bool regex_next = false;
    std::vector<uint32_t> words;
    for (;;) {
      skipSpace();
      if (eof()) fail(pos_, "test clause: expected \"]]\"");
      if (atKeyword("]]")) {
        pos_ += 2;
        break;
      }
      uint32_t w;
      if (regex_next) {
        w = word(Mode::kRegex);
        regex_next = false;
      } else if (at("&&") || at("||")) {
        w = litWord(2);
      } else if (peek() == '(' || peek() == ')' || peek() == '<' || peek() == '>') {
        w = litWord(1);
      } else if (isMeta(peek())) {
        fail(pos_, unexpected());
      } else {
        w = word(Mode::kWord);
        // The word after "=~" is a regular expression, in which parentheses and blanks within them
        // are ordinary text. In [[ $a =~ ^(x y)$ ]] the right side is therefore the single word
        // ^(x y)$.
        if (f_.Text(w) == "=~") regex_next = true;
      }
      words.push_back(w);
    }
    setList(cmd, words);
    N(cmd).end = pos_;
    return cmd;
  }

  // A word of n literal bytes at the cursor.
  uint32_t litWord(uint32_t n) {
    uint32_t w = newNode(NodeKind::kWord, pos_);
    uint32_t lit = newNode(NodeKind::kLit, pos_);
    N(lit).value = slice(pos_, pos_ + n);
    pos_ += n;
    N(lit).end = pos_;
    std::vector<uint32_t> parts{lit};
    setList(w, parts);
    N(w).end = pos_;
    return w;
  }

  // Length of "name", "name+" or "name[…]" followed by "=" at the cursor, or 0.
  bool atAssignment() const {
    // Only looks ahead; the cursor stays put. An index is matched by counting brackets, so
    // a[i[0]]=x goes through depths 1, 2, 1, 0 and is accepted. A blank, newline or separator
    // inside the brackets means that the text is treated as an ordinary word.
    uint32_t p = pos_;
    if (p >= limit_ || !isNameStart(static_cast<unsigned char>(src_[p]))) return false;
    while (p < limit_ && isNameChar(static_cast<unsigned char>(src_[p]))) ++p;
    if (p < limit_ && src_[p] == '[') {
      int depth = 0;
      for (; p < limit_; ++p) {
        char c = src_[p];
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) break;
        if (c == '\n' || c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|') return false;
      }
      if (p >= limit_) return false;
      ++p;
    }
    if (p < limit_ && src_[p] == '+') ++p;
    return p < limit_ && src_[p] == '=';
  }

  // Expects atAssignment() to have returned true. The name goes in value, an index in a, a plain
  // value in b and an array in c. With nothing after "=", as in "x=", neither b nor c is set and
  // the node ends just after the "=".
  uint32_t assignment() {
    uint32_t start = pos_;
    uint32_t as = newNode(NodeKind::kAssign, start);
    while (isNameChar(peek())) ++pos_;
    N(as).value = slice(start, pos_);
    if (peek() == '[') {
      ++pos_;
      uint32_t idx = newNode(NodeKind::kWord, pos_);
      std::vector<uint32_t> parts;
      partsUntil(Mode::kIndex, parts);
      if (!parts.empty()) N(idx).pos = N(parts.front()).pos;
      setList(idx, parts);
      // partsUntil has consumed the closing bracket, so the index ends one byte before the cursor.
      N(idx).end = pos_ - 1;
      N(as).a = idx;
    }
    if (peek() == '+') {
      N(as).flags |= kAssignAppend;
      ++pos_;
    }
    ++pos_;  // '='
    N(as).end = pos_;
    if (peek() == '(') {
      uint32_t arr = newNode(NodeKind::kArrayExpr, pos_);
      std::vector<uint32_t> elems;
      ++pos_;
      for (;;) {
        // Elements may be spread over several lines with comments between them, hence skipSpace
        // and not skipBlanks.
        skipSpace();
        if (peek() == ')') {
          ++pos_;
          break;
        }
        if (eof() || isMeta(peek())) fail(pos_, "array: expected \")\"");
        uint32_t el = newNode(NodeKind::kArrayElem, pos_);
        if (peek() == '[') {
          ++pos_;
          uint32_t idx = newNode(NodeKind::kWord, pos_);
          std::vector<uint32_t> parts;
          partsUntil(Mode::kIndex, parts);
          setList(idx, parts);
          N(idx).end = pos_ - 1;
          N(el).a = idx;
          if (peek() == '+') ++pos_;
          if (peek() != '=') fail(pos_, "array: expected \"=\" after an index");
          ++pos_;
          N(el).end = pos_;
          // An element such as "[k]=" may have no value; the next blank or the closing parenthesis
          // ends it.
          if (!eof() && !isMeta(peek())) {
            N(el).b = word(Mode::kWord);
            N(el).end = N(N(el).b).end;
          }
        } else {
          N(el).b = word(Mode::kWord);
          N(el).end = N(N(el).b).end;
        }
        elems.push_back(el);
      }
      setList(arr, elems);
      N(arr).end = pos_;
      N(as).c = arr;
      N(as).end = pos_;
    } else if (!eof() && !isMeta(peek()) && !(backquote_ > 0 && peek() == '`')) {
      N(as).b = word(Mode::kWord);
      N(as).end = N(N(as).b).end;
    }
    return as;
  }

  bool atWordEnd() const {
    // "<(" and ">(" start a process substitution, which is part of a word even though its first
    // byte is a metacharacter.
    if (at("<(") || at(">(")) return false;
    return eof() || isMeta(peek()) || (backquote_ > 0 && peek() == '`');
  }

  // A simple command (or a declaration, let or function definition that
  // starts like one). Redirections go to `redirs`, the statement's list.
  uint32_t simpleCommand(std::vector<uint32_t>& redirs) {
    // The node is created as a kCall before the kind of command is known. declClause, the let
    // branch and funcDecl change its kind in place. When only redirections are found, the node
    // stays in the pool with nothing pointing to it, so visit nodes through the tree and not by
    // counting ids.
    uint32_t call = newNode(NodeKind::kCall, pos_);
    std::vector<uint32_t> assigns;
    std::vector<uint32_t> args;
    // Leading assignments and redirections.
    for (;;) {
      skipBlanks();
      skipComment();
      if (atRedirect()) {
        redirs.push_back(redirect());
        continue;
      }
      if (atAssignment()) {
        assigns.push_back(assignment());
        continue;
      }
      break;
    }
    // Declaration keywords count only as the first word. After a leading assignment, as in "A=1
    // export B", export is read as an ordinary argument word.
    if (assigns.empty() && !atWordEnd()) {
      std::string_view bw = keywordAt();
      static constexpr std::string_view kDecl[] = {"declare", "local", "export", "readonly", "typeset", "nameref"};
      if (!bw.empty() && std::find(std::begin(kDecl), std::end(kDecl), bw) != std::end(kDecl)) {
        return declClause(redirs, call, bw);
      }
      if (bw == "let") {
        N(call).kind = NodeKind::kLetClause;
        pos_ += 3;
        argsInto(redirs, args);
        if (args.empty()) fail(pos_, "let: expected an expression");
        N(call).end = N(args.back()).end;
        setList(call, args);
        return call;
      }
    }
    for (;;) {
      skipBlanks();
      skipComment();
      if (atRedirect()) {
        redirs.push_back(redirect());
        continue;
      }
      if (atWordEnd()) {
        // A "(" right after a single word, with no assignments or redirections before it, can only
        // begin "name()".
        if (peek() == '(' && args.size() == 1 && assigns.empty() && redirs.empty()) return funcDecl(call, args[0]);
        if (peek() == '(' && !(at("<(") || at(">("))) fail(pos_, unexpected());
        break;
      }
      args.push_back(word(Mode::kWord));
    }
    if (args.empty() && assigns.empty()) return kNoNode;
    uint32_t end = N(call).pos;
    for (uint32_t a : assigns) end = std::max(end, N(a).end);
    for (uint32_t w : args) end = std::max(end, N(w).end);
    N(call).end = end;
    if (!assigns.empty()) {
      N(call).pos = N(assigns.front()).pos;
    } else {
      N(call).pos = N(args.front()).pos;
    }
    setList(call, args);
    // Words go in list and leading assignments in list2, so a walk meets the words first although
    // the assignments come first in the source.
    setList2(call, assigns);
    return call;
  }

  void argsInto(std::vector<uint32_t>& redirs, std::vector<uint32_t>& args) {
    for (;;) {
      skipBlanks();
      skipComment();
      if (atRedirect()) {
        redirs.push_back(redirect());
        continue;
      }
      if (atWordEnd()) break;
      args.push_back(word(Mode::kWord));
    }
  }

  // The single literal part of a word, or kNoNode.
  uint32_t soleLiteral(uint32_t word) const {
    // Quotes and expansions form parts of their own, so a single kLit part means that the word has
    // neither. Backslashes are still in the literal's text.
    auto parts = f_.List(f_.At(word).list);
    if (parts.size() != 1 || f_.At(parts[0]).kind != NodeKind::kLit) return kNoNode;
    return parts[0];
  }

  // Arguments of the form name=value become kAssign nodes, and so do bare names, marked
  // kAssignNaked. In "export -n A B=1" the "-n" stays a word, A becomes a naked assignment and B a
  // normal one.
  uint32_t declClause(std::vector<uint32_t>& redirs, uint32_t call, std::string_view variant) {
    N(call).kind = NodeKind::kDeclClause;
    N(call).value = variant;
    pos_ += static_cast<uint32_t>(variant.size());
    N(call).end = pos_;
    std::vector<uint32_t> args;
    for (;;) {
      skipBlanks();
      skipComment();
      if (atRedirect()) {
        redirs.push_back(redirect());
        continue;
      }
      if (atWordEnd()) break;
      uint32_t arg;
      if (atAssignment()) {
        arg = assignment();
      } else {
        arg = word(Mode::kWord);
        uint32_t lit = soleLiteral(arg);
        if (lit != kNoNode) {
          std::string_view v = N(lit).value;
          bool name =
              !v.empty() && isNameStart(static_cast<unsigned char>(v[0])) &&
              std::all_of(v.begin(), v.end(), [](char ch) { return isNameChar(static_cast<unsigned char>(ch)); });
          if (name) {
            uint32_t as = newNode(NodeKind::kAssign, N(arg).pos);
            N(as).flags |= kAssignNaked;
            N(as).value = v;
            N(as).end = N(arg).end;
            // The new node replaces the word in the argument list; the word's nodes stay in the
            // pool, unreferenced.
            arg = as;
          }
        }
      }
      args.push_back(arg);
      N(call).end = N(arg).end;
    }
    setList(call, args);
    return call;
  }

  // Called with the cursor on "(" after the name. The kCall node is turned into the declaration,
  // so its pos still marks the start of the name.
  uint32_t funcDecl(uint32_t call, uint32_t name_word) {
    uint32_t lit = soleLiteral(name_word);
    if (lit == kNoNode) fail(pos_, "function: invalid name");
    ++pos_;
    skipBlanks();
    if (peek() != ')') fail(pos_, "function: expected \")\"");
    ++pos_;
    N(call).kind = NodeKind::kFuncDecl;
    N(call).value = N(lit).value;
    return functionBody(call);
  }

  // The descriptor number goes in a, the target word in b and a here-document body, once read, in
  // c. aux is the position of the operator itself, after the number.
  uint32_t redirect() {
    uint32_t start = pos_;
    uint32_t r = newNode(NodeKind::kRedirect, start);
    if (isDigit(peek())) {
      uint32_t lit = newNode(NodeKind::kLit, pos_);
      while (isDigit(peek())) ++pos_;
      N(lit).value = slice(start, pos_);
      N(lit).end = pos_;
      N(r).a = lit;
    }
    N(r).aux = pos_;
    RedirOp op;
    struct OpText {
      std::string_view text;
      RedirOp op;
    };
    // The first match wins, so an operator must stand before any other that is a prefix of it:
    // "<<<" and "<<-" before "<<", and "<<" before "<". For "2>>log" the digits are taken first,
    // then ">>" matches ahead of ">".
    static constexpr OpText kOps[] = {
        {"&>>", RedirOp::kAppendAll},   {"&>", RedirOp::kAll},     {"<<<", RedirOp::kHereString},
        {"<<-", RedirOp::kDashHeredoc}, {"<<", RedirOp::kHeredoc}, {"<&", RedirOp::kDupIn},
        {"<>", RedirOp::kInOut},        {"<", RedirOp::kIn},       {">>", RedirOp::kAppend},
        {">|", RedirOp::kClobber},      {">&", RedirOp::kDupOut},  {">", RedirOp::kOut},
    };
    const OpText* found = nullptr;
    for (const OpText& o : kOps) {
      if (at(o.text)) {
        found = &o;
        break;
      }
    }
    if (found == nullptr) fail(pos_, unexpected());
    op = found->op;
    pos_ += static_cast<uint32_t>(found->text.size());
    N(r).op = static_cast<uint8_t>(op);
    skipBlanks();
    if (atWordEnd() || (peek() == '(')) fail(pos_, "a redirection must be followed by a word");
    uint32_t target = word(Mode::kWord);
    N(r).b = target;
    N(r).end = N(target).end;
    if (op == RedirOp::kHeredoc || op == RedirOp::kDashHeredoc) {
      // Builds the delimiter by quote removal. <<'E'F gives EF with quoted set, <<\E gives E with
      // quoted set, and <<E leaves quoted false. An expansion in the delimiter is not evaluated;
      // its source text is used.
      PendingHeredoc h{r, {}, op == RedirOp::kDashHeredoc, false};
      for (uint32_t part : f_.List(N(target).list)) {
        const Node& p = N(part);
        if (p.kind == NodeKind::kLit) {
          for (size_t i = 0; i < p.value.size(); ++i) {
            if (p.value[i] == '\\' && i + 1 < p.value.size()) {
              h.quoted = true;
              ++i;
            }
            h.delimiter.push_back(p.value[i]);
          }
        } else if (p.kind == NodeKind::kSglQuoted) {
          h.quoted = true;
          h.delimiter.append(p.value);
        } else if (p.kind == NodeKind::kDblQuoted) {
          h.quoted = true;
          for (uint32_t inner : f_.List(p.list)) h.delimiter.append(N(inner).value);
        } else {
          h.delimiter.append(f_.Text(part));
        }
      }
      heredocs_.push_back(std::move(h));
    }
    return r;
  }

  void readHeredocBodies() {
    std::vector<PendingHeredoc> pending;
    // The queue is emptied before the bodies are read. A command substitution in an unquoted body
    // may queue here-documents of its own, which must not be added to the vector being iterated.
    pending.swap(heredocs_);
    for (const PendingHeredoc& h : pending) {
      uint32_t body_start = pos_;
      // These values apply when no line equals the delimiter: the body then runs to the end of the
      // readable text.
      uint32_t body_end = limit_;
      uint32_t next = limit_;
      while (pos_ < limit_) {
        uint32_t line_start = pos_;
        const void* nl = std::memchr(src_.data() + pos_, '\n', limit_ - pos_);
        uint32_t line_end = nl ? static_cast<uint32_t>(static_cast<const char*>(nl) - src_.data()) : limit_;
        uint32_t p = line_start;
        // Leading tabs are skipped only to compare the line with the delimiter. The stored body
        // still contains them.
        if (h.dash) {
          while (p < line_end && src_[p] == '\t') ++p;
        }
        if (slice(p, line_end) == h.delimiter) {
          // The body ends where the delimiter line starts and so keeps its last newline. For "cat
          // <<E\nx\nE\nls" the body starts at 8, the delimiter line at 10 and the next command at
          // 12, and the body is "x\n".
          body_end = line_start;
          next = line_end < limit_ ? line_end + 1 : limit_;
          break;
        }
        pos_ = line_end < limit_ ? line_end + 1 : limit_;
      }
      uint32_t w = newNode(NodeKind::kWord, body_start);
      if (h.quoted) {
        if (body_end > body_start) {
          uint32_t lit = newNode(NodeKind::kLit, body_start);
          N(lit).value = slice(body_start, body_end);
          N(lit).end = body_end;
          std::vector<uint32_t> parts{lit};
          setList(w, parts);
        }
      } else {
        uint32_t saved_limit = limit_;
        // Lowering the limit makes the end of the body look like the end of input, so an unclosed
        // "$(" in it fails there and does not consume the delimiter and the commands after it.
        limit_ = body_end;
        pos_ = body_start;
        std::vector<uint32_t> parts;
        partsUntil(Mode::kHeredoc, parts);
        limit_ = saved_limit;
        setList(w, parts);
      }
      N(w).end = body_end;
      N(h.redirect).c = w;
      pos_ = next;
    }
  }

  void finishPendingHeredocs() {
    if (!heredocs_.empty()) {
      pos_ = limit_;
      readHeredocBodies();
    }
  }

  // ---------------------------------------------------------------------------
  // Words.

  uint32_t word(Mode mode) {
    // Reads at least one part or fails, so loops that call it cannot stall. The range is taken
    // from the first and last parts.
    uint32_t w = newNode(NodeKind::kWord, pos_);
    std::vector<uint32_t> parts;
    partsUntil(mode, parts);
    if (parts.empty()) fail(pos_, unexpected());
    N(w).pos = N(parts.front()).pos;
    N(w).end = N(parts.back()).end;
    setList(w, parts);
    return w;
  }

  // True when the cursor is at the end of the current run of parts; consumes
  // the closing bytes of the delimited modes.
  bool partsEnd(Mode mode, int& depth) {
    int c = peek();
    switch (mode) {
      case Mode::kWord:
        return atWordEnd();
      case Mode::kDquote:
        if (eof()) fail(pos_, "reached EOF without closing quote \"");
        if (c == '"') {
          ++pos_;
          return true;
        }
        return false;
      case Mode::kHeredoc:
        return eof();
      case Mode::kParam:
        if (eof()) fail(pos_, "reached EOF without closing \"}\"");
        if (c == '}') {
          ++pos_;
          return true;
        }
        return false;
      case Mode::kArith:
        if (eof()) fail(pos_, "reached EOF without closing \"))\"");
        // Inner parentheses are counted so that only an unmatched "))" closes the expression. In
        // ((a*(b+c))) the first ")" takes depth from 1 to 0 and the next two bytes end it.
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth == 0) {
            if (peek(1) != ')') fail(pos_, "arithmetic expression: expected \"))\"");
            pos_ += 2;
            return true;
          }
          --depth;
        }
        return false;
      case Mode::kBracket:
      case Mode::kIndex:
        if (eof()) fail(pos_, "reached EOF without closing \"]\"");
        if (c == '[') {
          ++depth;
        } else if (c == ']') {
          if (depth == 0) {
            ++pos_;
            return true;
          }
          --depth;
        }
        return false;
      case Mode::kPattern:
        if (eof()) fail(pos_, "reached EOF without closing \")\" of an extended glob");
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth == 0) {
            ++pos_;
            return true;
          }
          --depth;
        }
        return false;
      case Mode::kRegex:
        if (eof()) return true;
        if (c == '(') {
          ++depth;
          return false;
        }
        if (c == ')') {
          if (depth == 0) return true;
          --depth;
          return false;
        }
        // Inside parentheses, blanks and operators belong to the regular expression; outside them
        // they end it.
        if (depth > 0) return false;
        return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>';
    }
    return true;
  }

  // Bytes that end a literal run in the given mode (before the end test).
  bool litStop(Mode mode, int c) const {
    switch (mode) {
      case Mode::kWord:
        // The glob bytes are listed because each of them may begin an extended glob when "("
        // follows. partsUntil puts them back into the literal when it does not.
        return isMeta(c) || c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\' || c == '?' || c == '*' ||
               c == '+' || c == '@' || c == '!';
      case Mode::kDquote:
        return c == '"' || c == '$' || c == '`' || c == '\\';
      case Mode::kHeredoc:
        return c == '$' || c == '`' || c == '\\';
      case Mode::kParam:
        return c == '}' || c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\';
      case Mode::kArith:
      case Mode::kPattern:
      case Mode::kRegex:
        return c == '(' || c == ')' || c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\' || isBlank(c) ||
               c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>';
      case Mode::kBracket:
      case Mode::kIndex:
        return c == '[' || c == ']' || c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\';
    }
    return true;
  }

  // Collects literals, quotes and expansions up to the end that mode defines, and leaves the
  // cursor behind the closing bytes. lit_start marks the open literal run, or is kNoPos. flush()
  // turns the run into a kLit ending at pos_, so it must be called with the cursor at the end of
  // the literal and before the next part is added.
  void partsUntil(Mode mode, std::vector<uint32_t>& parts) {
    DepthGuard guard(this, pos_);
    int depth = 0;
    uint32_t lit_start = kNoPos;
    auto flush = [&] {
      if (lit_start != kNoPos && pos_ > lit_start) {
        // Merge with a directly preceding literal so that a word's literal text stays one part.
        if (!parts.empty() && N(parts.back()).kind == NodeKind::kLit && N(parts.back()).end == lit_start) {
          Node& prev = N(parts.back());
          prev.value = slice(prev.pos, pos_);
          prev.end = pos_;
        } else {
          uint32_t lit = newNode(NodeKind::kLit, lit_start);
          N(lit).value = slice(lit_start, pos_);
          N(lit).end = pos_;
          parts.push_back(lit);
        }
      }
      lit_start = kNoPos;
    };
    for (;;) {
      int c = peek();
      bool quoted_ctx = mode == Mode::kDquote || mode == Mode::kHeredoc;
      // In double quotes and here-documents only a quote or the end of input can matter to
      // partsEnd, so other bytes skip the call.
      if (!quoted_ctx || c == '"' || eof()) {
        uint32_t before = pos_;
        int depth_before = depth;
        bool end = partsEnd(mode, depth);
        if (end) {
          uint32_t after = pos_;
          // partsEnd may have moved past the closing bytes. The cursor goes back for the flush so
          // that they do not end up in the literal.
          pos_ = before;
          flush();
          pos_ = after;
          return;
        }
        // A changed depth means that an inner bracket was counted. It has to be consumed here as
        // literal text, or the next round would count it again.
        if (depth != depth_before) {
          // An opening or closing parenthesis or bracket inside the run.
          if (lit_start == kNoPos) lit_start = pos_;
          ++pos_;
          continue;
        }
      }
      if (!litStop(mode, c)) {
        if (lit_start == kNoPos) lit_start = pos_;
        ++pos_;
        continue;
      }
      if (mode == Mode::kWord && (at("<(") || at(">("))) {
        flush();
        uint32_t start = pos_;
        uint8_t op = static_cast<uint8_t>(c);
        pos_ += 2;
        uint32_t ps = cmdSubst(start, NodeKind::kProcSubst);
        N(ps).op = op;
        parts.push_back(ps);
        continue;
      }
      if (c == '\\') {
        if (backquote_ > 0 && peek(1) == '`') fail(pos_, "nested backquotes are not supported");
        if (lit_start == kNoPos) lit_start = pos_;
        // The backslash and the byte after it both stay in the literal, so escapes are not removed
        // from kLit values and an escaped quote or "$" has no effect. A backslash at the very end
        // of the range is taken alone.
        pos_ += peek(1) < 0 ? 1 : 2;
        continue;
      }
      if (mode == Mode::kWord && (c == '?' || c == '*' || c == '+' || c == '@' || c == '!')) {
        if (peek(1) == '(') {
          flush();
          parts.push_back(extGlob());
        } else {
          if (lit_start == kNoPos) lit_start = pos_;
          ++pos_;
        }
        continue;
      }
      if (c == '\'' && !quoted_ctx) {
        flush();
        parts.push_back(singleQuoted(pos_, pos_ + 1, false));
        continue;
      }
      if (c == '"' && mode != Mode::kDquote && mode != Mode::kHeredoc) {
        flush();
        parts.push_back(doubleQuoted(pos_, pos_ + 1, false));
        continue;
      }
      if (c == '`') {
        if (backquote_ > 0) {
          // Inside backquotes an unescaped backquote closes them.
          if (mode == Mode::kWord) {
            flush();
            return;
          }
          fail(pos_, "nested backquotes are not supported");
        }
        flush();
        parts.push_back(backquoted());
        continue;
      }
      if (c == '$') {
        uint32_t part = dollar(quoted_ctx);
        if (part == kNoNode) {
          if (lit_start == kNoPos) lit_start = pos_;
          ++pos_;
          continue;
        }
        // dollar() has moved the cursor; flush the literal that ended before it.
        uint32_t after = pos_;
        // In "a$b" dollar() leaves the cursor at 3. Going back to the part's start at 1 makes the
        // flushed literal "a"; the cursor then returns to 3.
        pos_ = N(part).pos;
        flush();
        pos_ = after;
        parts.push_back(part);
        continue;
      }
      // Any other stop byte that is not an end in this mode: literal.
      if (lit_start == kNoPos) lit_start = pos_;
      ++pos_;
    }
  }

  // content is the offset after the opening quote, and start includes a leading "$". Only the $'…'
  // form has escapes: there a backslash protects the next byte, so $'a\'b' is one string. The
  // value is the raw text between the quotes.
  uint32_t singleQuoted(uint32_t start, uint32_t content, bool dollar) {
    uint32_t n = newNode(NodeKind::kSglQuoted, start);
    if (dollar) N(n).flags |= kQuoteDollar;
    uint32_t p = content;
    for (;;) {
      if (p >= limit_) fail(start, "reached EOF without closing quote '");
      char c = src_[p];
      if (c == '\'') break;
      if (dollar && c == '\\' && p + 1 < limit_) {
        p += 2;
        continue;
      }
      ++p;
    }
    N(n).value = slice(content, p);
    pos_ = p + 1;
    N(n).end = pos_;
    return n;
  }

  uint32_t doubleQuoted(uint32_t start, uint32_t content, bool dollar) {
    uint32_t n = newNode(NodeKind::kDblQuoted, start);
    if (dollar) N(n).flags |= kQuoteDollar;
    pos_ = content;
    std::vector<uint32_t> parts;
    partsUntil(Mode::kDquote, parts);
    setList(n, parts);
    N(n).end = pos_;
    return n;
  }

  uint32_t backquoted() {
    uint32_t start = pos_++;
    uint32_t n = newNode(NodeKind::kCmdSubst, start);
    N(n).flags |= kSubstBackquote;
    ++backquote_;
    auto body = stmtList(Stop{});
    // The body must be parsed with the counter raised, since that is what makes its lists and
    // words stop at the closing backquote.
    --backquote_;
    if (peek() != '`') fail(start, "reached EOF without closing backquote");
    ++pos_;
    setList(n, body);
    N(n).end = pos_;
    return n;
  }

  // Expects the cursor on the glob byte with "(" after it; that byte is kept in op. The
  // alternatives are not split: "|" and nested groups such as @(a|b) stay literal text, with the
  // parentheses balanced by depth.
  uint32_t extGlob() {
    uint32_t start = pos_;
    uint32_t n = newNode(NodeKind::kExtGlob, start);
    N(n).op = static_cast<uint8_t>(src_[pos_]);
    pos_ += 2;
    std::vector<uint32_t> parts;
    partsUntil(Mode::kPattern, parts);
    setList(n, parts);
    N(n).end = pos_;
    return n;
  }

  // The caller has moved past the two opening bytes. Inside the new parentheses a backquote opens
  // a substitution again and does not close an outer one, so the counter is set to 0 for the body.
  uint32_t cmdSubst(uint32_t start, NodeKind kind) {
    uint32_t n = newNode(kind, start);
    int saved_bq = backquote_;
    backquote_ = 0;
    auto body = stmtList(Stop{true, false, false, {}});
    backquote_ = saved_bq;
    if (peek() != ')') fail(start, "reached EOF without closing \")\"");
    ++pos_;
    setList(n, body);
    N(n).end = pos_;
    return n;
  }

  // The expansion that begins with "$" at the cursor, or kNoNode when the
  // dollar sign is a literal byte.
  uint32_t dollar(bool in_quotes) {
    uint32_t start = pos_;
    int c = peek(1);
    // In double quotes and here-documents "$" before a quote is a plain dollar sign, so these two
    // forms are tried only outside them.
    if (c == '\'' && !in_quotes) {
      return singleQuoted(start, start + 2, true);
    }
    if (c == '"' && !in_quotes) {
      return doubleQuoted(start, start + 2, true);
    }
    // "$((" has to be tested before "$(", which is its prefix.
    if (c == '(' && peek(2) == '(') {
      uint32_t n = newNode(NodeKind::kArithmExp, start);
      pos_ += 3;
      std::vector<uint32_t> parts;
      partsUntil(Mode::kArith, parts);
      setList(n, parts);
      N(n).end = pos_;
      return n;
    }
    if (c == '(') {
      pos_ += 2;
      return cmdSubst(start, NodeKind::kCmdSubst);
    }
    if (c == '[') {
      uint32_t n = newNode(NodeKind::kArithmExp, start);
      N(n).flags |= kArithBracket;
      pos_ += 2;
      std::vector<uint32_t> parts;
      partsUntil(Mode::kBracket, parts);
      setList(n, parts);
      N(n).end = pos_;
      return n;
    }
    if (c == '{') {
      uint32_t n = newNode(NodeKind::kParamExp, start);
      pos_ += 2;
      uint32_t name_start = pos_;
      // "#" or "!" before a name is a prefix and not part of the name. "${#x}" and "${x}" thus
      // both have the value "x", and the node's source text tells them apart.
      if (peek() == '#' || peek() == '!') ++pos_;
      uint32_t name_begin = pos_;
      if (isNameStart(peek())) {
        while (isNameChar(peek())) ++pos_;
      } else if (isDigit(peek())) {
        while (isDigit(peek())) ++pos_;
      } else if (peek() == '@' || peek() == '*' || peek() == '#' || peek() == '?' || peek() == '-' || peek() == '$' ||
                 peek() == '!') {
        ++pos_;
      }
      if (pos_ == name_begin && pos_ > name_start) {
        // "${#}" and "${!}": the special parameter itself.
        name_begin = name_start;
      }
      N(n).value = slice(name_begin, pos_);
      if (pos_ == name_start) fail(start, "bad substitution");
      if (peek() == '}') {
        ++pos_;
      } else {
        // Whatever follows the name is kept unparsed as one word, operator included: "${x:-y}" has
        // the value "x" and a word with the text ":-y". Expansions inside it still become parts.
        uint32_t w = newNode(NodeKind::kWord, pos_);
        std::vector<uint32_t> parts;
        partsUntil(Mode::kParam, parts);
        N(w).end = pos_ - 1;
        if (!parts.empty()) {
          N(w).pos = N(parts.front()).pos;
          N(w).end = N(parts.back()).end;
        } else {
          N(w).end = N(w).pos;
        }
        setList(w, parts);
        std::vector<uint32_t> words{w};
        setList(n, words);
      }
      N(n).end = pos_;
      return n;
    }
    if (isNameStart(c)) {
      uint32_t n = newNode(NodeKind::kParamExp, start);
      N(n).flags |= kParamShort;
      pos_ += 1;
      uint32_t name_start = pos_;
      while (isNameChar(peek())) ++pos_;
      N(n).value = slice(name_start, pos_);
      N(n).end = pos_;
      return n;
    }
    if (isDigit(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!') {
      uint32_t n = newNode(NodeKind::kParamExp, start);
      N(n).flags |= kParamShort;
      // Without braces only one digit belongs to the parameter: "$10" is parameter 1 followed by
      // the literal "0".
      N(n).value = slice(start + 1, start + 2);
      pos_ += 2;
      N(n).end = pos_;
      return n;
    }
    // The cursor has not moved at this point; partsUntil relies on that when it takes the "$" as a
    // literal byte.
    return kNoNode;
  }
};

// Returns the parsed File, or an Error of the form "line:column: message". The size check comes
// first because positions are stored as 32-bit offsets. Only ParseFailure is caught; exceptions
// such as std::bad_alloc reach the caller.
Result<File> ParseBash(std::string_view text) {
  if (text.size() > kMaxSourceBytes) return Error::New("1:1: command text is too long");
  File file;
  *file.src_ = std::string(text);
  // The text must be in place before this line, because the constructor takes limit_ from its
  // size.
  Parser parser(file);
  try {
    parser.ParseFile();
  } catch (const ParseFailure& failure) {
    uint32_t line = 1;
    uint32_t col = 1;
    uint32_t limit = std::min<uint32_t>(failure.pos, static_cast<uint32_t>(text.size()));
    // Lines and columns start at 1, and columns count bytes, not characters. For "ab\ncd(" and
    // offset 5 the loop passes one newline and then two bytes, which gives 2:3.
    for (uint32_t i = 0; i < limit; ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Error::New(std::to_string(line) + ":" + std::to_string(col) + ": " + failure.message);
  }
  return file;
}

// Visits a node before its children. When visit returns false, only that node's subtree is
// skipped. The explicit stack keeps long chains, such as hundreds of piped commands nested to the
// left, from using up the call stack.
void Walk(const File& file, uint32_t root, const std::function<bool(uint32_t, const Node&)>& visit) {
  if (root == kNoNode) return;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = file.At(id);
    if (!visit(id, n)) continue;
    // Children in the order a, b, c, list, list2 (a statement's command
    // first, then its redirections, in source order): pushed last first.
    auto l1 = file.List(n.list);
    auto l2 = file.List(n.list2);
    stack.insert(stack.end(), l2.rbegin(), l2.rend());
    stack.insert(stack.end(), l1.rbegin(), l1.rend());
    // The order goes by field and not by position in the source. For an if clause, a holds the
    // following elif or else, which is therefore visited before the clause's own condition and
    // body.
    for (uint32_t k : {n.c, n.b, n.a}) {
      if (k != kNoNode) stack.push_back(k);
    }
  }
}

// A false result from visit prunes within one statement; the walk still goes on to the next
// top-level statement.
void WalkFile(const File& file, const std::function<bool(uint32_t, const Node&)>& visit) {
  for (uint32_t s : file.Stmts()) Walk(file, s, visit);
}

std::string_view KindName(NodeKind kind) {
  // Indexed by the numeric value of NodeKind, so the names must keep the order of its enumerators.
  // A kind added in the middle of the enum needs its name at the same place, or the later names
  // shift.
  static constexpr std::string_view kNames[] = {
      "Stmt",       "CallExpr",     "BinaryCmd", "Subshell",  "Block",      "IfClause",   "WhileClause",
      "ForClause",  "CaseClause",   "FuncDecl",  "ArithmCmd", "TestClause", "DeclClause", "LetClause",
      "TimeClause", "CoprocClause", "CaseItem",  "WordIter",  "CStyleLoop", "ArrayExpr",  "ArrayElem",
      "Assign",     "Redirect",     "Word",      "Lit",       "SglQuoted",  "DblQuoted",  "ParamExp",
      "CmdSubst",   "ArithmExp",    "ProcSubst", "ExtGlob",   "BraceExp",
  };
  size_t i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace tw::shellparse
