/*
 * Checks that tool paths turn into the right disk path and shown name, and that names which are
 * not UTF-8 can be shown and typed back. Most tests register roots in a local PathResolver,
 * resolve some inputs and compare whole ResolvedPath values or single fields. The directories used
 * there are made up, since resolution works on the text. Two tests use process-wide state instead:
 * the directory sets, one of which depends on the home directory, and the built-in tool registry.
 */
#include "tool/builtin/paths.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/path.h"
#include "tool/builtin/builtin.h"
#include "tool/registry.h"
#include "tool/validate.h"

namespace tw::tool::builtin {
namespace {

// Registration and lookup normalise the token alike: " @T/ " is stored as "T", and each spelling
// in the loop comes down to that key. The "U/a" case further down confirms that an ignored
// registration leaves no entry.
TEST(PathResolverTest, TokensAndSubpaths) {
  PathResolver r;
  EXPECT_FALSE(r.Resolve("T").has_value());
  r.RegisterReadRoot(" @T/ ", " /data/ext/ ");
  r.RegisterReadRoot("", "/x");   // ignored
  r.RegisterReadRoot("U", "  ");  // ignored
  const ResolvedPath root{"/data/ext", "T", "/data/ext", "T", true};
  for (const char* token : {"T", "@T", "T//", "  T  ", "T/", "@T/"}) {
    std::optional<ResolvedPath> got = r.Resolve(token);
    ASSERT_TRUE(got.has_value()) << token;
    EXPECT_EQ(*got, root) << token;
  }
  // The shown text is not simply the cleaned path: "T/." keeps its dot while the path is the bare
  // root. "T/a/../../x" cleans to "../x" and so leaves the root, and "Tx/a" fails because a token
  // has to end at a slash, not match as a mere prefix.
  const struct {
    const char* token;
    const char* path;  // empty: does not resolve
    const char* shown;
  } cases[] = {
      {"T/a/../b", "/data/ext/b", "T/b"},
      {"T//b", "/data/ext/b", "T/b"},
      {"T/.", "/data/ext", "T/."},
      {"T/../x", "", ""},
      {"T///b", "", ""},
      {"T/a/../../x", "", ""},
      {"Tx/a", "", ""},
      {"U/a", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<ResolvedPath> got = r.Resolve(c.token);
    if (*c.path == '\0') {
      EXPECT_FALSE(got.has_value()) << c.token;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.token;
    EXPECT_EQ(got->path, c.path) << c.token;
    EXPECT_EQ(got->display_path, c.shown) << c.token;
    EXPECT_EQ(got->root, "/data/ext");
    EXPECT_EQ(got->display_root, "T");
    EXPECT_TRUE(got->external);
  }
}

// A token may itself be an absolute path. The result is then external even though the shown text
// equals the real location.
TEST(PathResolverTest, FileRootAndReplacement) {
  PathResolver r;
  r.RegisterReadRoot("/home/u/notes.txt", "/home/u/notes.txt");
  std::optional<ResolvedPath> got = r.Resolve("/home/u/notes.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->external);
  EXPECT_EQ(got->display_path, "/home/u/notes.txt");
  r.RegisterReadRoot("T", "/one");
  r.RegisterReadRoot("T", "/two");
  EXPECT_EQ(r.Resolve("T")->path, "/two");
}

// What the resolver refuses is taken as an ordinary relative path, token letters included:
// "T/../x" would leave the root, so it is joined to /work and cleaned to /work/x. "../up" shows
// that the work directory is no barrier at this level.
TEST(ResolveReadablePathTest, FallsBackToWorkDirectory) {
  PathResolver r;
  r.RegisterReadRoot("T", "/data/ext");
  const struct {
    const char* path;
    const char* want;
    bool external;
  } cases[] = {
      {"T/a/../b", "/data/ext/b", true},
      {"T/../x", "/work/x", false},
      {"T///b", "/work/T/b", false},
      {"src/main.cpp", "/work/src/main.cpp", false},
      {"", "/work", false},
      {".", "/work", false},
      {"/etc/hosts", "/etc/hosts", false},
      {"~/x", "/work/~/x", false},
      {"../up", "/up", false},
  };
  for (const auto& c : cases) {
    ResolvedPath got = resolveReadablePath("/work", c.path, &r);
    EXPECT_EQ(got.path, c.want) << c.path;
    EXPECT_EQ(got.external, c.external) << c.path;
    if (!c.external) {
      EXPECT_EQ(got, (ResolvedPath{c.want, c.want, c.want, c.want, false})) << c.path;
    }
  }
  EXPECT_EQ(resolveReadablePath("/work", "T", nullptr).path, "/work/T");
  EXPECT_EQ(resolveIn("", "rel/x"), "rel/x");
  EXPECT_EQ(resolveIn("/work", "a/./b/"), "/work/a/b");
}

// Replacement goes by the registered root, not by the resolved path: ext.path is /data/ext/sub,
// yet "/data/ext" shows as "T", and both places in the error text change.
TEST(ResolvedPathTest, DisplayAndErrorText) {
  PathResolver r;
  r.RegisterReadRoot("T", "/data/ext");
  ResolvedPath ext = *r.Resolve("T/sub");
  EXPECT_EQ(ext.DisplayFor("/data/ext/sub/f.txt"), "T/sub/f.txt");
  EXPECT_EQ(ext.DisplayFor("/data/ext"), "T");
  EXPECT_EQ(ext.DisplayFor("/elsewhere/f"), "/elsewhere/f");
  EXPECT_EQ(ext.ErrorText(Error::New("open /data/ext/sub/f.txt: permission denied (/data/ext)")),
            "open T/sub/f.txt: permission denied (T)");
  EXPECT_EQ(ext.ErrorText(Error()), "");
  ResolvedPath ws = resolveReadablePath("/work", "a", &r);
  EXPECT_EQ(ws.DisplayFor("/work/a/b"), "/work/a/b");
  EXPECT_EQ(ws.ErrorText(Error::New("open /work/a: nope")), "open /work/a: nope");
}

// The base token is registered before the threads start, so a reader may dereference each result
// unchecked as long as later registrations leave existing entries alone. The resolver is declared
// before the threads and outlives them.
TEST(PathResolverTest, ConcurrentRegistrationAndLookup) {
  PathResolver r;
  r.RegisterReadRoot("base", "/base");
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_EQ(r.Resolve("base/x")->path, "/base/x");
    });
  }
  for (int i = 0; i < 200; ++i) r.RegisterReadRoot("t" + std::to_string(i), "/d" + std::to_string(i));
  // Destroying a jthread joins it, so the readers are done before the last lookup.
  readers.clear();
  EXPECT_EQ(r.Resolve("t199/f")->path, "/d199/f");
}

// The exact sizes make this test fail when a directory is added or dropped, so change both
// together.
TEST(WalkSetsTest, SkipAndSensitiveDirs) {
  EXPECT_TRUE(skipWalkDirs().count("node_modules"));
  EXPECT_TRUE(skipWalkDirs().count(".git"));
  EXPECT_FALSE(skipWalkDirs().count(".GIT"));
  EXPECT_EQ(skipWalkDirs().size(), 10u);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_TRUE(sensitiveHomeDirs().count(CleanPath(std::string(home) + "/Pictures")));
    EXPECT_EQ(sensitiveHomeDirs().size(), 4u);
  }
}

TEST(RegisterBuiltinsTest, RepeatedCallsAreHarmless) {
  RegisterBuiltins();
  const size_t n = Builtins().size();
  RegisterBuiltins();
  EXPECT_EQ(Builtins().size(), n);
  // The file tools are there, and their schemas compile and judge calls.
  struct Case {
    const char* tool;
    const char* args;
    bool valid;
  };
  for (const Case& c :
       std::vector<Case>{{"read_file", R"({"path":"a","offset":0,"limit":1})", true},
                         {"read_file", R"({"path":"a","limit":0})", false},
                         {"read_file", R"({"path":"a","extra":1})", false},
                         {"write_file", R"({"path":"a","content":""})", true},
                         {"write_file", R"({"path":"a"})", false},
                         {"edit_file", R"({"path":"a","old_string":"x","new_string":""})", true},
                         {"multi_edit", R"({"path":"a","edits":[]})", false},
                         {"multi_edit", R"({"path":"a","edits":[{"old_string":"x","new_string":"y"}]})", true}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    ToolPtr t = LookupBuiltin(c.tool);
    ASSERT_TRUE(t);
    ArgumentValidation v = ValidateArguments(t, c.args);
    // An error means the check could not be carried out; a bad call shows up as violations.
    EXPECT_FALSE(v.error) << v.error.Message();
    EXPECT_EQ(v.violations.empty(), c.valid);
  }
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

// In "a\xe2\x82" the three-byte sequence lacks its last byte, so both bytes that are there get
// escaped one by one.
TEST(NonUTF8NamesTest, EscapedFormRoundTrips) {
  const struct {
    std::string raw;
    std::string shown;
    bool escapes;  // unescaping the shown form gives raw back
  } cases[] = {
      {"plain.txt", "plain.txt", false},       {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt", false},
      {"caf\xe9.txt", "caf\\xe9.txt", true},   {"\xff\xfe", "\\xff\\xfe", true},
      {"a\xe2\x82", "a\\xe2\\x82", true},       // a cut sequence
      {"\xef\xbf\xbd", "\xef\xbf\xbd", false},  // U+FFFD itself is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeNonUTF8(c.raw), c.shown) << c.shown;
    std::optional<std::string> back = unescapeNonUTF8(c.shown);
    EXPECT_EQ(back.has_value(), c.escapes) << c.shown;
    if (back) {
      EXPECT_EQ(*back, c.raw) << c.shown;
    }
  }
  // Only bytes a name that is not UTF-8 needs are read back: never "/",
  // "." or NUL, and nothing that would give valid UTF-8.
  EXPECT_FALSE(unescapeNonUTF8("a\\x2f..\\x2fb"));
  EXPECT_FALSE(unescapeNonUTF8("x\\x00"));
  EXPECT_FALSE(unescapeNonUTF8("caf\\xc3\\xa9"));
  EXPECT_FALSE(unescapeNonUTF8("bad\\xzz"));
}

}  // namespace
}  // namespace tw::tool::builtin
