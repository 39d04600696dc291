#include "gtest/gtest.h"
#include "sandbox/shell.h"

namespace tw::sandbox {
namespace {

TEST(ShellArgvTest, PosixAndPowerShell) {
  EXPECT_EQ((Shell{}).Argv("ls > NUL"), (std::vector<std::string>{"bash", "-c", "ls >/dev/null"}));
  EXPECT_EQ((Shell{ShellKind::kZsh, "/bin/zsh"}).Argv("x"), (std::vector<std::string>{"/bin/zsh", "-c", "x"}));
  EXPECT_EQ((Shell{static_cast<ShellKind>(9), ""}).Argv("x")[0], "bash");

  auto ps = (Shell{ShellKind::kPowerShell, ""}).Argv("Get-Item x > /dev/null 2>&1");
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0], "powershell");
  EXPECT_EQ((std::vector<std::string>{ps[1], ps[2], ps[3]}),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  const std::string prelude = PowerShellUTF8Script("");
  EXPECT_EQ(prelude.size(), 200u);
  ASSERT_GT(ps[4].size(), 309u);
  EXPECT_EQ(ps[4].substr(0, 200), prelude);
  EXPECT_EQ(ps[4].substr(200, 109),
            "if($PSVersionTable.PSVersion.Major -lt 6){try{$PSDefaultParameterValues['Out-File:Encoding']='utf8'}"
            "catch{}};");
  EXPECT_EQ(ps[4].substr(309), "Get-Item x >$null 2>&1");
  EXPECT_EQ(PowerShellUTF8Script("x").substr(200), "x");
}

TEST(ShellArgvTest, SupportsChaining) {
  struct Case {
    ShellKind kind;
    const char* path;
    bool want;
  };
  for (const Case& c : {Case{ShellKind::kBash, "", true}, Case{ShellKind::kSh, "/bin/sh", true},
                        Case{ShellKind::kPowerShell, "/usr/local/bin/PWSH", true},
                        Case{ShellKind::kPowerShell, "C:\\ps\\pwsh.exe", true},
                        Case{ShellKind::kPowerShell, "C:\\ps\\powershell.exe", false},
                        Case{ShellKind::kPowerShell, "powershell", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ((Shell{c.kind, c.path}).SupportsChaining(), c.want);
  }
}

TEST(NormalizeNullRedirectsTest, Table) {
  struct Case {
    const char* in;
    const char* device;
    const char* want;
  };
  const Case cases[] = {
      {"ls > nul", "/dev/null", "ls >/dev/null"},
      {"ls 2>  $NULL", "/dev/null", "ls 2>/dev/null"},
      {"ls &>> NUL", "/dev/null", "ls &>>/dev/null"},
      {"ls >\t/dev/null", "/dev/null", "ls >/dev/null"},
      {"ls > /dev/null 2>&1", "$null", "ls >$null 2>&1"},
      {"ls > /DEV/NULL", "$null", "ls > /DEV/NULL"},
      {"echo '> nul' \"2> nul\"", "/dev/null", "echo '> nul' \"2> nul\""},
      {"echo \\> nul", "/dev/null", "echo \\> nul"},
      {"echo `> nul", "/dev/null", "echo `> nul"},
      {"cp a > nul.txt", "/dev/null", "cp a > nul.txt"},
      {"x > nul1", "/dev/null", "x > nul1"},
      {"(x > nul)", "/dev/null", "(x >/dev/null)"},
      {"x > nul; y", "/dev/null", "x >/dev/null; y"},
      {"foo2> nul", "/dev/null", "foo2>/dev/null"},
      {"x < nul", "/dev/null", "x < nul"},
      {"x >& nul", "/dev/null", "x >& nul"},
      {"echo \"a\\\" > nul\" > nul", "/dev/null", "echo \"a\\\" > nul\" >/dev/null"},
      {"echo 'open > nul", "/dev/null", "echo 'open > nul"},
      {"x >nul", "/dev/null", "x >/dev/null"},
      {"", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeNullRedirects(c.in, c.device), c.want);
  }
}

}  // namespace
}  // namespace tw::sandbox
