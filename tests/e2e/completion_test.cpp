// Shell completion and the upgrade command's syntax with the built
// tarnwick; real bash, zsh and fish complete a command word on a
// pseudo-terminal.

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "harness.h"
#include "testing/child_process.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

TEST_F(RunE2E, CompletionScriptsAndCandidates) {
  struct Case {
    const char* shell;
    size_t bytes;
    const char* first_line;
  };
  for (const Case& c : {Case{"bash", 290, "# bash completion for tarnwick\n"}, Case{"zsh", 310, "#compdef tarnwick\n"},
                        Case{"fish", 288, "function __tarnwick_completion\n"}}) {
    Outcome o = Run({"completion", c.shell});
    EXPECT_EQ(o.code, 0) << c.shell << o.err;
    EXPECT_EQ(o.out.size(), c.bytes) << c.shell;
    EXPECT_EQ(o.out.rfind(c.first_line, 0), 0u) << c.shell;
  }

  Outcome roots = Run({"completion", "__complete", "1", "tarnwick", ""});
  EXPECT_EQ(roots.code, 0);
  std::vector<std::string> lines = Split(TrimSpace(roots.out), "\n");
  ASSERT_EQ(lines.size(), 24u) << roots.out;
  EXPECT_EQ(lines.front(), "run");
  EXPECT_EQ(lines.back(), "help");
  for (const char* alias : {"code", "hooks", "update"}) EXPECT_EQ(std::count(lines.begin(), lines.end(), alias), 0);

  EXPECT_EQ(Run({"completion", "__complete", "2", "tarnwick", "run", "--output-format=s"}).out,
            "--output-format=stream-json\n");
  // The configured model references come from the home's configuration.
  Outcome models = Run({"completion", "__complete", "4", "tarnwick", "chat", "--resume", "--model", ""});
  EXPECT_EQ(models.code, 0);
  EXPECT_NE(models.out.find("/"), std::string::npos) << models.out;
  EXPECT_EQ(Run({"completion", "__complete", "4", "tarnwick", "run", "--resume", "--model", ""}).out, "");

  Outcome ksh = Run({"completion", "ksh"});
  EXPECT_EQ(ksh.code, 2);
  EXPECT_EQ(ksh.err, "unknown shell \"ksh\" (want bash, zsh, or fish)\n");
  Outcome bad = Run({"completion", "__complete", "x", "tarnwick"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(RunE2E, UpgradeSyntax) {
  Outcome extra = Run({"upgrade", "now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "error: upgrade accepts no positional arguments\n");
  Outcome unknown = Run({"update", "--channel", "beta"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err.rfind("error: ", 0), 0u) << unknown.err;
  Outcome help = Run({"upgrade", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("check for updates without installing"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("reinstall even if already on the latest version"), std::string::npos);
}

// Every Tab starts the program, so what the loader maps at start is paid on
// each one: the HTTP library (and the TLS, Kerberos, LDAP, SSH libraries it
// brings) is loaded only when a request is made, OpenSSL only by the first
// digest or TLS connection, never at start.
TEST_F(RunE2E, StartLoadsNoHTTPLibrary) {
  testing::CommandResult r = testing::RunCommand({"env", "LD_TRACE_LOADED_OBJECTS=1", TARNWICK_BIN}, "", ws_);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* lib : {"libcurl", "libgnutls", "libldap", "libssh2", "libkrb5", "libssl", "libcrypto"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " loaded at start:\n" << r.out;
}

// The archive library (used only when the upgrade unpacks a release), the
// image codecs (used only when an image is read or made) and SQLite (used
// only when a database is opened) are loaded when first needed, so that no
// start maps them or the libraries they bring.
TEST_F(RunE2E, StartLoadsNoArchiveImageOrDatabaseLibrary) {
  testing::CommandResult r = testing::RunCommand({"env", "LD_TRACE_LOADED_OBJECTS=1", TARNWICK_BIN}, "", ws_);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* lib : {"libarchive", "libacl", "libnettle", "libxml2", "liblzma", "liblz4", "libbz2", "libz.so",
                          "libwebp", "libgif", "libstb", "libsqlite3"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " loaded at start:\n" << r.out;
}

// ICU is loaded by the first character classification or conversion that
// needs it; the Markdown parser, the Unicode tables and the compressor are
// linked into the program from their archives: no start maps any of them.
TEST_F(RunE2E, StartLoadsNoUnicodeMarkdownOrCompressionLibrary) {
  testing::CommandResult r = testing::RunCommand({"env", "LD_TRACE_LOADED_OBJECTS=1", TARNWICK_BIN}, "", ws_);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* lib : {"libicuuc", "libicui18n", "libicudata", "libcmark-gfm", "libutf8proc", "libzstd"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " loaded at start:\n" << r.out;
}

// Each shell loads the script that `tarnwick completion <shell>` prints and
// completes "tarnwick ru" with one Tab.
TEST_F(RunE2E, ShellsCompleteACommandWord) {
  testing::TempDir bin;
  fs::create_symlink(TARNWICK_BIN, bin.Join("tarnwick"));
  struct Shell {
    const char* name;
    std::vector<std::string> argv;
    std::string load;   // typed before the test line
    std::string probe;  // a line that prints 42 once the shell has read it
  };
  const std::vector<Shell> shells = {
      {"bash", {"bash", "--norc", "--noprofile", "-i"}, "source " + bin.Join("script") + "\n", "echo $((40 + 2))\n"},
      {"zsh",
       {"zsh", "-f", "-i"},
       "autoload -Uz compinit && compinit -u -D && source " + bin.Join("script") + "\n",
       "echo $((40 + 2))\n"},
      {"fish", {"fish", "--no-config", "-i"}, "source " + bin.Join("script") + "\n", "echo (math 40 + 2)\n"},
  };
  for (const Shell& sh : shells) {
    SCOPED_TRACE(sh.name);
    Outcome script = Run({"completion", sh.name});
    ASSERT_EQ(script.code, 0);
    bin.WriteFile("script", script.out);
    std::vector<std::string> env = testing::PtyTerminal::DefaultEnv();
    testing::PtyTerminal::SetEnv(env, "PATH", bin.path() + ":/usr/bin:/bin");
    testing::PtyTerminal::SetEnv(env, "PS1", "$ ");
    testing::PtyTerminal::SetEnv(env, "TARNWICK_HOME", home_.data_home());
    testing::PtyTerminal::SetEnv(env, "XDG_CONFIG_HOME", home_.Join("xdg-config"));
    testing::PtyTerminal::SetEnv(env, "XDG_DATA_HOME", home_.Join("xdg-data"));
    auto term = testing::PtyTerminal::Spawn(testing::PtyOptions{.argv = sh.argv, .env = env, .cwd = ws_});
    ASSERT_TRUE(term.ok()) << term.error().Message();
    ASSERT_FALSE((*term)->Type(sh.load));
    // The script is loaded once the shell has answered the next line.
    ASSERT_FALSE((*term)->Type(sh.probe));
    ASSERT_TRUE((*term)->WaitText("42"));
    ASSERT_FALSE((*term)->Type("tarnwick ru"));
    ASSERT_FALSE((*term)->Key("tab"));
    // The candidate and the space after it: the next character lands after
    // "run ".
    ASSERT_FALSE((*term)->Type("Q"));
    EXPECT_TRUE((*term)->WaitText("tarnwick run Q"));
  }
}

}  // namespace
}  // namespace tw::e2e
