/*
 * Exercises the usage catalog through its public calls, against real day files in a temporary
 * directory. The fixture plays the stats writer: it appends a line to a day file, builds the
 * matching receipt, queues it and flushes, so that the worker has applied it before the sums are
 * checked. Readiness and sums are checked separately, because a file can have counted records and
 * still be pending. Other tests write whole files and have them reconciled or rebuilt.
 */
#include "usagecatalog/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::usagecatalog {
namespace {

class UsageCatalogTest : public ::testing::Test {
 protected:
  // A failed assertion here leaves cat_ null; the test body is then skipped, but TearDown still
  // runs and has to check for it.
  void SetUp() override {
    dir_ = dir.Join("stats");
    ::mkdir(dir_.c_str(), 0700);
    auto opened = Open(Background(), dir.Join("cache/v1.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    cat_ = *opened;
  }
  void TearDown() override {
    if (cat_) {
      // An Error tests true when it holds a failure, so EXPECT_FALSE means success throughout. A
      // test that closed the catalog itself gets the first outcome again here.
      EXPECT_FALSE(cat_->Close(Background()));
    }
  }

  std::string dayPath(std::string_view day) const { return JoinPath(dir_, std::string(day) + ".jsonl"); }
  // Appends `line` + "\n" to the day's file and returns its receipt.
  AppendReceipt append(std::string_view day, std::string_view line) {
    const std::string path = dayPath(day);
    struct stat st{};
    // The size has to be read before the append, since the receipt's offset is where the new line
    // starts; a missing file gives 0.
    int64_t offset = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    // The temporary stream is destroyed at the end of this statement, so the line is written out
    // and the file closed before the receipt is used.
    std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
    // Length counts the line feed but the hash leaves it out: a 90-byte line at offset 0 has
    // Length 91, and the next receipt starts at 91.
    return AppendReceipt{path, std::string(day), offset, static_cast<int>(line.size() + 1), Sha256Hex(line)};
  }
  // Source, model, total and request count match what line() writes, so a record adds the same
  // sums whether it arrives as a receipt or by a reconcile.
  static Entry entry(std::string_view day, int64_t total) {
    Entry e;
    e.Day = std::string(day);
    e.Source = "cli";
    e.ModelRef = "openai/gpt-4o";
    e.Provider = "openai";
    e.Total = total;
    e.Requests = 1;
    return e;
  }
  // The timestamp stays on 2026-03-01 even when the line goes into another day's file. The tests
  // still expect the total under the file's day, so a reconcile must take the day it is given, not
  // the record's own time.
  static std::string line(int64_t total) {
    return R"({"ts":"2026-03-01T10:00:00+08:00","model":"openai/gpt-4o","source":"cli","total":)" +
           std::to_string(total) + R"(,"requests":1})";
  }
  int64_t totalOf(std::string_view day) {
    auto rows = cat_->Query(Background(), day, day, "");
    EXPECT_TRUE(rows.ok());
    int64_t t = 0;
    for (const Rollup& r : *rows) t += r.Total;
    return t;
  }
  // The flush makes the worker's effect visible to the checks that follow. A failed ASSERT leaves
  // only this helper, not the calling test.
  void apply(const AppendReceipt& r, const Entry& e) {
    ASSERT_TRUE(cat_->Enqueue(r, e));
    ASSERT_FALSE(cat_->Flush(Background()));
  }

  // The temporary root; dir_ is the stats directory inside it. Declared first, it is destroyed
  // last, after cat_ has let go of the database.
  testing::TempDir dir;
  std::string dir_;
  std::shared_ptr<Catalog> cat_;
};

TEST(UsageCatalogTextTest, ProviderOfAndMemoryStatus) {
  // Only the first slash counts, so "a/b/c" gives "a"; an empty part before it, as in "/gpt",
  // falls back to "default".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai/gpt-4o", "openai"}, {"gpt-4o", "default"}, {"/gpt", "default"}, {"", "default"}, {"a/b/c", "a"}};
  for (const auto& [ref, want] : cases) EXPECT_EQ(providerOf(ref), want) << ref;

  // A blank path opens in memory, while an empty one would first be replaced by DefaultPath().
  auto mem = Open(Background(), " ");
  ASSERT_TRUE(mem.ok());
  // The exact text pins the key order and shows that the empty path and last error are left out.
  EXPECT_EQ(*json::Marshal((*mem)->Status()),
            R"({"state":"ready","mode":"memory","revision":0,"indexedFiles":0,"lagBytes":0,"corruptLines":0,)"
            R"("fallbacks":0})");
  EXPECT_FALSE((*mem)->Close(Background()));
  EXPECT_FALSE((*mem)->Close(Background())) << "a second close returns the first outcome";
}

TEST_F(UsageCatalogTest, ReconcileCountsBadLinesAndIndexesTheWholeFile) {
  // Four lines: a record, an empty line, a malformed one and a record. Only the malformed one
  // counts as corrupt, and the total is 10 + 5 = 15.
  const std::string content = line(10) + "\n\n{not json\n" + line(5);  // last line without line feed
  std::ofstream(dayPath("2026-03-01"), std::ios::binary) << content;
  ASSERT_FALSE(cat_->ReconcileFile(Background(), dayPath("2026-03-01"), "2026-03-01"));
  Status s = cat_->Status();
  EXPECT_EQ(s.IndexedFiles, 1);
  EXPECT_EQ(s.CorruptLines, 1);
  EXPECT_EQ(s.LagBytes, 0);
  // The whole file is one change: the revision moves by one, not once per record.
  EXPECT_EQ(s.Revision, 1);
  EXPECT_EQ(totalOf("2026-03-01"), 15);
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-01", "2026-03-02"})) << "a day without a file is ready";

  // Reconciling a file that has gone keeps what the index had.
  ::unlink(dayPath("2026-03-01").c_str());
  EXPECT_FALSE(cat_->ReconcileFile(Background(), dayPath("2026-03-01"), "2026-03-01"));
  EXPECT_EQ(totalOf("2026-03-01"), 15);
}

TEST_F(UsageCatalogTest, ReceiptsFollowTheFile) {
  AppendReceipt first = append("2026-03-01", line(10));
  apply(first, entry("2026-03-01", 10));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-01"}));
  const int64_t rev = cat_->Status().Revision;

  apply(first, entry("2026-03-01", 10));
  EXPECT_EQ(cat_->Status().Revision, rev) << "the same receipt twice changes nothing";
  EXPECT_EQ(totalOf("2026-03-01"), 10);

  // This receipt starts exactly where the first one ended, so the file stays ready.
  apply(append("2026-03-01", line(7)), entry("2026-03-01", 7));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-01"}));
  EXPECT_EQ(totalOf("2026-03-01"), 17);

  // A line the index never heard of: the next receipt does not continue the
  // indexed prefix, so the file is pending until a reconcile.
  append("2026-03-01", line(100));
  apply(append("2026-03-01", line(1)), entry("2026-03-01", 1));
  EXPECT_FALSE(cat_->Ready(Background(), dir_, {"2026-03-01"}));
  // 10 + 7 + 1: the receipt's own record is counted even though the line of 100 before it is
  // missing.
  EXPECT_EQ(totalOf("2026-03-01"), 18);
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-01"}));
  // 10 + 7 + 100 + 1: the reconcile replaces the earlier 18 instead of adding to it.
  EXPECT_EQ(totalOf("2026-03-01"), 118);
}

TEST_F(UsageCatalogTest, FirstReceiptAfterTheStartLeavesTheFilePending) {
  // The first line was written while no catalog was open.
  append("2026-03-02", line(50));
  apply(append("2026-03-02", line(5)), entry("2026-03-02", 5));
  EXPECT_FALSE(cat_->Ready(Background(), dir_, {"2026-03-02"})) << "the first line was never indexed";
  EXPECT_EQ(totalOf("2026-03-02"), 5) << "the record itself is kept";
  // The lag is the size of the whole file, both line feeds included: the applied record does not
  // move the indexed prefix while the line before it is missing.
  EXPECT_EQ(cat_->Status().LagBytes, static_cast<int64_t>(line(50).size() + line(5).size() + 2));
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-02"}));
  EXPECT_EQ(totalOf("2026-03-02"), 55);

  // Only a receipt at offset 0 makes a new row ready.
  apply(append("2026-03-03", line(3)), entry("2026-03-03", 3));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-03"}));
}

TEST_F(UsageCatalogTest, RewrittenLineAndUnchangedDirectory) {
  AppendReceipt r = append("2026-03-04", line(10));
  apply(r, entry("2026-03-04", 10));
  // The file is rewritten with another line at the same offset.
  std::ofstream(dayPath("2026-03-04"), std::ios::binary | std::ios::trunc) << line(20) << '\n';
  // Offset and length still fit, because line(10) and line(20) are equally long; only the hash
  // tells the two apart.
  AppendReceipt other = r;
  other.LineHash = Sha256Hex(line(20));
  apply(other, entry("2026-03-04", 20));
  EXPECT_EQ(totalOf("2026-03-04"), 20) << "a different hash at an indexed offset re-reads the file";
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-04"}));

  // An unchanged directory is not read again: no revision moves.
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  // Read only after a first pass, so that whatever that pass still had to update is not held
  // against the second.
  const int64_t rev = cat_->Status().Revision;
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  EXPECT_EQ(cat_->Status().Revision, rev);
  // A directory named like a day file is skipped.
  ::mkdir(dayPath("2026-03-05").c_str(), 0700);
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  EXPECT_EQ(cat_->Status().IndexedFiles, 1);
}

TEST_F(UsageCatalogTest, QueryFiltersAndOrders) {
  std::ofstream(dayPath("2026-03-01"), std::ios::binary)
      << R"({"ts":"2026-03-01T01:00:00Z","model":"b/m","source":"desktop","total":1})" << '\n'
      << R"({"ts":"2026-03-01T01:00:00Z","model":"a/m","source":"cli","total":2})" << '\n'
      << R"({"ts":"2026-03-01T01:00:00Z","source":"cli","turn":true})" << '\n';
  std::ofstream(dayPath("2026-03-02"), std::ios::binary)
      << R"({"ts":"2026-03-02T01:00:00Z","model":"a/m","source":"cli","total":4})" << '\n';
  ASSERT_FALSE(cat_->ReconcileDir(Background(), dir_));
  auto all = cat_->Query(Background(), "2026-03-01", "2026-03-02", "all");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> keys;
  for (const Rollup& r : *all) keys.push_back(r.Day + " " + r.Source + " " + r.ModelRef + " " + r.Provider);
  // Rows come back in key order, not file order. The record without a model has an empty reference
  // and the provider "default", hence the two spaces in the first key; it sorts before "a/m".
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-03-01 cli  default", "2026-03-01 cli a/m a",
                                            "2026-03-01 desktop b/m b", "2026-03-02 cli a/m a"}));
  auto desktop = cat_->Query(Background(), "2026-03-01", "2026-03-02", "desktop");
  ASSERT_TRUE(desktop.ok());
  ASSERT_EQ(desktop->size(), 1u);
  EXPECT_EQ((*cat_->Query(Background(), "2026-03-02", "2026-03-02", "")).size(), 1u);
}

TEST_F(UsageCatalogTest, FullQueueFallsBackToAWholeFileReconcile) {
  // Receipts come faster than the worker applies them; every refused one
  // marks its file, which the worker reconciles before it takes the next
  // queued item, so a flush covers the marks made before it.
  int64_t want = 0;
  int refused = 0;
  // Far more receipts than the 1024 the queue holds. How many are refused depends on the worker's
  // speed, so the number is only printed; the total must be 0 + 1 + ... + 2999 = 4498500 either
  // way.
  for (int i = 0; i < 3000; ++i) {
    AppendReceipt r = append("2026-03-06", line(i));
    want += i;
    if (!cat_->Enqueue(r, entry("2026-03-06", i))) ++refused;
  }
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_TRUE(cat_->Ready(Background(), dir_, {"2026-03-06"})) << refused << " receipts were refused";
  EXPECT_EQ(totalOf("2026-03-06"), want) << refused << " receipts were refused";
}

TEST_F(UsageCatalogTest, FlushHonoursItsContextAndCloseStopsTheWorker) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(cat_->Flush(ctx));
  EXPECT_FALSE(cat_->Close(Background()));
  EXPECT_FALSE(cat_->Enqueue(append("2026-03-07", line(1)), entry("2026-03-07", 1)));
  EXPECT_FALSE(cat_->Flush(Background())) << "a closed catalog has nothing to flush";
  // Destroys the catalog after its close and leaves TearDown nothing to do.
  cat_.reset();
}

// A rebuild makes a fresh file from the day files alone (what the old file
// held is gone) and reports the new catalog's status; without a path it is
// built in memory.
TEST_F(UsageCatalogTest, RebuildStartsAfreshFromTheDayFiles) {
  std::ofstream(dayPath("2026-03-01"), std::ios::binary) << line(10) << "\n";
  std::ofstream(dayPath("2026-03-02"), std::ios::binary) << line(5) << "\n{bad\n";
  const std::string path = dir.Join("rebuilt/v1.sqlite");
  auto [st, err] = Rebuild(Background(), path, dir_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Mode, "disk");
  EXPECT_EQ(st.Path, path);
  EXPECT_EQ(st.IndexedFiles, 2);
  EXPECT_EQ(st.CorruptLines, 1);

  ::unlink(dayPath("2026-03-01").c_str());
  auto [again, err2] = Rebuild(Background(), path, dir_);
  ASSERT_FALSE(err2) << err2.Message();
  // Unlike a reconcile, which keeps the rows of a file that has gone, the second rebuild drops the
  // first day.
  EXPECT_EQ(again.IndexedFiles, 1);
  // Opens the file again to check what was stored, not just the status the rebuild returned.
  auto opened = Open(Background(), path);
  ASSERT_TRUE(opened.ok());
  auto rows = (*opened)->Query(Background(), "2026-03-01", "2026-03-02", "");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Day, "2026-03-02");
  EXPECT_EQ((*rows)[0].Total, 5);
  EXPECT_FALSE((*opened)->Close(Background()));

  auto [mem, err3] = Rebuild(Background(), " ", dir_);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(mem.Mode, "memory");
  EXPECT_EQ(mem.IndexedFiles, 1);
  auto [none, err4] = Rebuild(Background(), dir.Join("other/v1.sqlite"), dir.Join("no-such-stats"));
  ASSERT_FALSE(err4) << err4.Message();
  EXPECT_EQ(none.IndexedFiles, 0);
}

}  // namespace
}  // namespace tw::usagecatalog
