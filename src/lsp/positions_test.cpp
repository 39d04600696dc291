/*
 * Pins down how positions, file URIs and result texts cross between the model's 1-based,
 * plain-text view and the zero-based, encoded view of language servers. The first two tests lean
 * on tables that name either the expected value or the whole error text. The last one writes real
 * files into a temporary directory, because location lists quote source lines, and feeds parsed
 * JSON straight into the formatters.
 */
#include "lsp/positions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace tw::lsp {
namespace {

// An empty err marks a case that must succeed. Otherwise want_line and want_col are ignored and
// the full message has to match, so rewording an error of Locate breaks this table.
TEST(LocateTest, LinesAndColumns) {
  struct Case {
    std::string content;
    int64_t line;
    std::string symbol;
    std::string encoding;
    int64_t want_line;
    int64_t want_col;
    std::string err;
  };
  const Case cases[] = {
      {"a\nb\n", 3, "", "utf-16", 2, 0, ""},
      {"a\nb\n", 3, "x", "utf-16", 0, 0, "symbol \"x\" not found on line 3"},
      {"a\nb\n", 4, "x", "utf-16", 0, 0, "line 4 out of range (file has 3 lines)"},
      {"a\nb\n", 0, "a", "utf-16", 0, 0, "line 0 out of range (file has 3 lines)"},
      {"one\r\nfoo bar\r\n", 2, "bar", "utf-16", 1, 4, ""},
      {"x = x + x\n", 1, "x", "utf-16", 0, 0, ""},
      {"y = x + x\n", 1, "x", "utf-16", 0, 4, ""},
      {"h\xC3\xA9llo x", 1, "x", "utf-16", 0, 6, ""},
      {"h\xC3\xA9llo x", 1, "x", "utf-8", 0, 7, ""},
      {"h\xC3\xA9llo x", 1, "x", "utf-32", 0, 6, ""},
      {"\xF0\x9F\x98\x80 x", 1, "x", "utf-16", 0, 3, ""},
      {"\xF0\x9F\x98\x80 x", 1, "x", "utf-8", 0, 5, ""},
      {"\xFF\xFE x", 1, "x", "utf-16", 0, 3, ""},
  };
  for (const Case& c : cases) {
    Result<LocatedPosition> got = Locate(c.content, c.line, c.symbol, c.encoding);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().Message();
    EXPECT_EQ(got->line, c.want_line) << c.content;
    EXPECT_EQ(got->character, c.want_col) << c.content << " " << c.encoding;
  }
}

TEST(URITest, PathsToURIsAndBack) {
  EXPECT_EQ(PathToURIForOS("/src/a b.go", "linux"), "file:///src/a%20b.go");
  EXPECT_EQ(PathToURIForOS("/tmp/a#b?c%d", "darwin"), "file:///tmp/a%23b%3Fc%25d");
  EXPECT_EQ(PathToURIForOS("/t/\xC3\xA9", "linux"), "file:///t/%C3%A9");
  EXPECT_EQ(PathToURIForOS("/k/@-_.~$&+,:;=", "linux"), "file:///k/@-_.~$&+,:;=");
  EXPECT_EQ(PathToURIForOS("C:\\src\\a.go", "windows"), "file:///C:/src/a.go");
  EXPECT_EQ(PathToURIForOS("\\\\host\\share\\dir", "windows"), "file://host/share/dir");
  // PathToURI and URIToPath follow the running system, unlike the ForOS calls above. The paths
  // hold what escaping must restore: a space, #, % and a three-byte character.
  for (const std::string p : {"/tmp/a b.go", "/x/#1/%2/\xE2\x82\xAC.ts", "/plain"}) {
    Result<std::string> back = URIToPath(PathToURI(p));
    ASSERT_TRUE(back.ok()) << p;
    EXPECT_EQ(*back, p);
  }

  struct Case {
    std::string uri;
    std::string os;
    std::string want;  // path, or the error text after "!"
  };
  const Case cases[] = {
      {"file://localhost/tmp/x.go", "linux", "/tmp/x.go"},
      {"file:///tmp/a%20b", "linux", "/tmp/a b"},
      {"file:///tmp/x?q=1", "linux", "!URI is not a local file URI"},
      {"file:///tmp/x#f", "linux", "!URI is not a local file URI"},
      {"http:///tmp/x", "linux", "!URI is not a local file URI"},
      {"file:x", "linux", "!URI is not a local file URI"},
      {"file://u@h/x", "linux", "!URI is not a local file URI"},
      {"file:///a%00b", "linux", "!file URI path contains NUL"},
      {"file://h:80/x", "linux", "!file URI has an invalid authority"},
      {"file://", "linux", "!file URI path is empty"},
      {"file://other/x", "linux", "!remote file URI authority \"other\" is not local on linux"},
      {"file:///C:/src/a.go", "windows", "C:\\src\\a.go"},
      {"file://host/share/dir", "windows", "\\\\host\\share\\dir"},
      {"file://host/", "windows", "!UNC file URI is missing a share path"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = URIToPathForOS(c.uri, c.os);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.uri;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.uri;
    } else {
      ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // %zz is not a valid escape, so parsing fails. Just the prefix is compared, which leaves the
  // parser free to word the rest.
  EXPECT_THAT(URIToPath("file:///a%zz").error().Message(), ::testing::StartsWith("parse URI: "));
}

TEST(ResultTextTest, LocationsHoverAndDiagnostics) {
  testing::TempDir dir;
  // The two spaces before func show that quoted source is trimmed, and out.go sits beside ws, not
  // in it, to force an absolute path.
  dir.WriteFile("ws/a.go", "package a\n\n  func Greet() {}\n");
  dir.WriteFile("out.go", "x\n");
  const std::string root = dir.Join("ws");
  const std::string a = PathToURI(root + "/a.go");
  const std::string out = PathToURI(dir.Join("out.go"));

  EXPECT_EQ(FormatLocations(root, "definition", ParseLocations("null")), "no definition found");
  EXPECT_EQ(FormatLocations(root, "definition", ParseLocations(" [] ")), "no definition found");
  EXPECT_EQ(FormatLocations(root, "definition", ParseLocations(R"({"uri":"","range":{}})")), "no definition found");
  EXPECT_EQ(FormatLocations(root, "definition", ParseLocations(R"([{"range":{}}])")), "no definition found");

  const std::string list = "[{\"uri\":\"" + out + "\",\"range\":{\"start\":{\"line\":0,\"character\":0}}}," +
                           "{\"uri\":\"" + a + "\",\"range\":{\"start\":{\"line\":2,\"character\":2}}}," +
                           "{\"uri\":\"http://x/y\",\"range\":{\"start\":{\"line\":4}}}]";
  EXPECT_EQ(FormatLocations(root, "reference", ParseLocations(list)),
            "3 reference(s):\n" + dir.Join("out.go") + ":1  x\na.go:3  func Greet() {}\nhttp://x/y:5");
  // The link with an empty targetUri is dropped, so three links count as two definitions.
  const std::string links = "[{\"targetUri\":\"" + a +
                            "\",\"targetRange\":{\"start\":{\"line\":0}}},{\"targetUri\":\"\"},{\"targetUri\":\"" + a +
                            "\",\"targetRange\":{\"start\":{\"line\":2}}}]";
  EXPECT_EQ(FormatLocations(root, "definition", ParseLocations(links)),
            "2 definition(s):\na.go:1  package a\na.go:3  func Greet() {}");

  EXPECT_EQ(ParseHover("null"), "");
  EXPECT_EQ(ParseHover(R"j({"contents":["text",{"language":"go","value":"func F()"}]})j"), "text\nfunc F()");
  EXPECT_EQ(ParseHover(R"({"contents":{"kind":"markdown","value":"  **x**  "}})"), "**x**");
  EXPECT_EQ(ParseHover(R"({"contents":""})"), "");
  EXPECT_EQ(MarkedToText("42"), "");

  // Severity 0, the default, reads as error, and {0, 4} prints as 1:5. The first message loses its
  // outer blanks but keeps its inner newline. The third entry stays last despite its lower line,
  // since diagnostics keep the order given.
  std::vector<Diagnostic> diags(3);
  diags[0].range.start = {0, 4};
  diags[0].message = " bad\nthing ";
  diags[1].range.start = {2, 0};
  diags[1].severity = 3;
  diags[1].source = "vet";
  diags[1].message = "note";
  diags[2].severity = 2;
  diags[2].message = "w";
  EXPECT_EQ(FormatDiagnostics("a.go", diags),
            "3 diagnostic(s) in a.go:\n1:5 error bad\nthing\n3:1 info [vet] note\n1:1 warning w");
  EXPECT_EQ(FormatDiagnostics("a.go", {}), "no diagnostics for a.go");
  EXPECT_EQ(SeverityName(4), "hint");
  EXPECT_EQ(SeverityName(9), "error");
}

}  // namespace
}  // namespace tw::lsp
