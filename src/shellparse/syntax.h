#pragma once

// The syntax tree of a shell command line in the bash dialect, and the parser
// that builds it without running anything.
//
// A parsed `File` owns its source text and a flat arena of nodes addressed by
// index; every node carries byte offsets [pos, end) into the source. Nothing
// in the tree is recursive in memory, so destroying a tree never recurses, and
// `Walk` visits it with an explicit stack. The parser itself recurses once per
// level of nesting and refuses input nested deeper than `kMaxNesting` with a
// parse error, so hostile input cannot exhaust the stack; it reads the text
// once, left to right, in time linear in its length.
//
// Comments are not kept. Brace expansion is not parsed: `SplitBraces` rewrites
// a word on request.

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::shellparse {

// An absent node or position.
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr uint32_t kNoPos = 0xFFFFFFFFu;

// Deepest nesting of commands, substitutions, quotes and expansions that the
// parser accepts; anything deeper is a parse error.
inline constexpr int kMaxNesting = 256;
// Longest text the parser accepts (offsets are 32-bit).
inline constexpr size_t kMaxSourceBytes = 256u << 20;

enum class NodeKind : uint8_t {
  kStmt,
  // Commands (the `a` slot of a statement).
  kCall,
  kBinaryCmd,
  kSubshell,
  kBlock,
  kIfClause,
  kWhileClause,
  kForClause,
  kCaseClause,
  kFuncDecl,
  kArithmCmd,
  kTestClause,
  kDeclClause,
  kLetClause,
  kTimeClause,
  kCoprocClause,
  // Building blocks of commands.
  kCaseItem,
  kWordIter,
  kCStyleLoop,
  kArrayExpr,
  kArrayElem,
  kAssign,
  kRedirect,
  kWord,
  // Word parts.
  kLit,
  kSglQuoted,
  kDblQuoted,
  kParamExp,
  kCmdSubst,
  kArithmExp,
  kProcSubst,
  kExtGlob,
  kBraceExp,
};

// Operators of a binary command.
enum class BinOp : uint8_t { kAnd, kOr, kPipe, kPipeAll };

// Redirection operators.
enum class RedirOp : uint8_t {
  kIn,           // <
  kOut,          // >
  kAppend,       // >>
  kClobber,      // >|
  kInOut,        // <>
  kDupIn,        // <&
  kDupOut,       // >&
  kHeredoc,      // <<
  kDashHeredoc,  // <<-
  kHereString,   // <<<
  kAll,          // &>
  kAppendAll,    // &>>
};

// Flags, by node kind.
inline constexpr uint16_t kStmtNegated = 1;     // ! stmt
inline constexpr uint16_t kStmtBackground = 2;  // stmt &
inline constexpr uint16_t kStmtCoprocess = 4;   // never set in the bash dialect
inline constexpr uint16_t kStmtDisown = 8;      // never set in the bash dialect
inline constexpr uint16_t kQuoteDollar = 1;     // $'…' and $"…"
inline constexpr uint16_t kParamShort = 1;      // $x rather than ${x}
inline constexpr uint16_t kSubstBackquote = 1;  // `…` rather than $(…)
inline constexpr uint16_t kArithBracket = 1;    // $[…]
inline constexpr uint16_t kAssignAppend = 1;    // name+=value
inline constexpr uint16_t kAssignNaked = 2;     // declare name
inline constexpr uint16_t kLoopUntil = 1;       // until rather than while
inline constexpr uint16_t kForSelect = 1;       // select rather than for
inline constexpr uint16_t kIfElse = 1;          // a plain else branch
inline constexpr uint16_t kBraceSequence = 1;   // {a..b}

// A list of node indices, held by the File (File::List gives its elements).
struct NodeList {
  uint32_t off = 0;
  uint32_t len = 0;
  bool empty() const { return len == 0; }
  uint32_t size() const { return len; }
};

// One node. The meaning of the slots depends on the kind:
//   kStmt        a: command (may be absent), list: redirections, aux: offset
//                of its ";" or "&" terminator, flags: kStmt*
//   kCall        list: argument words, list2: leading assignments
//   kBinaryCmd   op: BinOp, a: left statement, b: right statement, aux: operator offset
//   kSubshell, kBlock  list: statements
//   kIfClause    list: condition, list2: then-branch, a: next elif/else clause
//   kWhileClause list: condition, list2: body
//   kForClause   a: kWordIter or kCStyleLoop, list2: body
//   kWordIter    value: variable name, list: words
//   kCStyleLoop, kArithmCmd, kArithmExp  list: the expression as word parts
//   kCaseClause  a: word, list: items
//   kCaseItem    list: patterns, list2: statements
//   kFuncDecl    value: name, a: body statement
//   kTestClause, kLetClause  list: words
//   kDeclClause  value: declare/local/export/..., list: assignments and words
//   kTimeClause, kCoprocClause  a: statement (may be absent)
//   kArrayExpr   list: elements; kArrayElem a: index word, b: value word
//   kAssign      value: name, a: index word, b: value word, c: kArrayExpr, flags
//   kRedirect    op: RedirOp, a: descriptor kLit, b: target word,
//                c: here-document body word, aux: operator offset
//   kWord        list: parts
//   kLit         value: the text as written (backslashes kept)
//   kSglQuoted   value: the text between the quotes as written
//   kDblQuoted   list: parts
//   kParamExp    value: the parameter name, list: words inside ${…}
//   kCmdSubst, kProcSubst  list: statements; kProcSubst op: '<' or '>'
//   kExtGlob     op: '?', '*', '+', '@' or '!', list: the pattern's parts
//   kBraceExp    list: element words
struct Node {
  NodeKind kind = NodeKind::kLit;
  uint8_t op = 0;
  uint16_t flags = 0;
  uint32_t pos = 0;
  uint32_t end = 0;
  uint32_t aux = kNoPos;
  uint32_t a = kNoNode;
  uint32_t b = kNoNode;
  uint32_t c = kNoNode;
  std::string_view value;
  NodeList list;
  NodeList list2;
};

// Storage for nodes that never moves them: chunks of doubling size, so a
// reference to a node stays valid while more nodes are added.
class NodeArena {
 public:
  // Adds a default node and returns its index.
  uint32_t Add() {
    uint32_t id = static_cast<uint32_t>(size_);
    auto [k, off] = locate(id);
    if (k == chunks_.size()) chunks_.push_back(std::make_unique<Node[]>(static_cast<size_t>(kFirst) << k));
    (void)off;
    ++size_;
    return id;
  }
  Node& operator[](uint32_t id) {
    auto [k, off] = locate(id);
    return chunks_[k][off];
  }
  const Node& operator[](uint32_t id) const {
    auto [k, off] = locate(id);
    return chunks_[k][off];
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kFirst = 32;
  static std::pair<size_t, uint32_t> locate(uint32_t id) {
    uint32_t q = id / kFirst + 1;
    size_t k = static_cast<size_t>(std::bit_width(q)) - 1;
    return {k, id - kFirst * ((1u << k) - 1)};
  }
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t size_ = 0;
};

// A parsed command text. Movable; node views stay valid across moves.
class File {
 public:
  File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  std::string_view Source() const { return *src_; }
  const std::vector<uint32_t>& Stmts() const { return stmts_; }
  const Node& At(uint32_t id) const { return nodes_[id]; }
  size_t NodeCount() const { return nodes_.size(); }
  // The source text of a node.
  std::string_view Text(uint32_t id) const;
  // The elements of one of a node's lists.
  std::span<const uint32_t> List(NodeList l) const { return {pool_.data() + l.off, l.len}; }
  size_t PoolSize() const { return pool_.size(); }
  // Stores a list of node indices.
  NodeList AddList(const std::vector<uint32_t>& ids) {
    NodeList l{static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(ids.size())};
    pool_.insert(pool_.end(), ids.begin(), ids.end());
    return l;
  }

 private:
  friend class Parser;
  friend void SplitBraces(File& file, uint32_t word);
  friend Result<File> ParseBash(std::string_view text);
  std::unique_ptr<std::string> src_;
  NodeArena nodes_;
  std::vector<uint32_t> pool_;
  std::vector<uint32_t> stmts_;
};

// Parses a whole text in the bash dialect. The error text is
// "<line>:<column>: <what>".
Result<File> ParseBash(std::string_view text);

// Visits the node `root` and everything below it depth first, in source
// order where it matters. `visit` returns false to skip the node's children.
void Walk(const File& file, uint32_t root, const std::function<bool(uint32_t id, const Node& node)>& visit);
// Walk over every statement of the file.
void WalkFile(const File& file, const std::function<bool(uint32_t id, const Node& node)>& visit);

// Rewrites the word in place so that a brace expansion ({a,b} or {1..3}) in
// its unquoted literal text becomes a kBraceExp part of its own. Words
// without one are left unchanged.
void SplitBraces(File& file, uint32_t word);

// The name of a node kind, for messages and tests.
std::string_view KindName(NodeKind kind);

}  // namespace tw::shellparse
