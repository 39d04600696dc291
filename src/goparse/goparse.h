#pragma once

// A Go source front end for the tools that work on whole declarations: a
// lexer with Go's semicolon rules and a parser of a file's top-level
// declarations. It keeps byte offsets of every declaration, name and
// comment, attaches doc comments as Go does (the comment group that ends on
// the line directly above), and honours //line and /*line*/ directives for
// reported line numbers. Bodies, types and values are checked for balanced
// brackets and well-formed tokens but not parsed into expressions.
//
// Everything here is a pure function of its input and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::goparse {

// A comment's bytes, [begin, end) in the source, "//" or "/*" included.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Adjacent comments (no blank line between them).
struct CommentGroup {
  std::vector<Span> comments;
  size_t begin() const { return comments.front().begin; }
};

struct Ident {
  std::string name;
  size_t offset = 0;
};

// The first receiver's type, as written.
struct Receiver {
  bool pointer = false;  // "*T"
  std::string package;   // "p" of "p.T"; empty otherwise
  std::string name;      // "T"; empty for any form other than T, *T, p.T, *p.T
  bool generic = false;  // written with type arguments
  bool parens = false;   // written in parentheses
};

struct FuncDecl {
  size_t keyword = 0;  // offset of "func"
  Ident name;
  bool has_receiver = false;  // a receiver list with at least one field
  Receiver receiver;
  bool has_body = false;
  size_t end = 0;  // after the body's "}" (or the signature)
  std::optional<CommentGroup> doc;
};

enum class TypeKind { kStruct, kInterface, kOther };

struct TypeSpec {
  Ident name;
  TypeKind kind = TypeKind::kOther;
  size_t end = 0;  // after the type expression
  std::optional<CommentGroup> doc;
};

struct ValueSpec {
  std::vector<Ident> names;
  size_t end = 0;  // after the last value, else the type, else the last name
  std::optional<CommentGroup> doc;
};

enum class GenKind { kImport, kConst, kVar, kType };

struct GenDecl {
  GenKind kind = GenKind::kImport;
  size_t keyword = 0;
  bool parens = false;
  size_t end = 0;
  std::optional<CommentGroup> doc;
  std::vector<TypeSpec> types;    // kType
  std::vector<ValueSpec> values;  // kConst, kVar
};

struct Decl {
  bool is_func = false;
  FuncDecl func;
  GenDecl gen;
};

struct File {
  std::string package;
  std::vector<Decl> decls;  // in source order
  std::vector<Span> comments;
  // The 1-based line of an offset with //line directives applied.
  int Line(size_t offset) const;
  // The 1-based physical line of an offset.
  int PhysicalLine(size_t offset) const;

  std::vector<size_t> line_starts;
  struct lineDirective {
    int physical = 0;  // the first physical line it renumbers
    int line = 0;      // the number that line gets
  };
  std::vector<lineDirective> directives;
};

// Parses one file. A syntax error fails with "<name>:<line>:<column>: <what>".
Result<File> ParseFile(std::string_view filename, std::string_view src);

// Property checks over arbitrary input, for fuzzing: parsing never crashes,
// every offset lies within the source and in order, every name is the text
// at its offset, a file that parses still parses after a trailing line feed.
// Empty when all hold, else the failed property.
std::string CheckProperties(std::string_view src);

}  // namespace tw::goparse
