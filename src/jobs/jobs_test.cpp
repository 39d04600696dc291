/*
 * Drives the background job manager through its public calls and checks job ids, status, output
 * reads, notes, notices, replacement, teardown and the artifact files on disk. Jobs are small
 * lambdas that write to an OutputWriter, and many of them block on a Notification or their context
 * so that a test can look at the manager in the middle of a run. An in-memory event sink and task
 * recorder collect what the manager reports, under a mutex because reports can arrive while the
 * test thread is reading. Tests line up with job threads through Done()->Wait(), Notification and
 * polling with Eventually, not fixed sleeps. Persistence tests write records into a temporary
 * session directory, or let a job create them, and then call BindSession to tie the session to it.
 */
#include "jobs/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::jobs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Recorder : event::Sink {
  std::mutex mu;
  std::vector<event::Event> events;
  void Emit(event::Event e) override {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Texts() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.text);
    return out;
  }
  // Compares the whole text, not a part of it, and returns a copy of the first match. A copy stays
  // usable after the lock is dropped, when a further Emit may reallocate the vector.
  std::optional<event::Event> Find(std::string_view text) {
    std::lock_guard l(mu);
    for (auto& e : events) {
      if (e.text == text) return e;
    }
    return std::nullopt;
  }
};

// Flattens the recorder calls into lines such as "start bash-1 bash" and "done bash-1 killed", so
// that tests can compare order and outcome as plain strings. The third argument of both calls is
// dropped.
struct Tasks : TaskRecorder {
  std::mutex mu;
  std::vector<std::string> log;
  void RecordStart(const std::string& id, const std::string& kind, const std::string&) override {
    std::lock_guard l(mu);
    log.push_back("start " + id + " " + kind);
  }
  void RecordDone(const std::string& id, const std::string& status, const Error&) override {
    std::lock_guard l(mu);
    log.push_back("done " + id + " " + status);
  }
  std::string RuntimeOwnerID() override { return "owner-x"; }
};

JobFunc Echo(std::string text, std::string result = "") {
  // Captures by value, because the job may run after Echo's own parameters are gone.
  return [text, result](const Context&, const OutputWriter& out) {
    out(text);
    return std::pair<std::string, Error>(result, Error());
  };
}

// Writes `before`, then waits for its context to end (or `release`).
JobFunc Blocking(std::string before, std::shared_ptr<Notification> release = nullptr, bool ignore_cancel = false) {
  // With no release the job ends when its context does; with one, either event ends it. The
  // returned error is ctx.Err(), so a job let go through release reports success while a cancelled
  // one reports the cancellation.
  return [before, release, ignore_cancel](const Context& ctx, const OutputWriter& out) {
    out(before);
    if (ignore_cancel) {
      // This wait does not take the context, so cancellation cannot end it. It also dereferences
      // release unchecked: callers that set ignore_cancel must pass a Notification and notify it,
      // or the job thread hangs.
      release->Wait();
    } else if (release) {
      (void)release->Wait(ctx);
    } else {
      ctx.Wait();
    }
    return std::pair<std::string, Error>("", ctx.Err());
  };
}

// A file that cannot be opened gives an empty string, which lets callers poll for a log that does
// not exist yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JobsTest, IdsRefusalsAndNotes) {
  auto sink = std::make_shared<Recorder>();
  auto m = NewManager(sink);
  auto tasks = std::make_shared<Tasks>();
  m->SetTaskRecorder(tasks);
  auto job = m->StartSessionProcess("", "bash", "build", Echo("hello\n"));
  EXPECT_EQ(job->ID(), "bash-1");
  job->Done()->Wait();
  // A bad session name still yields a job object here, already failed, and it uses up the next
  // sequence number: bash-1 is followed by invalid-2. TryStartForSession reports the same kind of
  // refusal as an error instead.
  auto invalid = m->StartSessionProcess("ab\tc", "bash", "", Echo(""));
  EXPECT_EQ(invalid->ID(), "invalid-2");
  EXPECT_EQ(invalid->Status(), "failed");
  // Indexes count from zero: in "ab\tc" the tab, 0x09, sits at 2, and in "a/b" the slash sits at
  // 1.
  EXPECT_EQ(m->TryStartForSession("ab\tc", "bash", "", Echo("")).error().Message(),
            "jobs: parentSession contains control character 0x09 at index 2");
  EXPECT_EQ(m->TryStartForSession("", "", "", Echo("")).error().Message(), "jobs: kind must not be empty");
  EXPECT_EQ(m->TryStartForSession("", "a/b", "", Echo("")).error().Message(),
            "jobs: kind contains path separator '/' at index 1");
  EXPECT_EQ(m->TryStartForSession("", "..", "", Echo("")).error().Message(), "jobs: kind is reserved (\"..\")");
  job->Done()->Wait();
  EXPECT_EQ(job->Status(), "done");
  // The invalid job is listed under the empty session, while the TryStartForSession refusals leave
  // no entry. Draining empties the list, so the second call below returns nothing.
  std::string notes = m->DrainCompletedNoteForSession("");
  EXPECT_EQ(notes,
            "Background job updates since your last message: bash-1 (build) — done; invalid-2 — failed. Read their "
            "output with job_output if you still need it.");
  EXPECT_EQ(m->DrainCompletedNoteForSession(""), "");
  EXPECT_TRUE(sink->Find("background bash started: bash-1 (build)"));
  EXPECT_TRUE(sink->Find("background bash finished: bash-1"));
  auto failed = sink->Find("background bash failed: needs attention");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, event::kLevelWarning);
  EXPECT_EQ(m->TaskRuntimeOwnerID(), "owner-x");
  {
    // The log is read directly here, not through a locking accessor, so the test takes the
    // recorder's own mutex.
    std::lock_guard l(tasks->mu);
    EXPECT_EQ(tasks->log.front(), "start bash-1 bash");
  }
  m->Close();
}

TEST(JobsTest, OutputKillTailAndPanic) {
  auto m = NewManager(nullptr);
  auto release = std::make_shared<Notification>();
  // Pauses between the two writes so that the test can read while the job is running and exactly
  // one line is out.
  auto job = m->StartForSession("s", "bash", "", [release](const Context& ctx, const OutputWriter& out) {
    out("one\n");
    (void)release->Wait(ctx);
    out("two\n");
    return std::pair<std::string, Error>("", Error());
  });
  // The first read sees what was written so far, the second only what is new.
  tw::testing::Eventually([&] { return !m->OutputForSession("s", job->ID()).text.empty(); });
  // The polling read above already consumed "one\n", since OutputForSession moves the read
  // position. This one therefore comes back empty although the job is still running.
  auto second = m->OutputForSession("s", job->ID());
  EXPECT_EQ(second.text, "");
  EXPECT_EQ(second.status, "running");
  release->Notify();
  job->Done()->Wait();
  EXPECT_EQ(m->OutputForSession("s", job->ID()).text, "two\n");
  auto after = m->OutputForSession("s", job->ID());
  EXPECT_EQ(after.text, "");
  EXPECT_EQ(after.status, "done");
  // A different session name hides the job, but the empty name finds it for output reads.
  // InspectForSession is stricter: further down, the empty name finds nothing.
  EXPECT_FALSE(m->OutputForSession("other", job->ID()).found);
  EXPECT_TRUE(m->OutputForSession("", job->ID()).found);

  auto big = m->StartForSession("s", "bash", "", [](const Context&, const OutputWriter& out) {
    out(std::string(100'000, 'x'));
    return std::pair<std::string, Error>("", Error());
  });
  big->Done()->Wait();
  auto inspected = m->InspectForSession("s", big->ID());
  ASSERT_TRUE(inspected);
  // Of the 100,000 bytes written, inspection returns 65,536, which is 64 KiB.
  EXPECT_EQ(inspected->output.size(), 65'536u);
  EXPECT_FALSE(m->InspectForSession("", big->ID()));

  auto killed = m->StartForSession("s", "bash", "", Blocking("x"));
  EXPECT_TRUE(m->KillForSession("s", killed->ID()));
  // The status changes before the job function has necessarily returned, and its later return with
  // a context error must not overwrite it. A second kill reports false because the job has already
  // ended.
  EXPECT_EQ(killed->Status(), "killed");
  killed->Done()->Wait();
  EXPECT_EQ(killed->Status(), "killed");
  EXPECT_FALSE(m->KillForSession("s", killed->ID()));

  // An exception thrown by a job must end as a failed status with its message in the output, not
  // escape the job thread. The return type is spelled out because a body that only throws would
  // deduce void.
  auto panics = m->StartForSession(
      "s", "bash", "",
      [](const Context&, const OutputWriter&) -> std::pair<std::string, Error> { throw std::runtime_error("boom"); });
  panics->Done()->Wait();
  EXPECT_EQ(panics->Status(), "failed");
  EXPECT_NE(m->OutputForSession("s", panics->ID()).text.find("internal error: panic: boom"), std::string::npos);
  m->Close();
}

TEST(JobsTest, LogReadsAreBounded) {
  auto m = NewManager(nullptr);
  auto job = m->StartForSession("s", "bash", "", [](const Context&, const OutputWriter& out) {
    std::string chunk(1 << 20, 'z');
    // Writes 11 x 1,048,576 = 11,534,336 bytes, one chunk more than the 10 MiB (10,485,760 bytes)
    // that a read may return.
    for (int i = 0; i < 11; ++i) out(chunk);
    return std::pair<std::string, Error>("", Error());
  });
  // There is no earlier wait on the job, so with 0 as the last argument this call must itself hold
  // until the job is done.
  auto waited = m->WaitForSession(Background(), "s", {job->ID()}, 0);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].status, "done");
  // The truncation message counts towards the limit: the output is exactly 10 MiB with the message
  // inside it.
  EXPECT_EQ(waited[0].output.size(), 10'485'760u);
  EXPECT_NE(waited[0].output.find("[shell output truncated at 10 MiB"), std::string::npos);
  // WaitForSession did not move the read position, so this read still starts at the beginning.
  auto first = m->OutputForSession("s", job->ID());
  EXPECT_EQ(first.text.size(), 10'485'760u);
  EXPECT_EQ(m->OutputForSession("s", job->ID()).text, "");  // the offset moved to the end
  m->Close();
}

TEST(JobsTest, WithoutLogTheReadPositionFollowsBytesWritten) {
  // No temporary root (TMPDIR names nothing), so no artifacts at all.
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent/tw-jobs-test", 1);
  auto m = NewManager(nullptr);
  // The environment belongs to the whole process, so it is put back as soon as the manager has
  // been built. An unset variable is unset again, not left as an empty string.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(m->TempRoot(), "");
  auto release = std::make_shared<Notification>();
  // The two notifications order the run: step tells the test that the first 70,000 bytes are
  // written, and release holds back the second 70,000 until they have been read.
  auto step = std::make_shared<Notification>();
  auto job = m->StartForSession("s", "bash", "", [release, step](const Context& ctx, const OutputWriter& out) {
    out(std::string(70'000, 'a'));
    step->Notify();
    (void)release->Wait(ctx);
    out(std::string(70'000, 'b'));
    return std::pair<std::string, Error>("", Error());
  });
  step->Wait();
  std::string first;
  tw::testing::Eventually([&] {
    first = m->OutputForSession("s", job->ID()).text;
    return !first.empty();
  });
  EXPECT_NE(first.find("aaaa"), std::string::npos);
  release->Notify();
  job->Done()->Wait();
  // The tail dropped its front meanwhile; only the new bytes come back.
  auto second = m->OutputForSession("s", job->ID());
  EXPECT_EQ(second.text.find("aaaa"), std::string::npos);
  // Asks for a run of 60,000 out of the 70,000 bytes, leaving room for what a bounded tail drops.
  EXPECT_NE(second.text.find(std::string(60'000, 'b')), std::string::npos);
  EXPECT_NE(second.text.find("job artifact incomplete: artifact directory unavailable"), std::string::npos);
  m->Close();
}

TEST(JobsTest, ReplacementAdmissionAndTeardown) {
  auto sink = std::make_shared<Recorder>();
  auto m = NewManager(sink);
  auto release = std::make_shared<Notification>();
  // A job started with StartForSession holds up a replacement for as long as it runs. The one
  // started below with StartSessionProcess does not, so BeginReplacement succeeds while that job
  // is still blocked.
  auto bound = m->StartForSession("S", "task", "", Blocking("", release));
  auto err = m->BeginReplacement("");
  EXPECT_EQ(err.error().Message(), "runtime-dependent background jobs are still running");
  release->Notify();
  bound->Done()->Wait();
  // Has no release, so it runs until its context ends, which happens when the session is destroyed
  // further down.
  auto process = m->StartSessionProcess("S", "bash", "", Blocking(""));
  auto resume = m->BeginReplacement("");
  ASSERT_TRUE(resume.ok()) << resume.error().Message();
  EXPECT_EQ(m->BeginReplacement("").error().Message(),
            "background task admission is paused for model configuration replacement");
  auto refused = m->StartSessionProcess("S", "bash", "", Echo(""));
  EXPECT_EQ(refused->Status(), "failed");
  // Events emitted during the pause are held back, so the count must stay the same until resume
  // runs.
  size_t before = sink->Texts().size();
  m->Emit([] {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text = "queued";
    return e;
  }());
  EXPECT_EQ(sink->Texts().size(), before);  // paused
  (*resume)();
  (*resume)();
  // Resume was called twice to show that a repeat does no harm. The held event is polled for, so
  // its delivery need not be finished when resume returns.
  tw::testing::Eventually([&] { return static_cast<bool>(sink->Find("queued")); });
  EXPECT_TRUE(sink->Find("queued"));

  // Destroy: a job that ignores cancellation times the wait out.
  auto stubborn_release = std::make_shared<Notification>();
  // Keeps running after cancellation until stubborn_release is notified, which makes the
  // zero-grace wait below time out for certain.
  auto stubborn = m->StartSessionProcess("S", "bash", "stubborn", Blocking("", stubborn_release, true));
  SessionTeardown t = m->BeginDestroySession("S");
  EXPECT_TRUE(t.Async());
  // Already marked killed although its function is still blocked: status alone does not tell that
  // a job's thread has finished.
  EXPECT_EQ(stubborn->Status(), "killed");
  EXPECT_TRUE(m->IsDestroying("S"));
  TeardownResult r = m->WaitTeardown(Background(), t, Duration::zero());
  ASSERT_TRUE(r.HasTimedOut());
  auto notice = sink->Find("Background job teardown timed out.");
  ASSERT_TRUE(notice);
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // detail may vary.
  EXPECT_EQ(notice->detail.rfind("background job teardown timed out during destroy session S", 0), 0u)
      << notice->detail;
  stubborn_release->Notify();
  // A negative grace waits until the jobs have ended, where zero gave up at once. The same
  // teardown handle can be waited on again after a timeout.
  EXPECT_FALSE(m->WaitTeardown(Background(), t, -seconds(1)).HasTimedOut());
  EXPECT_EQ(m->DrainCompletedNoteForSession("S"), "");  // destroyed: no notes
  // Comes after the wait: the session counts as being destroyed until this call clears it.
  m->FinishDestroySession("S");
  EXPECT_FALSE(m->IsDestroying("S"));
  EXPECT_TRUE(m->RunningForSession("S").empty());
  (void)process;

  // Read before closing, because the check below needs the path of a directory that closing
  // removes.
  std::string root = m->TempRoot();
  TeardownResult closed = m->CloseWithGrace(seconds(5));
  EXPECT_FALSE(closed.HasTimedOut());
  struct stat st;
  EXPECT_NE(stat(root.c_str(), &st), 0);
  // A closed manager still returns a job object, in failed state, so callers get no null pointer
  // here.
  EXPECT_EQ(m->StartSessionProcess("S", "bash", "", Echo(""))->Status(), "failed");
  EXPECT_FALSE(ManagerOwnerIsLive(m->OwnerID()));
}

TEST(JobsTest, DestroyedSessionStillReachesTheTaskMonitor) {
  auto m = NewManager(nullptr);
  auto tasks = std::make_shared<Tasks>();
  m->SetTaskRecorder(tasks);
  auto job = m->StartSessionProcess("S", "bash", "", Blocking(""));
  SessionTeardown t = m->BeginDestroySession("S");
  (void)m->WaitTeardown(Background(), t, -seconds(1));
  std::lock_guard l(tasks->mu);
  // Destroying a session drops its notes, but the end of the job is still recorded, and as the
  // last entry.
  EXPECT_EQ(tasks->log.back(), "done " + job->ID() + " killed");
  m->Close();
}

TEST(JobsTest, BindMovesArtifactsAndRecordsThem) {
  testing::TempDir tmp;
  auto m = NewManager(nullptr);
  auto release = std::make_shared<Notification>();
  // Held open across BindSession, so that the files of a job that is still running are the ones
  // moved.
  auto job = m->StartForSession("S", "bash", "build", Blocking("line\n", release));
  // Before binding, artifacts live under the manager's temporary root in a subdirectory named
  // after the session.
  tw::testing::Eventually([&] { return !ReadAll(JoinPath(m->TempRoot(), "S/bash-1.log")).empty(); });
  EXPECT_EQ(ReadAll(JoinPath(m->TempRoot(), "S/bash-1.log")), "line\n");
  std::string running_meta = ReadAll(JoinPath(m->TempRoot(), "S/bash-1.json"));
  EXPECT_NE(running_meta.find("\"status\": \"running\""), std::string::npos);
  // Fields that have no value yet are left out of the record of a running job.
  EXPECT_EQ(running_meta.find("finishedAt"), std::string::npos);
  EXPECT_EQ(running_meta.find("mutationEvidenceVersion"), std::string::npos);
  ASSERT_FALSE(m->BindSession("S", tmp.path()));
  release->Notify();
  job->Done()->Wait();
  std::string dir = ArtifactDir(tmp.path());
  EXPECT_EQ(ReadAll(JoinPath(dir, "bash-1.log")), "line\n");
  std::string meta = ReadAll(JoinPath(dir, "bash-1.json"));
  EXPECT_NE(meta.find("\"sessionId\": \"S\""), std::string::npos) << meta;
  // The log is stored as a bare file name, so the record holds no path into the old temporary
  // root.
  EXPECT_NE(meta.find("\"logPath\": \"bash-1.log\""), std::string::npos);
  EXPECT_NE(meta.find("\"artifactComplete\": true"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second bind moves nothing and recovers nothing again.
  EXPECT_FALSE(m->BindSession("S", tmp.path()));
  // The bad byte is appended to the path, so its zero-based index equals the length of the path.
  EXPECT_EQ(m->BindSession("S", std::string(tmp.path()) + "\x01").Message(),
            "jobs: sessionDir contains control character 0x01 at index " + std::to_string(tmp.path().size()));
  m->Close();
}

TEST(JobsTest, RecoveryOfAGoneOwner) {
  testing::TempDir tmp;
  std::string dir = ArtifactDir(tmp.path());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // These records cover one case each: a running job whose owner is gone, a finished job with "-"
  // in its kind, an id with a path separator, and an evidence version that is not supported.
  std::ofstream(JoinPath(dir, "bash-12.log")) << "old output\n";
  std::ofstream(JoinPath(dir, "bash-12.json"))
      << R"({"id":"bash-12","kind":"bash","ownerId":"gone","status":"running","startedAt":5,"logPath":"bash-12.log"})";
  std::ofstream(JoinPath(dir, "my-kind-7.json"))
      << R"({"id":"my-kind-7","kind":"my-kind","status":"done","startedAt":1})";
  std::ofstream(JoinPath(dir, "evil.json")) << R"({"id":"../x","kind":"bash","status":"done"})";
  std::ofstream(JoinPath(dir, "task-3.json"))
      << R"({"id":"task-3","kind":"task","status":"done","mutationEvidenceVersion":2})";
  auto sink = std::make_shared<Recorder>();
  ManagerOptions opts;
  // Answers yes for whichever session is asked about; with it, recovery may mark the running
  // record of another owner as interrupted.
  opts.session_ownership_probe = [](const std::string&) { return true; };
  auto m = NewManager(sink, opts);
  // Bad records do not stop recovery: the error names both of them, while bash-12 is still
  // recovered. In "../x" the slash follows two dots, hence index 2.
  Error err = m->BindSession("S", tmp.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("read job evil.json: jobs: id contains path separator '/' at index 2"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("read job task-3.json: unsupported task evidence version 2"), std::string::npos);
  auto notice = sink->Find("Background job recovery did not complete.");
  ASSERT_TRUE(notice);
  std::string meta = ReadAll(JoinPath(dir, "bash-12.json"));
  EXPECT_NE(meta.find("\"status\": \"interrupted\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"finishedAt\""), std::string::npos);
  auto out = m->OutputForSession("S", "bash-12");
  EXPECT_EQ(out.text, "old output\n");
  EXPECT_EQ(out.status, "interrupted");
  auto next = m->StartForSession("S", "bash", "", Echo(""));
  // Numbering goes on from the highest recovered id, 12, so that new files cannot collide with
  // stored ones.
  EXPECT_EQ(next->ID(), "bash-13");
  next->Done()->Wait();
  m->Close();

  // The sequence is read after the last "-" of an id: kinds may hold "-".
  testing::TempDir other;
  std::string other_dir = ArtifactDir(other.path());
  ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
  std::ofstream(JoinPath(other_dir, "my-kind-7.json")) << R"({"id":"my-kind-7","kind":"my-kind","status":"done"})";
  auto m3 = NewManager(nullptr);
  ASSERT_FALSE(m3->BindSession("T", other.path()));
  auto after_seven = m3->StartForSession("T", "bash", "", Echo(""));
  // The counter is shared between kinds: my-kind-7 makes the next bash job number 8.
  EXPECT_EQ(after_seven->ID(), "bash-8");
  after_seven->Done()->Wait();
  m3->Close();

  // Without an ownership probe the running record is left alone.
  std::ofstream(JoinPath(dir, "bash-20.json"))
      << R"({"id":"bash-20","kind":"bash","ownerId":"gone","status":"running","startedAt":5})";
  auto m2 = NewManager(nullptr);
  (void)m2->BindSession("S", tmp.path());
  EXPECT_FALSE(m2->OutputForSession("S", "bash-20").found);
  EXPECT_NE(ReadAll(JoinPath(dir, "bash-20.json")).find("running"), std::string::npos);
  m2->Close();
}

TEST(JobsTest, MigrationNeverReplacesAnEarlierProcesssFiles) {
  testing::TempDir tmp;
  std::string dir = ArtifactDir(tmp.path());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(JoinPath(dir, "bash-1.log")) << "earlier process\n";
  std::ofstream(JoinPath(dir, "bash-1.json")) << R"({"id":"bash-1","kind":"bash","status":"done","startedAt":1})";
  auto m = NewManager(nullptr);
  // Started before the bind, when the manager does not yet know the stored ids, so it also becomes
  // bash-1 and its files clash with the earlier ones.
  auto job = m->StartForSession("S", "bash", "", Echo("new\n"));
  job->Done()->Wait();
  Error err = m->BindSession("S", tmp.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(JoinPath(dir, "bash-1.log")), "earlier process\n");
  auto out = m->OutputForSession("S", "bash-1");
  // The reason for the failed move is appended to the job's output, so a reader of the job learns
  // of it as well as the caller of BindSession.
  EXPECT_NE(out.text.find("job artifact incomplete: migration: "), std::string::npos) << out.text;
  m->Close();
}

TEST(JobsTest, RecoveredTaskEvidenceIsLeasedUntilCommitted) {
  testing::TempDir tmp;
  std::string dir = ArtifactDir(tmp.path());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(JoinPath(dir, "task-2.json"))
      << R"({"id":"task-2","kind":"task","status":"done","startedAt":1,"mutationEvidenceVersion":1,)"
      << R"("mutationEvidence":{"paths":["src/a.cc"]}})";
  auto m = NewManager(nullptr);
  ASSERT_FALSE(m->BindSession("S", tmp.path()));
  EXPECT_EQ(m->PendingEvidenceJobIDsForSession("S"), (std::vector<std::string>{"task-2"}));
  auto lease = m->TryLeaseEvidenceForSession("S", "task-2");
  ASSERT_TRUE(lease.ok);
  // The stored paths come back as a single receipt under a recovery tool name.
  ASSERT_EQ(lease.receipts.size(), 1u);
  EXPECT_EQ(lease.receipts[0].tool_name, "background_task_recovery");
  EXPECT_EQ(lease.receipts[0].paths, (std::vector<std::string>{"src/a.cc"}));
  evidence::Ledger ledger;
  EXPECT_TRUE(ledger.NoteBackgroundLease("S", "task-2"));
  EXPECT_EQ(m->TryLeaseEvidenceForSession("S", "task-2").receipts.size(), 1u);  // leasing changes nothing
  m->CommitEvidenceForSession("S", "task-2");
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("S").empty());
  // After the commit a lease still succeeds but carries no receipts, which sets it apart from an
  // unknown id, where ok is false.
  auto after = m->TryLeaseEvidenceForSession("S", "task-2");
  EXPECT_TRUE(after.ok);
  EXPECT_TRUE(after.receipts.empty());
  std::string meta = ReadAll(JoinPath(dir, "task-2.json"));
  // The pattern includes the closing quote and colon so that it does not match the
  // mutationEvidenceVersion key, which has to survive the commit.
  EXPECT_EQ(meta.find("mutationEvidence\":"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"mutationEvidenceVersion\": 1"), std::string::npos) << meta;
  EXPECT_FALSE(m->TryLeaseEvidenceForSession("S", "nope").ok);
  m->Close();
}

TEST(JobsTest, StallNoticeOnceWithFakeClock) {
  // Declared before the manager, which gets a pointer to it, so that the clock is destroyed later.
  FakeClock clock;
  auto sink = std::make_shared<Recorder>();
  ManagerOptions opts;
  opts.stalled_warning = std::chrono::minutes(15);
  opts.clock = &clock;
  auto m = NewManager(sink, opts);
  auto job = m->StartForSession("", "bash", "", Blocking(""));
  // The job's timer must exist before the clock moves. If it were armed after Advance, its 15
  // minutes would start from the new time and the notice would not come.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::minutes(15));
  tw::testing::Eventually([&] {
    return static_cast<bool>(sink->Find("background bash still running after 15m0s with no visible output: bash-1"));
  });
  EXPECT_TRUE(sink->Find("background bash still running after 15m0s with no visible output: bash-1"));
  EXPECT_NE(m->DrainCompletedNoteForSession("").find("bash-1 is still running after 15m0s"), std::string::npos);
  m->Close();
}

TEST(JobsTest, ReservationsAndSubscriptions) {
  auto m = NewManager(nullptr);
  // The last argument is the limit: while r1 holds the one slot, a second reservation fails and
  // reports a count of 1.
  auto r1 = m->ReserveStartForSession("S", "task", 1);
  EXPECT_TRUE(r1.ok);
  auto r2 = m->ReserveStartForSession("S", "task", 1);
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.count, 1);
  r1.release();
  // A repeated release must do no harm; the slot can then be reserved again.
  r1.release();
  EXPECT_TRUE(m->ReserveStartForSession("S", "task", 1).ok);

  // The callback uses these three by reference, so they have to outlive the subscription.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RuntimeState> seen;
  auto [state, cancel] = m->SubscribeRuntime("S", [&](RuntimeState s) {
    std::lock_guard l(mu);
    seen.push_back(s);
    cv.notify_all();
  });
  EXPECT_EQ(state.running, 0);
  auto job = m->StartForSession("S", "bash", "", Echo(""));
  job->Done()->Wait();
  {
    // Subscribers hear of changes on their own schedule: wait for the start
    // and the end of the job to arrive.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return !seen.empty() && seen.back().revision >= 2; });
  }
  // The scope above has already dropped the mutex, so a callback waiting for it can finish while
  // the subscription is cancelled.
  cancel();
  std::lock_guard l(mu);
  ASSERT_FALSE(seen.empty());
  // Strictly rising revisions rule out both repeated and reordered states.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].revision, seen[i - 1].revision);
  m->Close();
}

TEST(JobsTest, ScopeAndContexts) {
  auto m = NewManager(nullptr);
  SessionBackgroundScope scope(m);
  auto sink = std::make_shared<Recorder>();
  scope.Bind(sink, nullptr);
  m->Emit(event::Event{});
  EXPECT_EQ(sink->Texts().size(), 1u);
  // Adds a second hold on the scope, so it takes two releases to close it: the owner is still live
  // after the first and gone after the second.
  ASSERT_FALSE(scope.Acquire());
  scope.Release(false);
  EXPECT_TRUE(ManagerOwnerIsLive(m->OwnerID()));
  scope.Release(false);
  EXPECT_EQ(scope.Acquire().Message(), "background scope is closed");
  EXPECT_FALSE(ManagerOwnerIsLive(m->OwnerID()));
  Context ctx = WithSession(WithManager(Background(), m), " S ");
  EXPECT_EQ(FromContext(ctx), m);
  // Spaces around the session name are trimmed when it is stored or read.
  EXPECT_EQ(SessionFromContext(ctx), "S");
  EXPECT_EQ(FromContext(WithoutManager(ctx)), nullptr);
  std::string dropped_root;
  {
    auto other = NewManager(nullptr);
    EXPECT_NE(other->OwnerID(), m->OwnerID());
    dropped_root = other->TempRoot();
  }
  struct stat st;
  EXPECT_NE(stat(dropped_root.c_str(), &st), 0);  // removed with the manager
}

// The listing of a session's stored job records: latest start first, the
// completeness rule (an ended job with its log in the job directory), and
// the failure of the whole listing for one undecodable record.
TEST(JobsTest, ListArtifactViewsReadsTheStoredRecords) {
  testing::TempDir tmp;
  const std::string session = tmp.Join("s1");
  // A missing directory, like a blank session name below, gives an empty list and not an error.
  auto listed = ListArtifactViews(session);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << "no job directory";
  EXPECT_TRUE(ListArtifactViews("  ")->empty());
  const std::string dir = ArtifactDir(session);
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The stream is a temporary that closes at the end of the statement, so the content is written
  // out before the listing reads it.
  auto write = [&](const std::string& name, const std::string& body) { std::ofstream(JoinPath(dir, name)) << body; };
  // logPath points to another place, yet the record counts as complete because a.log exists in the
  // job directory.
  write("a.json",
        R"({"id":"a","kind":"task","status":"done","startedAt":1000,"finishedAt":2000,"artifactComplete":true,)"
        R"("logPath":"/elsewhere/a.log","mutationEvidenceVersion":1})");
  write("a.log", "output");
  // Claims to be complete but has no b.log in the directory, so it is listed as incomplete.
  write("b.json",
        R"({"id":"b","kind":"task","status":"done","startedAt":3000,"finishedAt":4000,"artifactComplete":true,)"
        R"("logPath":"b.log","mutationEvidenceVersion":1})");
  // Has its log and the flag, but a running job is not complete.
  write("c.json",
        R"({"id":"c","kind":"bash","status":"running","startedAt":1000,"artifactComplete":true,"logPath":"c.log"})");
  write("c.log", "");
  write("d.json", R"({"id":"d","kind":"bash","status":"failed","startedAt":500,"artifactComplete":true,)"
                  R"("artifactError":"disk full","logPath":"d.log"})");
  write("d.log", "");
  // The blank id keeps this record out of the list; its start of 9000 would otherwise put it
  // first.
  write("blank.json", R"({"id":"  ","kind":"bash","status":"done","startedAt":9000})");
  write("notes.txt", "ignored");
  listed = ListArtifactViews(session);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  // Sorted by start from latest to earliest: 3000, 1000, 1000, 500. The two that start at 1000
  // come out as a, then c, and a missing finishedAt reads as 0.
  const std::vector<ArtifactView> want = {
      {"b", "task", "done", 3000, 4000, false},
      {"a", "task", "done", 1000, 2000, true},
      {"c", "bash", "running", 1000, 0, false},
      {"d", "bash", "failed", 500, 0, false},
  };
  EXPECT_EQ(*listed, want);

  write("e.json", "{not json");
  EXPECT_FALSE(ListArtifactViews(session).ok());
}

}  // namespace
}  // namespace tw::jobs
