#include "entry.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/crashreport.h"
#include "gtest/gtest.h"
#include "plugin/client_version.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::entry {

// Named so that a report names it.
struct CommandFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace {

namespace fs = std::filesystem;

// A real fault on a page that may not be touched (a null pointer would be
// stopped by the undefined-behaviour sanitizer first).
[[gnu::noinline]] void faultOnThisThread() {
  // PROT_NONE makes the write below raise SIGSEGV, and volatile keeps the compiler from dropping
  // it. Without inlining the function keeps its own name in the stack, which the worker test
  // searches for.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// The whole program entry in a child, with the command line replaced by
// args[0]: "ok" (status 7 when the MCP client version is the program's,
// else 8), "throw" (an exception out of the command line), "segv-worker"
// (a fault on another thread).
TW_TEST_HELPER(Entry) {
  const std::string mode = args.at(0);
  runCLI = [mode](const std::vector<std::string>& cli_args, const std::string& version) -> int {
    // The text holds a mail address so that the test can prove it stays out of the report.
    if (mode == "throw") throw CommandFailure("secret me@example.com");
    if (mode == "segv-worker") {
      // The fault ends the whole process during join, so status 3 appears only if the signal was
      // swallowed.
      std::thread(faultOnThisThread).join();
      return 3;
    }
    const bool version_set = plugin::mcpClientVersion() == version && version == programVersion();
    // The comparison also proves that Main drops the program name. 7 differs from the helper's 0
    // and from the 2 of a caught exception.
    return version_set && cli_args == std::vector<std::string>{"run", "x"} ? 7 : 8;
  };
  std::string prog = "tarnwick", a1 = "run", a2 = "x";
  // argv needs writable strings that outlive Main; the closing null is not counted in argc, hence
  // 3.
  char* argv[] = {prog.data(), a1.data(), a2.data(), nullptr};
  return Main(3, argv);
}

class EntryTest : public ::testing::Test {
 protected:
  std::string fatalDir() const { return home_.data_home() + "/cli-crash-fatal"; }
  // Process 4321 has its log at cli-crash-fatal/4321.log under the data home.
  std::string fatalLog(pid_t pid) const { return fatalDir() + "/" + std::to_string(pid) + ".log"; }
  std::vector<crashreport::Pending> reports() const {
    Result<std::vector<crashreport::Pending>> r = crashreport::List(home_.data_home());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<crashreport::Pending>{};
  }
  testing::TempHome home_;
};

TEST_F(EntryTest, NormalRunLeavesNothingAndReportsTheVersion) {
  EXPECT_STREQ(programVersion(), "v0.0.7");
  testing::ChildProcess child = testing::SpawnSelf("Entry", {"ok"});
  testing::ExitStatus st = child.Wait();
  EXPECT_EQ(st.code, 7) << st.Describe();
  EXPECT_FALSE(fs::exists(fatalLog(child.pid())));
  EXPECT_FALSE(fs::exists(fatalDir()));
  EXPECT_TRUE(reports().empty());
}

TEST_F(EntryTest, ExceptionOnTheMainTaskLeavesOneReportAndNoLog) {
  testing::ChildProcess child = testing::SpawnSelf("Entry", {"throw"});
  testing::ExitStatus st = child.Wait();
  EXPECT_EQ(st.code, 2) << st.Describe();
  EXPECT_FALSE(fs::exists(fatalLog(child.pid())));
  std::vector<crashreport::Pending> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].report.version, "v0.0.7");
  EXPECT_EQ(got[0].report.error_type, "tw::entry::CommandFailure");
  EXPECT_EQ(got[0].report.message.find("me@example.com"), std::string::npos);
}

TEST_F(EntryTest, FaultOnAWorkerLeavesItsLogForTheNextStart) {
  testing::ChildProcess child = testing::SpawnSelf("Entry", {"segv-worker"});
  testing::ExitStatus st = child.Wait();
  // A signal rather than a status shows that the handler re-raised it.
  EXPECT_EQ(st.signal, SIGSEGV) << st.Describe();
  ASSERT_TRUE(fs::exists(fatalLog(child.pid())));
  std::ifstream in(fatalLog(child.pid()));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("fatal error: SIGSEGV"), std::string::npos) << text.str();
  // Until another start, the crash exists only as a log.
  EXPECT_TRUE(reports().empty());

  // The next start turns the log into one report and tidies up.
  testing::ChildProcess next = testing::SpawnSelf("Entry", {"ok"});
  EXPECT_EQ(next.Wait().code, 7);
  std::vector<crashreport::Pending> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].report.version, "v0.0.7");
  EXPECT_NE(got[0].report.stack.find("faultOnThisThread"), std::string::npos) << got[0].report.stack;
  EXPECT_FALSE(fs::exists(fatalLog(child.pid())));
  EXPECT_FALSE(fs::exists(fatalDir()));
}

TEST_F(EntryTest, OnlyExactlyOneMakesTheSkillWatchHelper) {
  struct Case {
    const char* value;
    int code;
  };
  for (const Case& c : {Case{"1", 0}, Case{"1 ", 7}, Case{"true", 7}, Case{"0", 7}}) {
    setenv("TARNWICK_SKILL_WATCH_HELPER", c.value, 1);
    testing::ChildProcess child = testing::SpawnSelf("Entry", {"ok"});
    // The child took its environment when it was spawned, so clearing the variable here keeps it
    // from later children only.
    unsetenv("TARNWICK_SKILL_WATCH_HELPER");
    testing::ExitStatus st = child.Wait();
    EXPECT_EQ(st.code, c.code) << "\"" << c.value << "\": " << st.Describe();
    EXPECT_FALSE(fs::exists(fatalDir())) << c.value;
  }
}

}  // namespace
}  // namespace tw::entry
