/*
 * Tests the path from an emitted event to a line in a day file and on to the query answers,
 * including the usage catalog that indexes those files. Most tests build a recorder or writer over
 * a directory in a temporary home, emit or append, flush, and then read the files or run a query.
 * Child processes stand in for other programs that share a directory. The order of flush before
 * read matters throughout, since recorders write in the background.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "billing/quote.h"
#include "config/paths.h"
#include "event/event.h"
#include "identitylock/identitylock.h"
#include "provider/usage.h"
#include "stats/manager.h"
#include "stats/query.h"
#include "stats/recorder.h"
#include "stats/writer.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "usagecatalog/catalog.h"

namespace tw::stats {
namespace {

// Sets TZ for the test and gives the previous zone back afterwards.
class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change of the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    // Has to follow the setenv, so that the local zone is worked out again from the new TZ; the
    // destructor keeps the same order.
    Zone::ResetLocal();
  }
  ~scopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    Zone::ResetLocal();
  }

 private:
  // Unset when TZ did not exist before, which differs from an empty TZ: the destructor removes the
  // variable in the first case and restores it in the second.
  std::optional<std::string> old_;
};

// Lines come back without their line feed, and a last line that lacks one still counts. A file
// that cannot be opened gives an empty list, so callers check the size.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The result is taken without a check, so pass only valid literals.
Time at(std::string_view rfc3339) {
  return *Time::ParseRFC3339(rfc3339);
}

// The cache counts, quote and team keep their defaults; a test that needs them sets them on the
// returned event.
event::Event usageEvent(int64_t prompt, int64_t completion, int64_t total, int64_t requests) {
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = prompt;
  u->completion_tokens = completion;
  u->total_tokens = total;
  u->request_count = requests;
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.model_ref = "openai/gpt-4o";
  e.usage = u;
  return e;
}

// Shared between the test and its sink, so the test can still read it after handing the sink to a
// recorder. The mutex covers both members.
struct collected {
  std::mutex mu;
  std::vector<event::Kind> kinds;
  int turn_completions = 0;
};

// Also a TurnCompletionSink, so that a turn completion passed on by the recorder can be counted
// apart from the events.
class collectSink final : public event::Sink, public event::TurnCompletionSink {
 public:
  explicit collectSink(std::shared_ptr<collected> c) : c_(std::move(c)) {}
  void Emit(event::Event e) override {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->kinds.push_back(e.kind);
  }
  void RecordTurnCompletion() override {
    std::lock_guard<std::mutex> l(c_->mu);
    ++c_->turn_completions;
  }

 private:
  std::shared_ptr<collected> c_;
};

class StatsTest : public ::testing::Test {
 protected:
  // Resets before and after each test, so dispatchers, managers and a replaced catalog opener do
  // not carry over to the next one. The fixture's members are destroyed after TearDown, so the
  // temporary home still exists while the reset runs.
  void SetUp() override { internal::ResetForTest(); }
  void TearDown() override { internal::ResetForTest(); }

  testing::TempHome home;
};

TEST_F(StatsTest, RecordsAreWrittenExactly) {
  scopedZone zone("Asia/Shanghai");
  // 02:00:00.5 UTC is 10:00:00.5 in Shanghai, which gives the +08:00 stamps expected below and the
  // file name 2026-03-01.
  FakeClock clock(*ParseRFC3339("2026-03-01T02:00:00.5Z"));
  const std::string dir = home.Join("rec");
  auto c = std::make_shared<collected>();
  // The spaces around the directory check that NewRecorder trims it; otherwise the file would not
  // be found at the plain path.
  std::shared_ptr<Recorder> rec = NewRecorder(std::make_shared<collectSink>(c), "  " + dir + " ", "cli", &clock);

  // The request count of 0 must come out as "requests":1 in the first line.
  event::Event e = usageEvent(100, 20, 120, 0);
  auto u = std::make_shared<provider::Usage>(*e.usage);
  u->cache_hit_tokens = 60;
  u->cache_miss_tokens = 40;
  e.usage = u;
  e.usage_source = " compaction ";
  rec->Emit(e);

  event::Event priced = usageEvent(1, 1, 2, 1);
  // Both completeness flags stay at their default of false, and the line must still show them
  // because a quote was present.
  auto q = std::make_shared<billing::CostQuote>();
  q->original = billing::Money{"0.5", "USD"};
  q->original_totals = {billing::Money{"0.5", "USD"}, billing::Money{"3.6", "CNY"}};
  priced.cost_quote = q;
  rec->Emit(priced);

  // With no inner sink and no source, the recorder still records and the "source" key is left out.
  // It shares the directory's dispatcher with rec, so the flush of rec below covers its record as
  // well.
  std::shared_ptr<Recorder> unnamed = NewRecorder(nullptr, dir, "", &clock);
  unnamed->RecordTurnCompletion();
  // An Error tests true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on one mean
  // success here and in the tests below.
  ASSERT_FALSE(rec->Flush(Background()));

  std::vector<std::string> lines = readLines(JoinPath(dir, "2026-03-01.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"ts":"2026-03-01T10:00:00.5+08:00","model":"openai/gpt-4o","source":"cli","prompt":100,)"
            R"("completion":20,"cache_hit":60,"cache_miss":40,"total":120,"requests":1,"usage_source":"compaction"})");
  EXPECT_EQ(lines[1], R"({"ts":"2026-03-01T10:00:00.5+08:00","model":"openai/gpt-4o","source":"cli","prompt":1,)"
                      R"("completion":1,"total":2,"requests":1,"cost_amount":"0.5","cost_currency":"USD",)"
                      R"("cost_complete":false,"display_complete":false,"original_totals":["USD:0.5","CNY:3.6"]})");
  EXPECT_EQ(lines[2], R"({"ts":"2026-03-01T10:00:00.5+08:00","turn":true})");
  // Two kinds only: the turn completion went through the recorder that has no inner sink.
  EXPECT_EQ(c->kinds, (std::vector<event::Kind>{event::Kind::kUsage, event::Kind::kUsage}));

  // A line read back is the same record; unknown keys are ignored.
  Result<record> back = DecodeRecord(lines[1]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeRecord(*back), lines[1]);
  Result<record> other = DecodeRecord(R"( {"ts":"2026-03-01T00:00:00Z","extra":[1],"total":3} )");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->total, 3);
  EXPECT_TRUE(other->model.empty());
  // In order: not an object, an unreadable time, a string where a number belongs, a number where a
  // flag belongs, and a line that is cut off.
  for (const char* bad : {"[1]", R"({"ts":"yesterday"})", R"({"total":"3"})", R"({"turn":1})", "{"}) {
    EXPECT_FALSE(DecodeRecord(bad).ok()) << bad;
  }
}

TEST_F(StatsTest, RecorderForwardsAndRecordsByKind) {
  const std::string dir = home.Join("kinds");
  auto c = std::make_shared<collected>();
  std::shared_ptr<Recorder> rec = NewRecorder(std::make_shared<collectSink>(c), dir, "desktop");

  rec->Emit(usageEvent(0, 0, 0, 3));   // request-only: recorded, not forwarded
  rec->Emit(usageEvent(0, 0, 50, 0));  // forwarded, "requests": 1
  rec->Emit(usageEvent(0, 0, 0, 0));   // forwarded, not recorded
  event::Event guardian;
  guardian.kind = event::Kind::kGuardianAssessment;
  rec->Emit(guardian);  // no usage: nothing recorded
  auto gu = std::make_shared<provider::Usage>();
  gu->total_tokens = 7;
  guardian.guardian.usage = gu;
  // Set to show that the guardian case does not use it; the record's usage_source must come out
  // empty.
  guardian.usage_source = "ignored";
  rec->Emit(guardian);
  event::Event done;
  done.kind = event::Kind::kTurnDone;
  rec->Emit(done);
  rec->RecordTurnCompletion();
  ASSERT_FALSE(rec->Flush(Background()));

  // Six events were emitted and the request-only one was held back. The turn completion is counted
  // by its own member, not among the kinds.
  EXPECT_EQ(c->kinds.size(), 5u);
  EXPECT_EQ(c->turn_completions, 1);
  std::vector<record> recs = *readDaily(dir, LocalNow(RealClock()).Date().String());
  // The five records are the request-only usage, the 50 tokens, the guardian's 7 tokens, kTurnDone
  // and RecordTurnCompletion. The usage of all zeros and the guardian event without usage leave
  // nothing.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].requests, 3);
  EXPECT_EQ(recs[0].total, 0);
  EXPECT_EQ(EncodeRecord(recs[0]).find("\"total\""), std::string::npos);
  EXPECT_EQ(recs[1].total, 50);
  EXPECT_EQ(recs[1].requests, 1);
  EXPECT_EQ(recs[2].total, 7);
  EXPECT_TRUE(recs[2].usage_source.empty());
  EXPECT_FALSE(recs[2].cost_complete.has_value());
  EXPECT_TRUE(recs[3].turn && recs[4].turn);

  // An empty directory only forwards.
  std::shared_ptr<Recorder> none = NewRecorder(std::make_shared<collectSink>(c), " ", "cli");
  none->Emit(usageEvent(1, 1, 2, 1));
  EXPECT_FALSE(none->Flush(Background()));
  // The sink is shared with the first recorder, so its five kinds grow to six.
  EXPECT_EQ(c->kinds.size(), 6u);
}

// Runs in a child process that takes the directory's append lock, reports ready and sleeps until
// it is killed. The lock must be held before SignalReady, as the parent starts emitting after
// that.
TW_TEST_HELPER(HoldAppendLock) {
  ::mkdir(args.at(0).c_str(), 0700);
  auto lock =
      identitylock::AcquireMode(Background(), JoinPath(args.at(0), ".append.lock"), identitylock::Mode::kExclusive);
  if (!lock.ok()) return 2;
  tw::testing::SignalReady();
  for (;;) ::pause();
}

// Runs in a child process and appends 500 records under the model prefix given as the second
// argument. The 200 extra characters make lines long enough for mixed-up writes to show, and a
// failed append ends the child with code 3.
TW_TEST_HELPER(Append500) {
  Writer w{args.at(0), nullptr};
  for (int i = 0; i < 500; ++i) {
    record r;
    r.ts = *Time::ParseRFC3339("2026-03-01T12:00:00Z");
    r.model = args.at(1) + "/" + std::string(200, 'x');
    r.total = i + 1;
    r.requests = 1;
    if (w.Append(r)) return 3;
  }
  return 0;
}

TEST_F(StatsTest, EmitsNeverWaitForAHeldLock) {
  const std::string dir = home.Join("held");
  tw::testing::ChildProcess holder = tw::testing::SpawnSelf("HoldAppendLock", {dir});
  ASSERT_TRUE(holder.WaitReady());
  auto c = std::make_shared<collected>();
  std::shared_ptr<Recorder> rec = NewRecorder(std::make_shared<collectSink>(c), dir, "cli");
  // Many more events than the queue holds, sent while the lock blocks the writing. If Emit waited
  // for the disk, this loop would not finish, because the holder is killed only afterwards.
  for (int i = 0; i < 10000; ++i) rec->Emit(usageEvent(1, 1, 2, 1));
  EXPECT_EQ(c->kinds.size(), 10000u) << "every event went on while the disk was blocked";
  // Killing the holder frees the lock. It must come before the flush, which has no time limit and
  // would otherwise wait on the blocked write.
  holder.Kill(SIGKILL);
  holder.Wait();
  ASSERT_FALSE(rec->Flush(Background()));
  const size_t kept = readDaily(dir, LocalNow(RealClock()).Date().String())->size();
  // The queue keeps 2,048 records, and the dispatcher's thread may have taken one more out before
  // it blocked on the lock, so 2,048 or 2,049 reach the file and the rest are dropped.
  EXPECT_LE(kept, 2049u);
  EXPECT_GE(kept, 2048u);
}

TEST_F(StatsTest, TwoProcessesAppendWholeLines) {
  const std::string dir = home.Join("two");
  ::mkdir(dir.c_str(), 0700);
  // A torn line left by a crash is closed before the next record.
  std::ofstream(JoinPath(dir, "2026-03-01.jsonl"), std::ios::binary) << R"({"ts":"2026-03-01T12:00:00Z","tot)";
  tw::testing::ChildProcess a = tw::testing::SpawnSelf("Append500", {dir, "a"});
  tw::testing::ChildProcess b = tw::testing::SpawnSelf("Append500", {dir, "b"});
  EXPECT_EQ(a.Wait().code, 0);
  EXPECT_EQ(b.Wait().code, 0);
  std::vector<std::string> lines = readLines(JoinPath(dir, "2026-03-01.jsonl"));
  // One torn line plus two times 500 records. Were the torn line not closed first, the first
  // record would be glued to it and the count would be 1,000.
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], R"({"ts":"2026-03-01T12:00:00Z","tot)");
  int whole = 0;
  // Starts at 1 to pass over the torn line. Each line that decodes was written in one piece,
  // without text from the other process in it.
  for (size_t i = 1; i < lines.size(); ++i) whole += DecodeRecord(lines[i]).ok() ? 1 : 0;
  EXPECT_EQ(whole, 1000);
  EXPECT_EQ(readDaily(dir, "2026-03-01")->size(), 1000u);
}

TEST_F(StatsTest, DayNamesFollowTheCalendar) {
  scopedZone zone("America/New_York");
  const Zone ny = Zone::Local();
  struct tc {
    CivilDate from, to;
    std::vector<std::string> want;
  };
  // Starting at 23:30 on 7 March, 24 hours later is 00:30 on 9 March, since the clocks go forward
  // in between, and the 8th would be missed. The last case has its ends reversed and must give no
  // days.
  const std::vector<tc> cases = {
      {{2026, 3, 7}, {2026, 3, 9}, {"2026-03-07", "2026-03-08", "2026-03-09"}},  // 23-hour day
      {{2026, 11, 1}, {2026, 11, 1}, {"2026-11-01"}},                            // 25-hour day
      {{2026, 11, 2}, {2026, 11, 1}, {}},
  };
  for (const tc& c : cases) {
    // Late in the evening, so that stepping by 24 hours would skip or repeat a date.
    Time from = Time::FromLocal(c.from, 23, 30, 0, 0, ny);
    Time to = Time::FromLocal(c.to, 23, 30, 0, 0, ny);
    EXPECT_EQ(daysInRange(from, to), c.want) << c.from.String();
  }
  // The clocks change at 2 in the morning, so midnight of that day still has the offset -05:00
  // although noon has -04:00. Taking the offset from the time passed in would give the wrong
  // start.
  EXPECT_EQ(dayStart(Time::FromLocal({2026, 3, 8}, 12, 0, 0, 0, ny)).FormatRFC3339Nano(), "2026-03-08T00:00:00-05:00");

  // A record at 23:59:59.9 local time belongs to that day whenever it is written.
  const std::string dir = home.Join("late");
  record r;
  r.ts = Time::FromLocal({2026, 3, 8}, 23, 59, 59, 900'000'000, ny);
  r.total = 1;
  ASSERT_FALSE((Writer{dir, nullptr}.Append(r)));
  EXPECT_EQ(readDaily(dir, "2026-03-08")->size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(dir, "2026-03-08.jsonl").c_str(), &st), 0);
  // Append has created both the directory and the file, with access for the user alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory named like a wanted day's file is skipped.
  ::mkdir(JoinPath(dir, "2026-03-09.jsonl").c_str(), 0700);
  // Only the record of 8 March is returned, and the directory in place of the next day's file is
  // not an error.
  auto range = readDailyRange(dir, {"2026-03-08", "2026-03-09"});
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range->size(), 1u);
  // An over-long line fails the read of a wanted day.
  std::ofstream(JoinPath(dir, "2026-03-10.jsonl"), std::ios::binary) << std::string(kMaxLineBytes, 'x') << '\n';
  // Unlike a broken line, which is skipped, a line of this length makes the whole read fail.
  EXPECT_FALSE(readDailyRange(dir, {"2026-03-10"}).ok());
  EXPECT_TRUE(readDailyRange(dir, {"2026-03-08"}).ok()) << "files of days not asked for are not read";
}

TEST_F(StatsTest, RangeQueryFromTheFiles) {
  scopedZone zone("UTC");
  const std::string dir = home.Join("q");
  Writer w{dir, nullptr};
  // An ASSERT inside this lambda ends only the lambda, so a failed append marks the test as failed
  // but the lines after the call still run.
  auto add = [&](std::string ts, std::string model, std::string source, int64_t total, int64_t requests,
                 bool turn = false) {
    record r;
    r.ts = at(ts);
    r.model = model;
    r.source = source;
    r.total = total;
    r.requests = requests;
    r.cache_hit = total / 2;
    r.turn = turn;
    ASSERT_FALSE(w.Append(r));
  };
  add("2026-03-02T10:00:00Z", "openai/gpt-4o", "cli", 100, 1);
  add("2026-03-02T11:00:00Z", "", "cli", 40, 2);
  add("2026-03-02T12:00:00Z", "", "cli", 0, 0, true);
  add("2026-03-05T10:00:00Z", "b/m", "desktop", 100, 1);
  // The 6th adds one to Turns and nothing to ActiveDays, which leaves the 2nd and the 5th as
  // active.
  add("2026-03-06T10:00:00Z", "", "cli", 0, 0, true);  // only a turn: not active

  RangeStats s = *w.Query("", at("2026-03-01T00:00:00Z"), at("2026-03-07T23:00:00Z"));
  // One entry for each date from the 1st to the 7th, including the days without records.
  EXPECT_EQ(s.Daily.size(), 7u);
  EXPECT_EQ(s.ActiveDays, 2);
  // 100 + 40 + 100; the requests below are 1 + 2 + 1.
  EXPECT_EQ(s.Tokens, 240);
  EXPECT_EQ(s.Requests, 4);
  EXPECT_EQ(s.Turns, 2);
  EXPECT_EQ(s.TopModel, "b/m") << "equal tokens are ordered by name";
  // Usage without a model is counted under a fixed name instead of being dropped, and its provider
  // is given as "default".
  EXPECT_EQ(s.Daily[1].ByModel.at("(unknown)"), 40);
  EXPECT_EQ(s.Daily[1].ByProvider.at("default"), 40);
  EXPECT_EQ(*json::Marshal(s.Daily[0]),
            R"({"day":"2026-03-01","total":0,"byModel":{},"byProvider":{},"requests":0,"turns":0,"cacheHit":0,)"
            R"("cacheMiss":0})");
  // The source "all" means the same as an empty one. The end is at 00:00 here and at 23:00 above,
  // yet the answers are equal, because only the dates of the ends count.
  EXPECT_EQ(*json::Marshal(*w.Query("all", at("2026-03-01T00:00:00Z"), at("2026-03-07T00:00:00Z"))), *json::Marshal(s));
  RangeStats desktop = *w.Query("desktop", at("2026-03-01T00:00:00Z"), at("2026-03-07T00:00:00Z"));
  EXPECT_EQ(desktop.Tokens, 100);
  EXPECT_EQ(desktop.Turns, 0);
  // Reversed ends come back as they were given, not swapped, and each list is [] rather than null.
  EXPECT_EQ(*json::Marshal(*w.Query("", at("2026-03-07T00:00:00Z"), at("2026-03-01T00:00:00Z"))),
            R"({"from":"2026-03-07","to":"2026-03-01","tokens":0,"requests":0,"turns":0,"cache_hit":0,)"
            R"("cache_miss":0,"active_days":0,"top_model":"","top_provider":"","daily":[],"models":[],)"
            R"("providers":[]})");
}

TEST_F(StatsTest, TeamUsageGroupsByMemberAndModel) {
  const std::string dir = home.Join("team");
  Writer w{dir, nullptr};
  auto add = [&](std::string agent, std::string model, int64_t total, std::string amount) {
    record r;
    r.ts = at("2026-03-02T10:00:00Z");
    r.agent_id = agent;
    r.model = model;
    r.total = total;
    r.requests = 1;
    // An empty amount leaves cost_complete unset, which makes the record one without a quote.
    if (!amount.empty()) {
      r.cost_amount = amount;
      r.cost_currency = "USD";
      r.cost_complete = true;
      r.display_complete = true;
    }
    ASSERT_FALSE(w.Append(r));
  };
  add("ag1", "a/x", 10, "0.1");
  add("ag1", "a/y", 20, "0.2");
  add("ag1", "a/x", 5, "0.05");
  add("", "a/x", 1, "");
  // Both ends are the same midnight and the records of 10:00 still count, as the range covers
  // whole days.
  std::vector<TeamUsage> rows = *w.QueryTeam("", at("2026-03-02T00:00:00Z"), at("2026-03-02T00:00:00Z"));
  // Four records give three rows, because the two of ag1 on a/x are merged. Rows are ordered by
  // agent, the empty one first, and then by model.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].AgentID, "");
  EXPECT_TRUE(rows[0].Cost.estimated);
  EXPECT_EQ(rows[1].Model, "a/x");
  EXPECT_EQ(rows[1].Tokens, 15);
  // 0.1 and 0.05 are added as decimals; binary floating point could give a longer text than
  // "0.15".
  EXPECT_EQ(rows[1].Cost.original.amount, "0.15");
  EXPECT_EQ(rows[2].Model, "a/y");

  record bare;
  billing::CostQuote q = bare.quote();
  EXPECT_EQ(q.incomplete_reason, "pricing_missing");
  EXPECT_TRUE(q.estimated);
}

// The catalog route and the file route answer the same bytes.
TEST_F(StatsTest, CatalogAndFilesAgree) {
  scopedZone zone("Asia/Shanghai");
  // Must be the configured stats directory, since another directory gets no usage manager and so
  // no catalog.
  const std::string dir = config::StatsDir();
  // A fixed seed gives the same records and ranges on each run, so a failure can be repeated.
  std::mt19937 rng(20260301);
  // Includes names that are hard to split into provider and model: one without a slash, an empty
  // one and one with nothing before the slash.
  const std::vector<std::string> models = {"openai/gpt-4o", "anthropic/claude", "local", "", "/odd", "openai/o3"};
  const std::vector<std::string> sources = {"cli", "desktop"};
  Writer files{dir, nullptr};
  for (int i = 0; i < 600; ++i) {
    record r;
    const int day = static_cast<int>(rng() % 20) + 1;
    r.ts = Time::FromLocal({2026, 3, day}, static_cast<int>(rng() % 24), 0, 0, 0, Zone::Local());
    r.source = sources[rng() % sources.size()];
    if (rng() % 5 == 0) {
      r.turn = true;
    } else {
      r.model = models[rng() % models.size()];
      r.total = rng() % 4 == 0 ? 0 : static_cast<int64_t>(rng() % 5000);
      r.prompt = r.total / 2;
      r.cache_hit = static_cast<int64_t>(rng() % 100);
      r.cache_miss = static_cast<int64_t>(rng() % 100);
      // A record without tokens gets at least one request, while one with tokens may have none, so
      // both routes must agree on either kind.
      r.requests = static_cast<int64_t>(rng() % 3) + (r.total == 0 ? 1 : 0);
    }
    ASSERT_FALSE(files.Append(r));
  }
  // A blank and a broken line, which both routes skip.
  std::ofstream(JoinPath(dir, "2026-03-03.jsonl"), std::ios::app) << "\n{broken\n";

  // Made only to have the catalog opened; the records were already appended through the plain
  // writer, so the catalog has to learn of them from the files.
  std::shared_ptr<Recorder> rec = NewRecorder(nullptr, dir, "cli");
  std::shared_ptr<usagecatalog::Catalog> cat;
  // Looks every 5 milliseconds for up to about 30 seconds, as the catalog opens in the background
  // and there is no call here to wait for it.
  for (int i = 0; i < 6000 && !(cat = rec->writer().manager->catalog()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(cat) << "the catalog opened";
  Writer catalog_route{dir, rec->writer().manager};
  for (int i = 0; i < 40; ++i) {
    // Days run to 22 while records stop at the 20th, and the two ends are drawn independently, so
    // empty days and reversed ranges are covered too.
    const int a = static_cast<int>(rng() % 22) + 1, b = static_cast<int>(rng() % 22) + 1;
    const Time from = Time::FromLocal({2026, 3, a}, 9, 0, 0, 0, Zone::Local());
    const Time to = Time::FromLocal({2026, 3, b}, 18, 0, 0, 0, Zone::Local());
    const std::string source = i % 3 == 0 ? "" : (i % 3 == 1 ? "cli" : "all");
    // Read just before the query: if the count stays the same, the catalog answered. Without this
    // check a fallback would compare the files with themselves and the test would pass for
    // nothing.
    const int64_t fallbacks = cat->Status().Fallbacks;
    std::string via_catalog = *json::Marshal(*catalog_route.Query(source, from, to));
    EXPECT_EQ(cat->Status().Fallbacks, fallbacks) << "the catalog answered";
    EXPECT_EQ(via_catalog, *json::Marshal(*queryJSONL(files, source, from, to))) << a << ".." << b << " " << source;
  }

  // A line the catalog has not seen yet sends the query to the files.
  std::ofstream(JoinPath(dir, "2026-03-04.jsonl"), std::ios::app)
      << R"({"ts":"2026-03-04T10:00:00+08:00","model":"x/y","source":"cli","total":5,"requests":1})" << '\n';
  const Time from = Time::FromLocal({2026, 3, 1}, 0, 0, 0, 0, Zone::Local());
  const Time to = Time::FromLocal({2026, 3, 31}, 0, 0, 0, 0, Zone::Local());
  // The range includes 4 March, the day of the appended line, so this query must fall back exactly
  // once and still return the new record.
  const int64_t fallbacks = cat->Status().Fallbacks;
  // (The file route is read straight from the files: a writer without a
  // catalog of its own would ask the recorder's, and fall back once more
  // while the reconcile the first fallback asked for is under way.)
  EXPECT_EQ(*json::Marshal(*catalog_route.Query("", from, to)), *json::Marshal(*queryJSONL(files, "", from, to)));
  EXPECT_EQ(cat->Status().Fallbacks, fallbacks + 1);
}

// A recorder made without the catalog only writes the day files: no manager,
// no catalog database. One that opens the catalog later indexes those
// records from the files, and from then on the first recorder's receipts
// (through the directory's dispatcher it made) reach the open catalog.
TEST_F(StatsTest, ARecorderWithoutTheCatalogLeavesItShut) {
  scopedZone zone("UTC");
  FakeClock clock(*ParseRFC3339("2026-03-01T10:00:00Z"));
  const std::string dir = config::StatsDir();
  std::shared_ptr<Recorder> quiet = NewRecorder(nullptr, dir, "cli", &clock, false);
  // Without a manager, this recorder's Flush ends after the dispatcher.
  EXPECT_FALSE(quiet->writer().manager);
  quiet->Emit(usageEvent(1, 1, 2, 1));
  ASSERT_FALSE(quiet->Flush(Background()));
  // Emitting and flushing must not have created a manager behind the recorder's back.
  EXPECT_FALSE(existingUsageManager(dir));
  struct stat st{};
  EXPECT_NE(::stat(usagecatalog::DefaultPath().c_str(), &st), 0) << "no catalog database was made";
  ASSERT_EQ(readDaily(dir, "2026-03-01")->size(), 1u);

  std::shared_ptr<Recorder> rec = NewRecorder(nullptr, dir, "cli", &clock);
  std::shared_ptr<usagecatalog::Catalog> cat;
  for (int i = 0; i < 6000 && !(cat = rec->writer().manager->catalog()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(cat) << "the catalog opened";
  // Sent through the first recorder after the catalog has opened, to show that its dispatcher now
  // reports to that catalog.
  quiet->Emit(usageEvent(2, 2, 4, 1));
  ASSERT_FALSE(quiet->Flush(Background()));
  // The flush above stops at the dispatcher because quiet has no manager. This one goes by
  // directory, and the query below expects the catalog to be up to date after it.
  ASSERT_FALSE(Flush(Background(), dir));

  Writer catalog_route{dir, rec->writer().manager};
  const int64_t fallbacks = cat->Status().Fallbacks;
  Result<RangeStats> got = catalog_route.Query("", Time::FromLocal({2026, 3, 1}, 0, 0, 0, 0, Zone::Local()),
                                               Time::FromLocal({2026, 3, 1}, 23, 0, 0, 0, Zone::Local()));
  ASSERT_TRUE(got.ok());
  // 2 tokens from the record indexed out of the file and 4 from the one sent later, with one
  // request each. A record counted by both ways would make this larger.
  EXPECT_EQ(got->Tokens, 6);
  EXPECT_EQ(got->Requests, 2);
  EXPECT_EQ(cat->Status().Fallbacks, fallbacks) << "the catalog answered";
}

TEST_F(StatsTest, ManyRecordersOpenTheCatalogOnce) {
  std::atomic<int> opens{0};
  // Replaces the function that opens the catalog with one that counts its calls, so the test can
  // tell a single open from several.
  internal::SetCatalogOpenerForTest([&](const Context& ctx, const std::string&) {
    ++opens;
    return usagecatalog::Open(ctx, " ");
  });
  const std::string dir = config::StatsDir();
  std::vector<std::jthread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::shared_ptr<Recorder>> recs(20);
  for (int i = 0; i < 20; ++i) threads.emplace_back([&, i] { recs[i] = NewRecorder(nullptr, dir, "cli"); });
  // Destroying a jthread joins it, so all twenty recorders exist before the manager is looked up.
  threads.clear();
  std::shared_ptr<usageManager> m = existingUsageManager(dir);
  ASSERT_TRUE(m);
  for (int i = 0; i < 6000 && !m->catalog(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(m->catalog());
  EXPECT_EQ(opens.load(), 1);

  // Another directory has no catalog.
  EXPECT_FALSE(managerForUsage(home.Join("elsewhere")));
  // The comparison must see through a different spelling of the same path, or one directory could
  // end up with two managers.
  EXPECT_TRUE(sameUsageDirectory(dir + "/./", dir));
}

TEST_F(StatsTest, CloseDuringAnOpenNeverPublishes) {
  // Held by shared pointers and copied into the opener, which runs on another thread. The counter
  // is captured by reference and lives until the end of the test.
  auto release = std::make_shared<Notification>();
  auto opened = std::make_shared<std::shared_ptr<usagecatalog::Catalog>>();
  std::atomic<int> opens{0};
  internal::SetCatalogOpenerForTest([=, &opens](const Context&, const std::string&) {
    ++opens;
    // Keeps the open unfinished until the test calls Notify, so that close is certain to come
    // before the open is done.
    release->Wait();
    Result<std::shared_ptr<usagecatalog::Catalog>> c = usagecatalog::Open(Background(), " ");
    if (c.ok()) *opened = *c;
    return c;
  });
  std::shared_ptr<usageManager> m = managerForUsage(config::StatsDir());
  ASSERT_TRUE(m);
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    // The first close runs out of its 50 milliseconds and must report an error, since the open is
    // still blocked.
    EXPECT_TRUE(m->close(ctx)) << "close waits for the open until its context ends";
  }
  release->Notify();
  // Once the opener is released, a second close can finish. The open it waited for succeeded, but
  // the manager must not hand out that catalog afterwards.
  EXPECT_FALSE(m->close(Background()));
  EXPECT_FALSE(m->catalog());
  ASSERT_TRUE(*opened);
  // The test kept its own handle to the catalog, and a refused Enqueue shows that the catalog was
  // really closed and not merely forgotten.
  EXPECT_FALSE((*opened)->Enqueue({}, {})) << "the stale catalog was closed";
  EXPECT_EQ(opens.load(), 1);
  EXPECT_FALSE(CloseUsageCatalogs(Background()));
}

// The threads of this process.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(StatsTest, ADispatcherStartsItsThreadWithItsFirstRecord) {
  const std::string dir = home.Join("lazy");
  // Taken before the recorder is made. The check below allows a smaller number, since a thread
  // left from earlier work may end in the meantime.
  const int before = threadCount();
  std::shared_ptr<Recorder> rec = NewRecorder(nullptr, dir, "cli", nullptr, false);
  EXPECT_FALSE(rec->Flush(Background())) << "nothing offered: nothing to wait for";
  EXPECT_LE(threadCount(), before) << "no thread before the first record";
  rec->Emit(usageEvent(0, 0, 5, 1));
  ASSERT_FALSE(rec->Flush(Background()));
  ASSERT_EQ(readDaily(dir, LocalNow(RealClock()).Date().String())->size(), 1u);
  // A dispatcher closed before its first record stops at once, and the
  // next one takes records again.
  ASSERT_FALSE(CloseRecordDispatchers(Background()));
  std::shared_ptr<Recorder> idle = NewRecorder(nullptr, home.Join("idle"), "cli", nullptr, false);
  ASSERT_FALSE(CloseRecordDispatchers(Background()));
  EXPECT_FALSE(idle->Flush(Background()));
  // A new recorder for the directory whose dispatcher was closed above must get a working one, not
  // the stopped one.
  std::shared_ptr<Recorder> again = NewRecorder(nullptr, dir, "cli", nullptr, false);
  again->Emit(usageEvent(0, 0, 6, 1));
  ASSERT_FALSE(again->Flush(Background()));
  // The record of 5 tokens from before the close and the one of 6 tokens after it; the new
  // dispatcher appends to the same day file.
  EXPECT_EQ(readDaily(dir, LocalNow(RealClock()).Date().String())->size(), 2u);
}

TEST_F(StatsTest, FlushAndCloseWithoutDispatchers) {
  // Flushing a directory that no recorder has used succeeds and has nothing to wait for.
  EXPECT_FALSE(Flush(Background(), home.Join("nothing")));
  const std::string dir = home.Join("closed");
  std::shared_ptr<Recorder> rec = NewRecorder(nullptr, dir, "cli");
  ASSERT_FALSE(CloseRecordDispatchers(Background()));
  EXPECT_FALSE(rec->Flush(Background())) << "a stopped dispatcher flushes at once";
  // Closing when no catalog was opened is not an error.
  EXPECT_FALSE(CloseUsageCatalogs(Background()));
}

}  // namespace
}  // namespace tw::stats
