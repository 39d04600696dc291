/*
 * Tests the ledger through real files in a temporary directory, with a fake clock so that stored
 * times can be compared exactly. Most cases make a change, then check both what the ledger answers
 * and what the file holds; opening the same path again stands in for a restart of the process.
 * Failures are provoked by damaged files, a directory in the ledger's place and a replaced fsync.
 * The last case checks that the view from an open ledger and the one read from its file agree.
 */
#include "desktop/browserops/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "testing/temp_home.h"

namespace tw::desktop::browserops {
namespace {

namespace fs = std::filesystem;

class LedgerTest : public ::testing::Test {
 protected:
  // A hook may capture a test's locals by reference, so it must be gone before the next test runs.
  void TearDown() override { fileutil::internal::ResetHooks(); }

  std::unique_ptr<Ledger> open() {
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path_, &clock_);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    // Gives null after a recorded failure, so the test has already failed by the time the pointer
    // is used.
    return l.ok() ? std::move(*l) : nullptr;
  }
  std::string contents() const {
    Result<std::string> data = ReadWholeFile(path_);
    // A read error comes back in angle brackets: it shows up in a failed comparison and cannot
    // pass for ledger text.
    return data.ok() ? *data : "<" + data.error().Message() + ">";
  }
  static Operation op(std::string id, std::string scope = "") {
    Operation o;
    o.id = std::move(id);
    o.diagnostic_scope = std::move(scope);
    o.session_id = "s-1";
    o.generation = "g-1";
    o.tab_id = "tab-1";
    o.document_token = "d-1";
    o.action = "click";
    o.digest = std::string(64, 'a');
    return o;
  }
  // The files beside the ledger.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir(path_))) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  tw::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared first. The state and browser directories
  // do not exist yet; the first Reserve has to create them.
  std::string path_ = JoinPath(dir_.path(), "state", "browser", "operations-v1.json");
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the base of the times expected
  // below.
  FakeClock clock_{WallTime(std::chrono::seconds(1'700'000'000))};
};

// A fresh reservation is written byte for byte: two-space indentation, ids
// sorted, the zero settlement time, no reason, no final line feed, 0600.
TEST_F(LedgerTest, AReservationIsWrittenExactly) {
  std::unique_ptr<Ledger> l = open();
  // Opening a path without a file must not create one.
  EXPECT_FALSE(fs::exists(path_));
  // op-2 goes in before op-1, so the expected text shows the order of the ids and not that of the
  // calls.
  ASSERT_FALSE(l->Reserve(op("op-2", "tab:w1")));
  // 1500 ms later is 22:13:21.5; the fraction is written without trailing zeros.
  clock_.Advance(std::chrono::milliseconds(1500));
  ASSERT_FALSE(l->Reserve(op("op-1")));
  const std::string record2 =
      "    \"op-2\": {\n"
      "      \"diagnosticScope\": \"tab:w1\",\n"
      "      \"id\": \"op-2\",\n"
      "      \"sessionId\": \"s-1\",\n"
      "      \"generation\": \"g-1\",\n"
      "      \"tabId\": \"tab-1\",\n"
      "      \"epoch\": 0,\n"
      "      \"documentToken\": \"d-1\",\n"
      "      \"action\": \"click\",\n"
      "      \"digest\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "      \"state\": \"reserved\",\n"
      "      \"reservedAt\": \"2023-11-14T22:13:20Z\",\n"
      "      \"settledAt\": \"0001-01-01T00:00:00Z\"\n"
      "    }";
  // This record has no scope, so the diagnosticScope member is left out altogether, unlike in
  // record2.
  const std::string record1 =
      "    \"op-1\": {\n"
      "      \"id\": \"op-1\",\n"
      "      \"sessionId\": \"s-1\",\n"
      "      \"generation\": \"g-1\",\n"
      "      \"tabId\": \"tab-1\",\n"
      "      \"epoch\": 0,\n"
      "      \"documentToken\": \"d-1\",\n"
      "      \"action\": \"click\",\n"
      "      \"digest\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "      \"state\": \"reserved\",\n"
      "      \"reservedAt\": \"2023-11-14T22:13:21.5Z\",\n"
      "      \"settledAt\": \"0001-01-01T00:00:00Z\"\n"
      "    }";
  EXPECT_EQ(contents(), "{\n  \"version\": 1,\n  \"operations\": {\n" + record1 + ",\n" + record2 + "\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(path_).c_str(), &st), 0);
  // No bits for group or others on the directory the ledger made.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // A lone entry shows that both writes renamed their temporary file away.
  EXPECT_EQ(entries(), (std::vector<std::string>{"operations-v1.json"}));

  clock_.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(l->Settle("op-1", "not_executed", "the element is disabled"));
  std::optional<Operation> settled = l->Lookup("op-1");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, "not_executed");
  EXPECT_EQ(settled->reason, "the element is disabled");
  // 21.5 plus the 2 seconds just advanced gives 23.5.
  EXPECT_EQ(settled->settled_at.time.FormatRFC3339Nano(), "2023-11-14T22:13:23.5Z");
  EXPECT_NE(contents().find("\"reason\": \"the element is disabled\""), std::string::npos);
}

TEST_F(LedgerTest, IdsAreUsedOnceAcrossRestarts) {
  std::unique_ptr<Ledger> l = open();
  // One id has the greatest length allowed, 100, and another uses each kind of permitted
  // character.
  for (const std::string& id : {std::string("op-1"), std::string("A_b-9"), std::string(100, 'x')}) {
    EXPECT_FALSE(l->Reserve(op(id))) << id;
  }
  // Just outside the rule: empty, one character too long, a space and a dot.
  for (const std::string& id : {std::string(), std::string(101, 'x'), std::string("a b"), std::string("a.b")}) {
    EXPECT_EQ(l->Reserve(op(id)).Message(), "browser operation id must match [A-Za-z0-9_-]{1,100}") << id;
  }
  EXPECT_EQ(l->Reserve(op("op-1")).Message(), "browser operation id already recorded");
  ASSERT_FALSE(l->Settle("op-1", "executed", ""));
  // Dropping the ledger and opening the path again leaves the file as the only memory of the ids.
  l.reset();
  l = open();
  EXPECT_EQ(l->Reserve(op("op-1")).Message(), "browser operation id already recorded");
  EXPECT_EQ(l->Lookup("op-1")->state, "executed");
  EXPECT_FALSE(l->Lookup("op-9"));

  // The reopen has already made A_b-9 unknown, yet the answer is about the target state, because
  // Settle checks that before it looks the operation up.
  EXPECT_EQ(l->Settle("A_b-9", "reserved", "").Message(), "browser operation A_b-9: cannot settle to reserved");
  EXPECT_EQ(l->Settle("never", "executed", "").Message(), "browser operation not reserved");
  EXPECT_EQ(l->Settle("op-1", "unknown", "").Message(), "browser operation already settled");
}

// What a process left reserved reads "unknown" after the next start, and
// the file says so at once.
TEST_F(LedgerTest, AnInterruptedReservationIsRecoveredAsUnknown) {
  {
    std::unique_ptr<Ledger> l = open();
    ASSERT_FALSE(l->Reserve(op("op-1")));
    ASSERT_FALSE(l->Reserve(op("op-2")));
    // Only op-1 is still reserved when the block ends, so op-2 shows that settled records pass
    // through recovery unchanged.
    ASSERT_FALSE(l->Settle("op-2", "executed", ""));
  }
  clock_.Advance(std::chrono::seconds(60));
  std::unique_ptr<Ledger> l = open();
  std::optional<Operation> recovered = l->Lookup("op-1");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->state, "unknown");
  EXPECT_EQ(recovered->reason, "process exited before settlement");
  // The settlement time is that of the second start, 60 seconds after 22:13:20, not that of the
  // reservation.
  EXPECT_EQ(recovered->settled_at.time.FormatRFC3339Nano(), "2023-11-14T22:14:20Z");
  const std::string file = contents();
  EXPECT_NE(file.find("\"state\": \"unknown\""), std::string::npos);
  EXPECT_NE(file.find("\"reason\": \"process exited before settlement\""), std::string::npos);
  EXPECT_EQ(file.find("\"state\": \"reserved\""), std::string::npos);
  // Unknown counts as settled: a late outcome cannot replace it.
  EXPECT_EQ(l->Settle("op-1", "executed", "").Message(), "browser operation already settled");
  std::vector<Operation> unsettled = l->Unsettled();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(unsettled[0].id, "op-1");

  // A file with nothing to recover is left as it is.
  const std::string before = contents();
  struct stat st_before, st_after;
  ASSERT_EQ(::stat(path_.c_str(), &st_before), 0);
  l = open();
  ASSERT_EQ(::stat(path_.c_str(), &st_after), 0);
  // Each rewrite renames a new file into place, which would change the inode; the same number
  // means that nothing was written, not even identical text.
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
  EXPECT_EQ(contents(), before);
}

TEST_F(LedgerTest, UnreadableFilesAreRefusedAndKept) {
  fs::create_directories(Dir(path_));
  // open is a prefix of the message expected from Ledger::Open, since decoder details may follow
  // it. diagnostics is the whole message from ReadDiagnostics, or empty when only the failure
  // matters.
  struct Case {
    std::string name;
    std::string file;
    std::string open;
    std::string diagnostics;
  };
  // The newer file also has a member this build does not know, so it shows that the version is
  // reported ahead of the unknown field.
  const std::vector<Case> cases = {
      {"newer", R"({"version":2,"operations":{},"more":true})", "browser ledger " + path_ + ": unsupported version 2",
       "unsupported browser ledger version"},
      {"broken", "{", "browser ledger " + path_ + ": ", ""},
      {"unknown member", R"({"version":1,"extra":1})", "browser ledger " + path_ + ": json: unknown field", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed before
    // the ledger reads it.
    std::ofstream(path_, std::ios::trunc) << c.file;
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path_, &clock_);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(HasPrefix(l.error().Message(), c.open)) << l.error().Message();
    // Refusing a file must not alter it, or a newer build would lose its data.
    EXPECT_EQ(contents(), c.file);
    Result<DiagnosticSnapshot> d = ReadDiagnostics(path_, "tab:w1");
    ASSERT_FALSE(d.ok());
    if (!c.diagnostics.empty()) {
      EXPECT_EQ(d.error().Message(), c.diagnostics);
    }
  }
  // Null and absent tables read as empty; a null entry keeps its id taken.
  std::ofstream(path_, std::ios::trunc) << R"({"version":1,"operations":{"held":null}})";
  std::unique_ptr<Ledger> l = open();
  EXPECT_EQ(l->Reserve(op("held")).Message(), "browser operation id already recorded");
  EXPECT_EQ(l->Settle("held", "executed", "").Message(), "browser operation not reserved");
  // Lookup cannot tell a null entry from a missing one; only the refused Reserve above shows that
  // the id is taken.
  EXPECT_FALSE(l->Lookup("held"));
  EXPECT_TRUE(l->Unsettled().empty());
  std::ofstream(path_, std::ios::trunc) << R"({"version":1})";
  EXPECT_TRUE(open());

  ASSERT_FALSE(ReadDiagnostics(JoinPath(dir_.path(), "missing.json"), "x").ok());
  // A file past the read budget is refused.
  {
    std::ofstream(path_, std::ios::trunc) << "{}";
  }
  // Stretching the file avoids writing 64 MiB. Its contents do not matter, since the size is
  // checked before any decoding.
  fs::resize_file(path_, static_cast<uintmax_t>(kDiagnosticReadBudget) + 1);
  Result<DiagnosticSnapshot> big = ReadDiagnostics(path_, "x");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "browser ledger exceeds diagnostic read budget");
}

// The directory is flushed after the rename, once the file holds the new
// record; a failed flush fails the reservation, which is then forgotten.
TEST_F(LedgerTest, EveryWriteFlushesTheDirectoryAfterTheRename) {
  std::unique_ptr<Ledger> l = open();
  int dir_syncs = 0;
  bool saw_record = false;
  bool fail = false;
  // Flushes of regular files pass straight through; only directories are counted and made to fail.
  fileutil::internal::Hooks().fsync = [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ++dir_syncs;
      // Reads through the ledger's real path during the flush, so the record is found only if the
      // rename has already happened.
      saw_record = contents().find("\"op-1\"") != std::string::npos;
      if (fail) {
        errno = EIO;
        return -1;
      }
    }
    return ::fsync(fd);
  };
  ASSERT_FALSE(l->Reserve(op("op-1")));
  // One directory flush for each change: the count is 1 after Reserve and 2 after Settle.
  EXPECT_EQ(dir_syncs, 1);
  EXPECT_TRUE(saw_record);
  ASSERT_FALSE(l->Settle("op-1", "executed", ""));
  EXPECT_EQ(dir_syncs, 2);

  // From here the flush fails after a successful rename, so no temporary file is left to find,
  // while Reserve still returns the error.
  fail = true;
  Error err = l->Reserve(op("op-2"));
  EXPECT_TRUE(HasPrefix(err.Message(), "fsync parent dir for " + path_)) << err.Message();
  EXPECT_FALSE(l->Lookup("op-2"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"operations-v1.json"}));
  fail = false;
  // The failed attempt was taken out of the table in memory, so the same id is accepted by this
  // ledger.
  EXPECT_FALSE(l->Reserve(op("op-2")));
}

// A write that cannot be put in place (here the rename meets a directory at
// the ledger's path) leaves the memory as it was and no temporary file.
TEST_F(LedgerTest, AFailedWriteLeavesTheMemoryAsItWas) {
  std::unique_ptr<Ledger> l = open();
  ASSERT_FALSE(l->Reserve(op("op-1")));
  fs::remove(path_);
  // A file cannot be renamed over a directory, so the temporary file is written in full and the
  // failure comes only at the last step.
  fs::create_directories(JoinPath(path_, "in-the-way"));
  EXPECT_TRUE(l->Reserve(op("op-2")));
  EXPECT_FALSE(l->Lookup("op-2"));
  EXPECT_TRUE(l->Settle("op-1", "executed", ""));
  EXPECT_EQ(l->Lookup("op-1")->state, "reserved");
  // The one name left is the directory in the way; the temporary file was unlinked.
  EXPECT_EQ(entries(), (std::vector<std::string>{"operations-v1.json"}));
  fs::remove_all(path_);
  // With the path free, the settlement that failed before now succeeds, which it could not do if
  // op-1 had stayed executed in memory.
  EXPECT_FALSE(l->Settle("op-1", "executed", ""));
  EXPECT_FALSE(l->Reserve(op("op-2")));
  EXPECT_NE(contents().find("\"op-2\""), std::string::npos);
}

TEST_F(LedgerTest, DiagnosticsListTheNewestOfOneScope) {
  std::unique_ptr<Ledger> l = open();
  // Without a scope the view is marked unavailable, but still carries the limit, the coverage text
  // and an empty list, not null.
  EXPECT_EQ(json::Marshal(l->Diagnostics("")).value(),
            R"({"available":false,"truncated":false,"fieldsTruncated":false,"matched":0,"limit":200,"operations":[],)"
            R"("coverage":"Only records with explicit diagnostic attribution; pre-upgrade or downgraded records )"
            R"(cannot be attributed. Reserved states are observed without recovery or replay."})");
  // One second between reservations gives each its own time, so op-249 is the newest and the 200
  // kept end at op-50.
  for (int i = 0; i < 250; ++i) {
    ASSERT_FALSE(l->Reserve(op(Sprintf("op-%d", i), "tab:w1")));
    clock_.Advance(std::chrono::seconds(1));
  }
  // Newer than all the others but of another scope, so it must neither be listed nor raise matched
  // to 251.
  ASSERT_FALSE(l->Reserve(op("other", "tab:w2")));
  DiagnosticSnapshot d = l->Diagnostics("tab:w1");
  EXPECT_TRUE(d.available);
  EXPECT_EQ(d.matched, 250);
  EXPECT_TRUE(d.truncated);
  EXPECT_FALSE(d.fields_truncated);
  ASSERT_EQ(d.operations.size(), 200u);
  EXPECT_EQ(d.operations.front().operation_id, "op-249");
  EXPECT_EQ(d.operations.back().operation_id, "op-50");
  EXPECT_EQ(d.operations.front().state, "reserved");

  // The same view straight from the file.
  Result<DiagnosticSnapshot> read = ReadDiagnostics(path_, "tab:w1");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // Comparing the JSON covers every field at once, the counts and flags included.
  EXPECT_EQ(json::Marshal(*read).value(), json::Marshal(d).value());

  // Ties by id; long fields cut.
  Operation a = op("b-tie", "tab:w3");
  Operation b = op("a-tie", "tab:w3");
  b.tab_id = std::string(200, 't');
  // The clock stands still between these two, so their times are equal. b-tie is reserved first
  // and a-tie still comes out on top, by id.
  ASSERT_FALSE(l->Reserve(a));
  ASSERT_FALSE(l->Reserve(b));
  DiagnosticSnapshot ties = l->Diagnostics("tab:w3");
  ASSERT_EQ(ties.operations.size(), 2u);
  EXPECT_EQ(ties.operations[0].operation_id, "a-tie");
  EXPECT_EQ(ties.operations[0].tab_id, std::string(160, 't'));
  EXPECT_TRUE(ties.fields_truncated);
  // Shortened fields and a shortened list are reported apart: a tab id went from 200 to 160 bytes,
  // while both matches are listed.
  EXPECT_FALSE(ties.truncated);
}

}  // namespace
}  // namespace tw::desktop::browserops
