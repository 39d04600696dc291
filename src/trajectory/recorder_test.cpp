/*
 * Runs the recorder against real files and an inner sink that logs what reaches it. The tests
 * compare the written lines with the forwarded records, first in normal use, then after Close and
 * last on a full device. In the last two cases the file stops growing while forwarding goes on.
 */
#include "trajectory/recorder.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "testing/temp_home.h"

namespace tw::trajectory {
namespace {

class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> open(const std::string& path) {
    // The fixed clock makes the time stamp predictable, so whole lines can be compared.
    auto r = Recorder::New(inner_, path, [] { return WallTime(std::chrono::milliseconds(1700000000123)); });
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::vector<std::string> lines(const std::string& rel) const {
    std::vector<std::string> out = Split(dir_.ReadFile(rel), "\n");
    // The newline that ends the last line makes Split return an empty last piece, which is not a
    // line.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  testing::TempDir dir_;
  std::shared_ptr<event::testing::Recorder> inner_ = std::make_shared<event::testing::Recorder>();
};

TEST_F(RecorderTest, LinesNumberedFromOneInAnEmptiedPrivateFile) {
  // The file exists beforehand with a wider mode, to show that opening removes the old content but
  // leaves the mode alone.
  dir_.WriteFile("t.jsonl", "old content\nold\n", 0644);
  ::umask(0);
  auto rec = open(dir_.Join("t.jsonl"));
  ::umask(022);
  ASSERT_TRUE(rec);
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = "a <b>";
  rec->Emit(e);
  rec->RecordTurnCompletion();
  rec->RecordProtocolRecovery({"reasoning_overflow_detected"});
  // An empty kind still uses number 4, and its line has no section.
  rec->RecordProtocolRecovery({""});
  rec->RecordMemoryRecall({});
  event::MemoryRecallAudit recall;
  recall.hits.push_back({"m1", 2, "user", "fact", "fresh", 0.5});
  // Revision, scope, type and freshness are set here but must not appear under shadow_hits.
  recall.shadow.push_back({"m2", 3, "user", "fact", "stale", 0.25});
  rec->RecordMemoryRecall(recall);
  event::SubagentLifecycleInfo life;
  life.phase = "start";
  life.ref = "r1";
  rec->RecordSubagentLifecycle(life);
  // Forwarded only.
  rec->RecordRunBudget({});
  event::RecordWorkspaceMutation(rec, {});
  EXPECT_FALSE(rec->Close());

  // The first entry is only the beginning of its line, because the rest of the event's wire form
  // is not fixed here. The others are complete lines.
  const std::vector<std::string> want = {
      R"({"schema_version":1,"seq":1,"ts":1700000000123,"event":)",
      R"({"schema_version":1,"seq":2,"ts":1700000000123,"turn_completion":true})",
      R"({"schema_version":1,"seq":3,"ts":1700000000123,"protocol_recovery":"reasoning_overflow_detected"})",
      R"({"schema_version":1,"seq":4,"ts":1700000000123})",
      R"({"schema_version":1,"seq":5,"ts":1700000000123,"memory_recall":{}})",
      R"({"schema_version":1,"seq":6,"ts":1700000000123,"memory_recall":{"hits":[{"id":"m1","revision":2,"scope":"user","type":"fact","freshness":"fresh","score":0.5}],"shadow_hits":[{"id":"m2","score":0.25}]}})",
      R"({"schema_version":1,"seq":7,"ts":1700000000123,"subagent_lifecycle":{"phase":"start","ref":"r1"}})",
  };
  std::vector<std::string> got = lines("t.jsonl");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[0].rfind(want[0], 0), 0u) << got[0];
  // The characters < and > are written as Unicode escapes, while the inner sink below gets the
  // text unchanged.
  EXPECT_NE(got[0].find("a \\u003cb\\u003e"), std::string::npos) << got[0];
  for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Join("t.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";

  auto fresh = open(dir_.Join("new.jsonl"));
  ASSERT_EQ(::stat(dir_.Join("new.jsonl").c_str(), &st), 0);
  // A file that the recorder creates itself is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fresh->Close());
  EXPECT_EQ(dir_.ReadFile("new.jsonl"), "");

  const std::vector<std::string> log = inner_->Log();
  // Nine records arrive against seven lines: the budget and the mutation are forwarded without
  // being written.
  const std::vector<std::string> forwarded = {"text:a <b>",  "turn_completion", "protocol:reasoning_overflow_detected",
                                              "protocol:",   "recall:",         "recall:",
                                              "subagent:r1", "budget:",         "mutation:"};
  EXPECT_EQ(log, forwarded);
}

TEST_F(RecorderTest, AfterCloseEventsAreForwardedNotWritten) {
  auto rec = open(dir_.Join("t.jsonl"));
  EXPECT_FALSE(rec->Close());
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = "late";
  rec->Emit(e);
  // The second Close reports success again, as no error was stored.
  EXPECT_FALSE(rec->Close());
  EXPECT_EQ(dir_.ReadFile("t.jsonl"), "");
  EXPECT_EQ(inner_->Log(), std::vector<std::string>{"text:late"});
  // The directory does not exist, and O_CREAT creates only the file, so opening must fail.
  EXPECT_TRUE(Recorder::New(inner_, dir_.Join("missing/t.jsonl")).error());
}

TEST_F(RecorderTest, FullDiskStopsTheLinesAndCloseReportsIt) {
  // A small tmpfs when this process may mount one, else the full device.
  const std::string mnt = dir_.Join("vol");
  ::mkdir(mnt.c_str(), 0755);
  // Mounting needs privileges. Without them /dev/full is used, where each write fails with ENOSPC.
  const bool mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") == 0;
  const std::string path = mounted ? mnt + "/t.jsonl" : "/dev/full";
  auto rec = open(path);
  ASSERT_TRUE(rec);
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = std::string(3000, 'x');
  // The texts alone add up to 60,000 characters, more than the 16 KiB volume holds, so a write
  // fails before the loop ends.
  for (int i = 0; i < 20; ++i) rec->Emit(e);
  Error err = rec->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOSPC) << err.Message();
  // The failed writes must not keep any of the 20 events from the inner sink.
  EXPECT_EQ(inner_->Events().size(), 20u);
  if (mounted) {
    std::vector<std::string> got = Split(dir_.ReadFile("vol/t.jsonl"), "\n");
    EXPECT_LT(got.size(), 20u);
    ::umount2(mnt.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace tw::trajectory
