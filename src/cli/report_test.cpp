/*
 * Tests the report command end to end over temporary files, with the upload replaced by a
 * recorder. Each test fills the crash store through capture, runs the command with given arguments
 * and input, and checks exit code, both output streams, the recorded uploads and what is left in
 * the store.
 */
#include "cli/report.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "crashreport/crashreport.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// The code starts at -1, which the command does not return, so an unset result cannot pass for a
// real one.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads from the start whatever was written and closes the file, so the handle must not be used
// afterwards.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sendCLIReport;
    // The recorder captures the fixture, so TearDown has to put the saved function back before the
    // fixture goes away. It notes the version even when it then returns send_error_, so sent_
    // counts attempts.
    sendCLIReport = [this](const Context&, const crashreport::Report& r, const netclient::ProxySpec&) {
      sent_.push_back(r.version);
      return send_error_;
    };
  }
  void TearDown() override { sendCLIReport = saved_; }

  Outcome run(const std::vector<std::string>& args, bool interactive = false, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    // Without the rewind the command would read from the end of the file and see no input.
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome o;
    o.code = reportCommandWithIO(args, interactive, in, out, err);
    std::fclose(in);
    o.out = drain(out);
    o.err = drain(err);
    return o;
  }
  // Returns the id that an empty id loads, which is the report the default form and a bare "send"
  // will pick.
  std::string capture() {
    EXPECT_FALSE(crashreport::CapturePanic(config::TarnwickHomeDir(), "1.0.0", "T", ""));
    auto p = crashreport::Load(config::TarnwickHomeDir(), "");
    return p.ok() ? p->id : std::string();
  }
  // A failed listing also counts as 0.
  size_t stored() {
    auto all = crashreport::List(config::TarnwickHomeDir());
    return all.ok() ? all->size() : 0;
  }

  testing::TempHome home_;
  std::vector<std::string> sent_;
  Error send_error_;
  decltype(sendCLIReport) saved_;
};

TEST_F(ReportCommandTest, EmptyStoreAndUsage) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"show"}, {"send"}, {"delete"}, {"LIST"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "No pending CLI crash reports.\n");
    EXPECT_EQ(o.err, "");
  }
  // One case for each way to get the usage: an id after "list", too many arguments and an unknown
  // action.
  for (auto args : std::vector<std::vector<std::string>>{{"list", "x"}, {"show", "a", "b"}, {"frob"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Usage:\n  tarnwick report                 preview", 0), 0u) << o.err;
  }
  // With a report in the store, an unknown id is an error with code 1, unlike the empty store
  // above.
  capture();
  Outcome missing = run({"show", "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: CLI crash report \"x\" not found\n");
}

TEST_F(ReportCommandTest, PipePreviewsOnlyAndListShowsOneLine) {
  const std::string id = capture();
  Outcome o = run({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("CLI crash report " + id + "\nCaptured: " + crashreport::IDTimeRFC3339(id) + "\n\n{\n", 0), 0u)
      << o.out;
  const std::string tail = "\n\nPreview only. Run `tarnwick report send " + id + "` to send this report.\n";
  ASSERT_GE(o.out.size(), tail.size());
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
  EXPECT_TRUE(sent_.empty());

  Outcome list = run({"list"});
  EXPECT_EQ(list.out, id + "  " + crashreport::IDTimeRFC3339(id) + "  linux/" + std::string(crashreport::TargetArch()) +
                          "  1.0.0\n");
}

TEST_F(ReportCommandTest, PromptAnswers) {
  capture();
  // In order: end of input, an empty line, a plain no, and a word that merely begins with "yes",
  // which must not count as consent.
  for (const char* keep : {"", "\n", "n\n", "yess\n"}) {
    Outcome o = run({}, true, keep);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("\nSend this sanitized report to the configured Tarnwick reporting service? [y/N]: "),
              std::string::npos);
    // 21 is the length of "Report kept locally." with its line feed.
    EXPECT_EQ(o.out.substr(o.out.size() - 21), "Report kept locally.\n") << keep;
  }
  EXPECT_TRUE(sent_.empty());
  // The first answer checks trimming, the second the comparison without case.
  for (const char* yes : {" yes \n", "Y\n"}) {
    const std::string id = capture();
    Outcome o = run({}, true, yes);
    EXPECT_EQ(o.code, 0);
    // The leading ": " is the end of the prompt, so the match also shows that nothing was printed
    // between prompt and result.
    const std::string want = ": Sent CLI crash report " + id + ".\n";
    ASSERT_GE(o.out.size(), want.size());
    EXPECT_EQ(o.out.substr(o.out.size() - want.size()), want) << yes;
  }
  EXPECT_EQ(sent_.size(), 2u);
  // Three reports were captured and two sent, which leaves one.
  EXPECT_EQ(stored(), 1u);
}

TEST_F(ReportCommandTest, SendFailureKeepsTheReportDeleteRemovesIt) {
  const std::string id = capture();
  send_error_ = Error::New("Tarnwick report endpoint is not configured; the report remains available locally");
  Outcome o = run({"send"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "error: report upload failed; the local report was kept: Tarnwick report endpoint is not configured; the "
            "report remains available locally\n");
  // The failed upload must leave the report in place, which is what lets the delete below find it.
  EXPECT_EQ(stored(), 1u);
  Outcome d = run({"delete", id});
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, "Deleted CLI crash report " + id + ".\n");
  EXPECT_EQ(stored(), 0u);
}

}  // namespace
}  // namespace tw::cli
