// Crash reports end to end: a helper dies of a fatal signal, its next start
// captures the log, and the built tarnwick lists and sends the report; the
// headless run's trajectory.

#include <sys/mman.h>
#include <sys/stat.h>

#include <regex>

#include "base/environment.h"
#include "crashreport/crashreport.h"
#include "crashreport/fatal.h"
#include "harness.h"
#include "testing/child_process.h"

namespace tw::e2e {
namespace {

// Runs in a child process because it has to die. The handler is installed first, so the fatal
// signal finds it in place; exit code 3 is reached only if the write below did not trap.
TW_TEST_HELPER(E2ECrashAfterInstall) {
  std::function<void()> restore = crashreport::InstallFatalOutput(args.at(0));
  // A PROT_NONE page is mapped but allows no access, so the store raises SIGSEGV reliably. The
  // volatile cast keeps the compiler from dropping a store whose value is not read.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  return 3;
}

TW_TEST_HELPER(E2ENextStart) {
  crashreport::CaptureFatalDumps(args.at(0), "0.1.0");
  return 0;
}

class ReportE2E : public RunE2E {
 protected:
  // The order matters: the second helper can only capture what the first left under the same data
  // home, so the crash is waited for before the next start is spawned.
  void crashAndRestart() {
    testing::ChildProcess crash = testing::SpawnSelf("E2ECrashAfterInstall", {home_.data_home()});
    EXPECT_EQ(crash.Wait().signal, SIGSEGV);
    EXPECT_TRUE(testing::SpawnSelf("E2ENextStart", {home_.data_home()}).Wait().success());
  }
};

TEST_F(ReportE2E, ListAndSendACapturedCrash) {
  crashAndRestart();
  Outcome list = Run({"report", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  std::smatch m;
  // regex_match has to cover the whole output, so exactly one report line is accepted, ending in
  // one newline. Group 1 is the report id that the send message must repeat later.
  ASSERT_TRUE(std::regex_match(list.out, m,
                               std::regex("([0-9]{20}-[0-9]+-[0-9a-f]{16})  "
                                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  linux/"
                                          "(amd64|arm64)  0\\.1\\.0\n")))
      << list.out;
  const std::string id = m[1];

  // A send without an endpoint fails with exit 1 but must keep the report, because the second send
  // below expects to deliver the same id.
  Outcome unconfigured = Run({"report", "send"});
  EXPECT_EQ(unconfigured.code, 1);
  EXPECT_EQ(unconfigured.err,
            "error: report upload failed; the local report was kept: Tarnwick report endpoint is not configured; the "
            "report remains available locally\n");

  server_.Enqueue(testing::JsonResponse(201, "{}"));
  ASSERT_FALSE(env::Set("TARNWICK_REPORT_ENDPOINT", server_.url() + "/crash"));
  Outcome sent = Run({"report", "send"});
  // Unset directly after the run and ahead of the checks on its result, so a failed check there
  // cannot leave the endpoint set for later tests.
  ASSERT_FALSE(env::Unset("TARNWICK_REPORT_ENDPOINT"));
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "Sent CLI crash report " + id + ".\n");
  // Exactly one request also proves that the unconfigured attempt did not reach this server.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/crash");
  EXPECT_NE(server_.requests()[0].body.find("\"errorMessage\":\"fatal error: SIGSEGV"), std::string::npos);
  EXPECT_EQ(Run({"report", "list"}).out, "No pending CLI crash reports.\n");
}

TEST_F(RunE2E, TrajectoryHasOneLinePerEventFromOne) {
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  const std::string path = JoinPath(ws_, "t.jsonl");
  // "stale" is not JSON, so if the run appended to the old file instead of replacing it, parsing
  // the first line would fail.
  std::ofstream(path) << "stale\n";
  Outcome o = Run({"run", "--trajectory", "t.jsonl", "hello"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::ifstream in(path);
  std::string line;
  uint64_t seq = 0;
  bool saw_turn_done = false;
  while (std::getline(in, line)) {
    Result<json::Value> v = json::Value::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    // Incremented before the comparison: the first line must carry seq 1, the second 2, with no
    // gap or repeat.
    ++seq;
    EXPECT_EQ(*v->Find("schema_version")->AsInt64(), 1);
    EXPECT_EQ(static_cast<uint64_t>(*v->Find("seq")->AsInt64()), seq);
    if (auto ev = v->Find("event"); ev && ev->Find("kind") && ev->Find("kind")->AsString() == "turn_done") {
      saw_turn_done = true;
    }
  }
  // A lower bound leaves room for further events and fails on an empty file, where the loop checks
  // nothing.
  EXPECT_GE(seq, 3u);
  EXPECT_TRUE(saw_turn_done);
}

TEST_F(RunE2E, NewTrajectoryFileIsPrivate) {
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--trajectory", "new.jsonl", "hello"});
  EXPECT_EQ(o.code, 0) << o.err;
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(ws_, "new.jsonl").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tw::e2e
