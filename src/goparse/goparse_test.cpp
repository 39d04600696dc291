/*
 * Feeds small Go sources to ParseFile and compares the returned declarations, docs, offsets and
 * line numbers with the input text, then checks malformed sources for errors and a few odd inputs
 * against CheckProperties. The last test walks an installed Go source tree and parses it from
 * several threads, which also exercises ParseFile's promise of thread safety. Each test builds its
 * own input and shares no state with the others.
 */
#include "goparse/goparse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw::goparse {
namespace {

// Slices from the first comment to the end of the last, so whatever lies between the comments is
// included. The group must hold at least one comment.
std::string textOf(std::string_view src, const CommentGroup& g) {
  return std::string(src.substr(g.begin(), g.comments.back().end - g.begin()));
}

TEST(GoParseTest, DeclarationsDocsAndPositions) {
  // Declaration order matters, as the checks below index decls by position: 0 is the import, 1
  // Store, 2 Get, and so on to 10, the final var. That var holds a closing brace inside a raw
  // string and another inside a quoted string, which must not count as brackets.
  const std::string src =
      "// Package a.\n"
      "package a\n"
      "\n"
      "import (\n\t\"fmt\"\n\tx \"os\"\n)\n"
      "\n"
      "// Store keeps things.\n"
      "type Store struct {\n\tm map[string]int\n}\n"
      "\n"
      "// not a doc\n"
      "\n"
      "func (s *Store) Get() (int, error) { return 0, nil }\n"
      "func (Store) Put() {}\n"
      "func (s *G[T]) M() {}\n"
      "func (s p.T) Q() interface{ M() } { return nil }\n"
      "const Max = 3 // trailing\n"
      "var (\n\t// A doc\n\ta, b = 1, 2\n\tc int\n)\n"
      "type (\n\tI interface{ M() }\n\tArr [4]struct{}\n\tGen[K comparable, V any] map[K]V\n)\n"
      "func Decl() int\n"
      "var _ = fmt.Sprint(x.Args, `raw\n}`, '\\'', \"}\")\n";
  Result<File> f = ParseFile("a.go", src);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->package, "a");
  ASSERT_EQ(f->decls.size(), 11u);
  const GenDecl& store = f->decls[1].gen;
  ASSERT_EQ(store.types.size(), 1u);
  EXPECT_EQ(store.types[0].kind, TypeKind::kStruct);
  ASSERT_TRUE(store.doc);
  EXPECT_EQ(textOf(src, *store.doc), "// Store keeps things.");
  EXPECT_EQ(src.substr(store.types[0].end - 1, 1), "}");
  const FuncDecl& get = f->decls[2].func;
  EXPECT_TRUE(get.has_receiver);
  EXPECT_TRUE(get.receiver.pointer);
  EXPECT_EQ(get.receiver.name, "Store");
  EXPECT_FALSE(get.doc);  // separated by a blank line
  EXPECT_EQ(f->Line(get.keyword), 16);
  EXPECT_EQ(src.substr(get.end - 1, 1), "}");
  EXPECT_EQ(f->decls[3].func.receiver.name, "Store");
  EXPECT_TRUE(f->decls[4].func.receiver.generic);
  EXPECT_EQ(f->decls[5].func.receiver.package, "p");
  // The braces of the result type interface{ M() } come first and must not be mistaken for the
  // body.
  EXPECT_TRUE(f->decls[5].func.has_body);
  const GenDecl& max = f->decls[6].gen;
  // The value ends at "3", so the trailing comment stays outside the spec.
  EXPECT_EQ(src.substr(max.values[0].end - 1, 1), "3");
  const GenDecl& vars = f->decls[7].gen;
  ASSERT_EQ(vars.values.size(), 2u);
  EXPECT_EQ(vars.values[0].names.size(), 2u);
  ASSERT_TRUE(vars.values[0].doc);
  EXPECT_FALSE(vars.values[1].doc);
  const GenDecl& types = f->decls[8].gen;
  ASSERT_EQ(types.types.size(), 3u);
  EXPECT_EQ(types.types[0].kind, TypeKind::kInterface);
  // Arr contains struct{}, but its outermost type is an array, hence kOther.
  EXPECT_EQ(types.types[1].kind, TypeKind::kOther);
  EXPECT_EQ(types.types[2].name.name, "Gen");
  EXPECT_FALSE(f->decls[9].func.has_body);
}

TEST(GoParseTest, LineDirectives) {
  const std::string src = "package a\n//line other.go:100\nfunc A() {}\nfunc B() {}\n";
  Result<File> f = ParseFile("a.go", src);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Line(f->decls[0].func.keyword), 100);
  EXPECT_EQ(f->Line(f->decls[1].func.keyword), 101);
  EXPECT_EQ(f->PhysicalLine(f->decls[1].func.keyword), 4);
}

TEST(GoParseTest, Refusals) {
  const char* bad[] = {
      "package a\nfunc F() {\n",             // unbalanced
      "package a\nfunc F() { x := (1] }\n",  // mismatched
      "package a\nvar s = \"abc\n",          // unterminated string
      "package a\nvar s = `abc\n",           // unterminated raw string
      "package a\n/* open\n",                // unterminated comment
      "package a\nfunc 5() {}\n",            // broken header
      "package a\nfunc (s *T {}\n",
      "package a\ntype struct{}\n",
      "package a\nvar = 3\n",
      "package a\nx := 3\n",
      "func F() {}\n",  // no package clause
      "package a\nvar c = 'ab\n",
      "package a\nimport 5\n",
      // Nothing ends in an operator; before, these parsed and "var s*" took
      // the next line's declaration as its type once the ";" became a newline.
      "package a\nvar s*;func D()\n",
      "package a\nvar x = 1 +\n",
      "package a\nconst (\n\tA = 1 |\n)\n",
      "package a\ntype T *\n",
      "package a\nfunc F() *;\n",
      "package a\nfunc F() * {}\n",
  };
  for (const char* s : bad) {
    Result<File> f = ParseFile("bad.go", s);
    EXPECT_FALSE(f.ok()) << s;
    if (!f.ok()) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(f.error().Message().rfind("bad.go:", 0), 0u) << f.error().Message();
    }
  }
}

TEST(GoParseTest, PropertyReplayer) {
  const char* seeds[] = {"package a\n",
                         "package a\nfunc F() {}",
                         "package a\n//line :5\nvar x = 1",
                         "package a\ntype T[P *C] struct{}\n",
                         "\xEF\xBB\xBFpackage a\nconst (\n\tA = iota\n\tB\n)\n",
                         "package a\nvar x = 1 /* c\n */ + 2\n"};
  for (const char* s : seeds) EXPECT_EQ(CheckProperties(s), "") << s;
}

// Every Go file of Debian's Go source tree outside testdata parses.
TEST(GoParseTest, GoStandardLibrary) {
  std::string root;
  // If both directories exist, the later one wins.
  for (const char* r : {"/usr/lib/go-1.19/src", "/usr/share/go-1.19/src"}) {
    if (std::filesystem::is_directory(r)) root = r;
  }
  if (root.empty()) GTEST_SKIP() << "golang-1.19-src is not installed";
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "testdata") {
      // Keeps the iterator from descending into this directory; continue alone would skip only its
      // own entry.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".go") paths.push_back(it->path().string());
  }
  const size_t parsed = paths.size();
  // Several threads: the tree is large and the test build is instrumented.
  constexpr size_t kThreads = 4;
  // Sized before the threads start, so each worker appends to its own slot without a lock and the
  // outer vector never reallocates.
  std::vector<std::vector<std::string>> failed(kThreads);
  {
    // The inner scope makes the jthread destructors join every worker before failed is read below.
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < kThreads; ++w) {
      // w is captured by value because the loop goes on changing it while workers run.
      workers.emplace_back([&, w] {
        // Strides split the paths without overlap: worker 1 takes 1, 5, 9 and so on.
        for (size_t i = w; i < paths.size(); i += kThreads) {
          std::ifstream in(paths[i], std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          Result<File> f = ParseFile(paths[i], ss.str());
          if (!f.ok()) failed[w].push_back(f.error().Message());
        }
      });
    }
  }
  std::vector<std::string> failures;
  for (auto& v : failed) failures.insert(failures.end(), v.begin(), v.end());
  // Counts the files found, so a walk that turns up too few cannot pass merely for lack of
  // failures.
  EXPECT_GT(parsed, 4000u);
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failures, first: " << (failures.empty() ? std::string() : failures.front());
}

}  // namespace
}  // namespace tw::goparse
