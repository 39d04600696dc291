#include "browser/cdp/launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "browser/cdp/conn.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::browser::cdp {
namespace {

namespace fs = std::filesystem;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;

// A browser stand-in: records its arguments, writes the port file into its
// profile when asked and stays until it is killed.
std::string fakeChrome(const TempDir& dir, const std::string& name, bool write_port) {
  const std::string path = JoinPath(dir.path(), name);
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir.path() + "/argv\"\n";
  if (write_port) {
    script +=
        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
        "printf '4711\\n/devtools/browser/fake\\n' > \"$d/DevToolsActivePort\"\n";
  }
  script += "echo starting >&2\nexec sleep 600\n";
  dir.WriteFile(name, script, 0755);
  return path;
}

bool groupAlive(pid_t pgid) {
  return ::kill(-pgid, 0) == 0;
}

TEST(LaunchTest, TheArgumentsComeInTheirOrder) {
  Options o;
  o.chrome_args = {"--no-sandbox", "--disable-gpu"};
  EXPECT_EQ(
      chromeArgs(o, "/p"),
      (std::vector<std::string>{
          "--remote-debugging-port=0", "--user-data-dir=/p", "--no-first-run", "--no-default-browser-check",
          "--disable-background-networking", "--disable-backgrounding-occluded-windows",
          "--disable-renderer-backgrounding", "--disable-features=Translate,MediaRouter", "--password-store=basic",
          "--window-size=1280,900", "--use-mock-keychain", "--no-sandbox", "--disable-gpu", "about:blank"}));
  o.headless = true;
  o.chrome_args.clear();
  const std::vector<std::string> headless = chromeArgs(o, "/p");
  EXPECT_EQ(std::vector<std::string>(headless.end() - 3, headless.end()),
            (std::vector<std::string>{"--headless=new", "--hide-scrollbars", "about:blank"}));
}

// A launched stand-in gets the arguments, its port is read, and Stop leaves
// neither process nor temporary profile.
TEST(LaunchTest, ALaunchedBrowserIsStoppedWithItsProfile) {
  TempDir dir;
  Options o;
  o.chrome_path = fakeChrome(dir, "chrome", true);
  o.chrome_args = {"--extra"};
  auto launched = launchChrome(Background(), o);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  auto& [browser, url] = *launched;
  EXPECT_EQ(url, "ws://127.0.0.1:4711/devtools/browser/fake");
  EXPECT_TRUE(browser->owned());
  EXPECT_TRUE(HasPrefix(fs::path(browser->dir()).filename().string(), "tarnwick-chrome-"));
  EXPECT_TRUE(fs::exists(browser->dir()));
  Result<std::string> argv = ReadWholeFile(JoinPath(dir.path(), "argv"));
  ASSERT_TRUE(argv.ok());
  EXPECT_EQ(*argv, Join(chromeArgs(o, browser->dir()), "\n") + "\n");
  const pid_t pid = browser->pid();
  ASSERT_TRUE(groupAlive(pid));
  browser->Stop();
  browser->Stop();
  EXPECT_FALSE(groupAlive(pid));
  EXPECT_FALSE(fs::exists(browser->dir()));
  EXPECT_EQ(browser->Stderr(), "starting\n");
}

// The call that launches the browser bounds only the wait for its port:
// the browser lives on after that call's context ends, until Stop.
TEST(LaunchTest, TheBrowserOutlivesTheLaunchingCall) {
  TempDir dir;
  Options o;
  o.chrome_path = fakeChrome(dir, "chrome", true);
  auto [ctx, cancel] = WithCancel(Background());
  auto launched = launchChrome(ctx, o);
  cancel();
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  const pid_t pid = launched->first->pid();
  EXPECT_TRUE(groupAlive(pid));
  EXPECT_TRUE(fs::exists(launched->first->dir()));
  launched->first->Stop();
  EXPECT_FALSE(groupAlive(pid));

  // A context that has ended stops the wait at once, and nothing is left.
  auto [done, end] = WithCancel(Background());
  end();
  o.chrome_path = fakeChrome(dir, "silent", false);
  auto refused = launchChrome(done, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kErrCanceled)) << refused.error().Message();
}

// A browser that dies at once is named by the last line it wrote; a stale
// port file of a kept profile is never taken for the new browser's.
TEST(LaunchTest, AFailedLaunchLeavesNothing) {
  TempDir dir;
  dir.WriteFile("boom", "#!/bin/sh\necho warming up >&2\necho boom >&2\nexit 1\n", 0755);
  Options o;
  o.chrome_path = JoinPath(dir.path(), "boom");
  o.launch_timeout = std::chrono::seconds(1);
  auto failed = launchChrome(Background(), o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cdp: browser did not write DevToolsActivePort within 1s: boom");

  const std::string profile = JoinPath(dir.path(), "profile");
  fs::create_directories(profile);
  std::ofstream(JoinPath(profile, "DevToolsActivePort")) << "9999\n/devtools/browser/stale\n";
  o.chrome_path = fakeChrome(dir, "silent", false);
  o.user_data_dir = profile;
  auto stale = launchChrome(Background(), o);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "cdp: browser did not write DevToolsActivePort within 1s: starting");
  EXPECT_TRUE(fs::exists(profile));
}

TEST(LaunchTest, TheExecutableIsFoundOrNamed) {
  TempDir dir;
  EXPECT_EQ(chromePath(JoinPath(dir.path(), "nope"), {}).error().Message(),
            "cdp: chrome_path " + JoinPath(dir.path(), "nope") + ": stat " + JoinPath(dir.path(), "nope") +
                ": no such file or directory");
  const std::string bin = JoinPath(dir.path(), "bin");
  fs::create_directories(bin);
  dir.WriteFile("bin/chromium", "#!/bin/sh\n", 0755);
  dir.WriteFile("other", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", JoinPath(dir.path(), "empty"));
    ScopedEnv t("TARNWICK_CHROME", JoinPath(dir.path(), "missing"));
    ScopedEnv c("CHROME_PATH", JoinPath(dir.path(), "other"));
    EXPECT_EQ(chromePath("", {}).value(), JoinPath(dir.path(), "other"));
  }
  {
    ScopedEnv path("PATH", "relative/bin:" + JoinPath(dir.path(), "empty"));
    ScopedEnv t("TARNWICK_CHROME", "");
    ScopedEnv c("CHROME_PATH", "");
    EXPECT_EQ(chromePath("", {}).error().Message(),
              "cdp: no Chrome, Chromium, or Edge binary found; set browser.chrome_path or TARNWICK_CHROME");
  }
  // A browser planted where the task's commands write is passed over: the
  // system's starts instead, and alone it is named.
  {
    ScopedEnv path("PATH", bin + ":/usr/bin");
    ScopedEnv t("TARNWICK_CHROME", "");
    ScopedEnv c("CHROME_PATH", "");
    EXPECT_EQ(chromePath("", {}).value(), JoinPath(bin, "chromium"));
    EXPECT_EQ(chromePath("", {dir.path()}).value(), "/usr/bin/chromium");
  }
  {
    ScopedEnv path("PATH", bin);
    ScopedEnv t("TARNWICK_CHROME", "");
    ScopedEnv c("CHROME_PATH", "");
    EXPECT_EQ(chromePath("", {dir.path()}).error().Message(),
              "cdp: " + JoinPath(bin, "chromium") +
                  " lies in a directory this task can write, so it is not launched; set browser.chrome_path to a "
                  "browser outside it");
  }
}

// The system's Chromium, headless: launched, reached over its DevTools
// socket, and gone with its profile after Stop.
TEST(LaunchTest, TheSystemChromiumAnswersOverDevTools) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is not installed; run scripts/setup";
  Options o;
  o.chrome_path = "/usr/bin/chromium";
  o.headless = true;
  o.chrome_args = {"--no-sandbox", "--disable-gpu"};
  o.launch_timeout = std::chrono::seconds(45);
  auto launched = launchChrome(Background(), o);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  auto& [browser, url] = *launched;
  EXPECT_TRUE(HasPrefix(url, "ws://127.0.0.1:")) << url;
  {
    Result<std::unique_ptr<Conn>> conn = Conn::Dial(Background(), url);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    Result<json::Value> version = (*conn)->Call(Background(), "", "Browser.getVersion");
    ASSERT_TRUE(version.ok()) << version.error().Message();
    EXPECT_TRUE(HasPrefix(version->Find("product")->AsString(), "HeadlessChrome/") ||
                HasPrefix(version->Find("product")->AsString(), "Chrome/"))
        << version->Raw();
  }
  const pid_t pid = browser->pid();
  const std::string profile = browser->dir();
  browser->Stop();
  // Its helpers die with it; the last are reaped a moment after.
  EXPECT_TRUE(tw::testing::Eventually([&] { return !groupAlive(pid); }));
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace tw::browser::cdp
