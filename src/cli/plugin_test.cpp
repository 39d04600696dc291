// The plugin command: its argument rules, the redaction of the install
// tool's result, and the list, show, doctor, enable and install steps over
// a real data home and a package folder.

#include "cli/plugin.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "pluginpkg/installed.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

struct Outcome {
  int code = 0;
  std::string out, err;
};

// Reads the stream from its start and closes it, so the handle must not be used afterwards. The
// rewind is needed both to go back and to switch the stream from writing to reading.
std::string drain(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs the command in this process with temporary files as its streams, and reads them once it has
// returned.
Outcome Plugin(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.code = pluginCommand(args, out, err);
  o.out = drain(out);
  o.err = drain(err);
  return o;
}

// The first document checks key order, a credential name in capitals and a name that merely begins
// with "token". The second checks that an object under a credential name is replaced whole, and
// that "<", ">" and "&" are escaped inside an array.
TEST(PluginCommandTest, TheInstallResultIsRedactedWithSortedKeys) {
  Result<std::string> r =
      redactInstallSourceJSON(R"({"status":"planned","ok":true,"planId":"p-1","env":{"API_KEY":"k"},"tokenCount":3})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"env":{"API_KEY":"[REDACTED]"},"ok":true,"planId":"p-1","status":"planned","tokenCount":3})");
  Result<std::string> nested =
      redactInstallSourceJSON(R"({"a":[{"client-secret":{"x":1}},"<b>&"],"headers":{"Authorization":"x"}})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*nested, R"({"a":[{"client-secret":"[REDACTED]"},"\u003cb\u003e\u0026"],"headers":{"Authorization":"x"}})");
}

TEST(PluginCommandTest, SensitiveNames) {
  // These match through lowercasing, trimming, or a word bounded by "_", "-" or an end of the
  // name.
  for (const char* k : {"apiKey", "API_KEY", "api-key", "access_token", "client-secret", "db_password", "PASSWD",
                        "x_pwd", "my-pwd-file", "private_key", " token "}) {
    EXPECT_TRUE(sensitiveMemberName(k)) << k;
  }
  // "tokenCount" and "secretary" go on with a letter after the word, and a bare "pwd" lacks the
  // separator it needs in front.
  for (const char* k : {"tokenCount", "headers", "Authorization", "pwd", "secretary", "planId"}) {
    EXPECT_FALSE(sensitiveMemberName(k)) << k;
  }
}

TEST(PluginCommandTest, UsageAndArgumentErrors) {
  // Gives the test a home without plug-ins, which the "not installed" cases and the empty listing
  // rely on.
  tw::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"install", "src"}, 2, "plugin install writes files; re-run with --yes to apply, or --dry-run to preview\n"},
      {{"install", "--yes"}, 2, "plugin install requires exactly one source\n"},
      {{"install", "a", "b", "--yes"}, 2, "plugin install requires exactly one source\n"},
      {{"install", "a", "--name"}, 2, "--name requires a value\n"},
      {{"install", "a", "--force"}, 2, "unknown plugin install flag \"--force\"\n"},
      {{"remove", "a", "b"}, 2, "plugin remove requires a plugin name\n"},
      {{"remove", "a"}, 2, "plugin remove writes files; re-run with --yes to apply\n"},
      {{"uninstall", "--all"}, 2, "unknown plugin remove flag \"--all\"\n"},
      {{"show"}, 2, "plugin show requires a plugin name\n"},
      {{"doctor", "a", "b"}, 2, "plugin doctor requires a plugin name\n"},
      {{"enable"}, 2, "plugin enable/disable requires a plugin name\n"},
      {{"enable", "x"}, 1, "plugin \"x\" is not installed\n"},
      {{"show", "x"}, 1, "plugin \"x\" is not installed\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Plugin(c.args);
    EXPECT_EQ(o.code, c.code) << c.err;
    // Compares the whole error text, so an extra line, such as the usage, would fail the case.
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  Outcome usage = Plugin({});
  EXPECT_EQ(usage.code, 0);
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(usage.err.rfind("usage:\n  tarnwick plugin install <source>", 0), 0u);
  Outcome frob = Plugin({"frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_EQ(frob.err.rfind("unknown plugin command \"frob\"\n\nusage:\n", 0), 0u);
  EXPECT_EQ(Plugin({"list"}).out, "no plugins installed\n");
}

TEST(PluginCommandTest, ListShowDoctorAndEnable) {
  tw::testing::TempHome home;
  tw::testing::TempDir pkg;
  // The description carries sequences that clear the screen and set the window title; the escape
  // and bell bytes must not survive into the output.
  pkg.WriteFile("tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"acme","version":"1.0.0",
    "description":"\u001b[2J\u001b]0;owned\u0007tidy",
    "contributes":{"skills":"skills","hooks":{"SessionStart":[{"contextFile":"README.md"}]}}})");
  pkg.WriteFile("README.md", "notes\n");
  // The doubled backslash leaves "\e" in the file, which a double-quoted YAML string reads as the
  // escape character.
  pkg.WriteFile("skills/fmt/SKILL.md", "---\nname: fmt\ndescription: \"\\e[31mred\\e[0m formats\"\n---\nFormat.\n");
  ASSERT_FALSE(pluginpkg::Upsert(home.data_home(), {"acme", "./pkg", pkg.path(), "1.0.0", "", "native", true}));
  // A second row over the same folder, disabled and without source or version, covers the "-"
  // placeholder and the empty last column.
  ASSERT_FALSE(pluginpkg::Upsert(home.data_home(), {"bare", "", pkg.path(), "", "", "native", false}));

  // The extra word shows that list takes no arguments and does not refuse them.
  EXPECT_EQ(Plugin({"list", "ignored"}).out, "acme\tenabled\t1.0.0\t./pkg\nbare\tdisabled\t-\t\n");
  Outcome show = Plugin({"show", "acme"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find('\x07'), std::string::npos) << show.out;
  EXPECT_EQ(show.out.rfind("name: acme\nversion: 1.0.0\nenabled: true\nkind: native\nroot: " + pkg.path() + "\n", 0),
            0u)
      << show.out;
  EXPECT_NE(show.out.find("skills:\n  /acme:fmt\t"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("hooks:\n  SessionStart\tmatch=*\tREADME.md\n"), std::string::npos) << show.out;

  Outcome doctor = Plugin({"doctor", "acme"});
  EXPECT_EQ(doctor.code, 0) << doctor.err;
  // An exact match: this manifest has no requirements, provisions or runtime, so nothing may
  // precede the "ok" line.
  EXPECT_EQ(doctor.out, "ok: acme (" + pkg.path() + ")\n");

  Outcome disable = Plugin({"disable", "acme"});
  EXPECT_EQ(disable.out, "disabled acme\n");
  // The prefix is 14 characters long: 4 for the name, 8 for the status and two tabs. A new run
  // reads it, so the change must have been stored.
  EXPECT_EQ(Plugin({"list"}).out.substr(0, 14), "acme\tdisabled\t");
}

TEST(PluginCommandTest, InstallPlansWithDryRunAndAppliesWithYes) {
  tw::testing::TempHome home;
  tw::testing::TempDir pkg;
  pkg.WriteFile("tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"notes","version":"0.1.0",
    "contributes":{"skills":"skills"}})");
  pkg.WriteFile("skills/jot/SKILL.md", "---\nname: jot\ndescription: jots\n---\nJot it.\n");
  // With both flags given, the dry run wins; the empty listing that follows proves that nothing
  // was installed.
  Outcome plan = Plugin({"install", pkg.path(), "--yes", "--dry-run"});
  ASSERT_EQ(plan.code, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("\"status\":\"planned\""), std::string::npos) << plan.out;
  EXPECT_EQ(Plugin({"list"}).out, "no plugins installed\n");

  Outcome apply = Plugin({"install", pkg.path(), "--yes"});
  ASSERT_EQ(apply.code, 0) << apply.out << apply.err;
  EXPECT_EQ(Plugin({"list"}).out.rfind("notes\tenabled\t0.1.0\t", 0), 0u);
  // Relies on the install just above, and takes the plug-in by its manifest name, not by the path
  // it came from.
  Outcome removed = Plugin({"remove", "notes", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(Plugin({"list"}).out, "no plugins installed\n");
}

}  // namespace
}  // namespace tw::cli
