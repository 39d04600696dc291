/*
 * Runs the ledger against a real journal in a temporary directory and checks both the returned
 * values and the bytes or line count left on disk. The fixture tests open exchanges through the
 * public functions or write a journal by hand, then read the book back with Exchanges. Line counts
 * show whether an operation appended, wrote nothing or rewrote the file. The last test compares
 * the strict line reader with the general JSON decoder, without a store.
 */
#include "teamroster/exchanges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/crypto.h"
#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

constexpr std::string_view kAnn = "a-00000000000000a1";
constexpr std::string_view kBob = "a-00000000000000b2";

Time at(int64_t unix_seconds) {
  return Time::FromWallTime(WallTime(std::chrono::seconds(unix_seconds)));
}

// Gives each test its own directory, so a test starts without a journal and the line counts are
// its own.
class ExchangesTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Declared after tmp_ because its initializer calls tmp_.Join; members are initialized in
  // declaration order.
  Store store_{tmp_.Join("team")};

  // A valid request from one agent to another, with the optional Parent, Group and Ceiling left
  // empty. Tests change one field of it to reach the case they need.
  Exchange request(std::string request_id = "req-1") {
    Exchange e;
    e.From = std::string(kAnn);
    e.To = std::string(kBob);
    e.RequestID = std::move(request_id);
    e.ReplyTo = "me";
    return e;
  }
  // Counts newlines, so an unfinished last line would not be included.
  size_t journalLines() {
    std::string data = tmp_.ReadFile("team/exchanges.jsonl");
    return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
  }
};

TEST_F(ExchangesTest, OpenWritesTheRecordForm) {
  // No journal has been written yet, and reading must give an empty book instead of an error.
  EXPECT_TRUE(Exchanges(store_)->empty());
  Exchange e = request();
  // 1767225600 is 2026-01-01T00:00:00Z, the text expected below. Setting it keeps the clock out of
  // the comparison, and At takes the same value on opening.
  e.OpenedAt.value = at(1767225600);
  e.Ceiling = "read-only";
  auto r = OpenExchange(Background(), store_, "hello", e);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->duplicate);
  const std::string id = r->exchange.ID;
  EXPECT_TRUE(IsExchangeID(id));
  // Compares the exact bytes, since the strict reader depends on this key order and compact form.
  // The parent, group and returned keys are absent because they are empty or false.
  EXPECT_EQ(tmp_.ReadFile("team/exchanges.jsonl"),
            "{\"id\":\"" + id +
                "\",\"from\":\"a-00000000000000a1\",\"to\":\"a-00000000000000b2\",\"requestId\":\"req-1\","
                "\"digest\":\"" +
                Sha256Hex("hello") +
                "\",\"replyTo\":\"me\",\"ceiling\":\"read-only\",\"state\":\"queued\","
                "\"openedAt\":\"2026-01-01T00:00:00Z\",\"at\":\"2026-01-01T00:00:00Z\"}\n");
  struct stat st{};
  ASSERT_EQ(stat(tmp_.Join("team/exchanges.jsonl").c_str(), &st), 0);
  // Only the owner may read or write the journal.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExchangesTest, RequestIdsReplayOrRefuse) {
  auto first = OpenExchange(Background(), store_, "hello", request());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(SetExchangeState(Background(), store_, first->exchange.ID, "replied").ok());
  // Two lines so far, the opening and the reply. The repeats and refusals that follow must leave
  // this number unchanged.
  const size_t lines = journalLines();

  // Settled or not, the same request finds the first exchange again.
  auto again = OpenExchange(Background(), store_, "hello", request());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->exchange.ID, first->exchange.ID);
  EXPECT_EQ(again->exchange.State, "replied");
  EXPECT_EQ(journalLines(), lines);

  // Each edit changes one of the six values compared with the first exchange; the text counts
  // through its digest. From and RequestID are not here because they select the exchange to
  // compare with.
  const std::vector<std::function<void(Exchange&, std::string&)>> differ = {
      [](Exchange&, std::string& text) { text = "hello!"; },
      [](Exchange& e, std::string&) { e.To = "a-00000000000000c3"; },
      [](Exchange& e, std::string&) { e.Parent = "x-0000000000000001"; },
      [](Exchange& e, std::string&) { e.Group = "g-0000000000000001"; },
      [](Exchange& e, std::string&) { e.ReplyTo = "user"; },
      [](Exchange& e, std::string&) { e.Ceiling = "read-only"; },
  };
  for (size_t i = 0; i < differ.size(); ++i) {
    // Starts from a fresh request each round, so the edits do not add up and a failure points to
    // one field by its index.
    Exchange e = request();
    std::string text = "hello";
    differ[i](e, text);
    auto r = OpenExchange(Background(), store_, text, e);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(Is(r.error(), kErrRequestReused)) << i;
    EXPECT_EQ(r.error().Message(), "request id was already used for a different message");
  }
  EXPECT_EQ(journalLines(), lines);

  // Another sender, or no request id at all, opens a new exchange.
  Exchange other = request();
  other.From = "user";
  EXPECT_FALSE(OpenExchange(Background(), store_, "hello", other)->duplicate);
  Exchange none = request("");
  auto n1 = OpenExchange(Background(), store_, "hello", none);
  auto n2 = OpenExchange(Background(), store_, "hello", none);
  EXPECT_NE(n1->exchange.ID, n2->exchange.ID);
  // The four are the first exchange, the one from user and the two without a request id; the
  // refused and repeated opens added none.
  EXPECT_EQ(Exchanges(store_)->size(), 4u);
}

TEST_F(ExchangesTest, ValidationNamesTheField) {
  const std::vector<std::pair<std::function<void(Exchange&)>, std::string>> cases = {
      {[](Exchange& e) { e.From = "bob"; }, "exchange.from"},
      {[](Exchange& e) { e.To = "user"; }, "exchange.to"},
      {[](Exchange& e) { e.RequestID = std::string(65, 'r'); }, "request_id"},
      {[](Exchange& e) { e.ReplyTo = ""; }, "reply_to"},
      {[](Exchange& e) { e.Parent = "x-1"; }, "exchange.parent"},
      {[](Exchange& e) { e.Group = "G-0000000000000001"; }, "group.id"},
      {[](Exchange& e) { e.Ceiling = "root"; }, "ceiling"},
  };
  // Each case breaks one field of a valid request, so the name in the error can only come from
  // that field.
  for (const auto& [edit, field] : cases) {
    Exchange e = request();
    edit(e);
    auto r = OpenExchange(Background(), store_, "x", e);
    ASSERT_FALSE(r.ok()) << field;
    // The error has to carry a FieldError, so that callers can read the field name without parsing
    // the message.
    const FieldError* fe = As<FieldError>(r.error());
    ASSERT_NE(fe, nullptr) << field;
    EXPECT_EQ(fe->Field, field);
    EXPECT_EQ(r.error().Message(), field + ": field value is invalid");
  }
  // A nonzero result from access means the lock file does not exist: validation failed before the
  // lock was taken.
  EXPECT_NE(access(tmp_.Join("team/exchanges.jsonl.lock").c_str(), F_OK), 0);
  // No such exchange exists either, yet the bad state is what gets reported, because it is checked
  // before the book is read.
  EXPECT_TRUE(Is(SetExchangeState(Background(), store_, "x-0000000000000001", "done").error(), kErrInvalid));
}

TEST_F(ExchangesTest, StatesSettleAndReturnedMarks) {
  auto open = OpenExchange(Background(), store_, "m", request());
  const std::string id = open->exchange.ID;
  auto d1 = SetExchangeState(Background(), store_, id, "delivered", at(1767225700));
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ(d1->At.value, at(1767225700));
  ASSERT_TRUE(SetExchangeState(Background(), store_, id, "delivered").ok());  // same state appends again
  // One line for the opening and one for each of the two delivered records.
  EXPECT_EQ(journalLines(), 3u);
  ASSERT_TRUE(SetExchangeState(Background(), store_, id, "failed").ok());
  // Once failed, the exchange refuses unsettled states, another final state and even failed again.
  for (std::string_view s : {"queued", "delivered", "replied", "failed"}) {
    auto r = SetExchangeState(Background(), store_, id, s);
    EXPECT_TRUE(Is(r.error(), kErrExchangeSettled)) << s;
    EXPECT_EQ(r.error().Message(), "exchange has already settled");
  }
  EXPECT_TRUE(Is(SetExchangeState(Background(), store_, "x-00000000000000ff", "replied").error(), kErrNoSuchExchange));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(MarkReturned(Background(), store_, id));
  const size_t lines = journalLines();
  ASSERT_FALSE(MarkReturned(Background(), store_, id));  // already returned: nothing written
  EXPECT_EQ(journalLines(), lines);
  auto book = Exchanges(store_);
  // Several records of one id fold into a single exchange that carries both the last state and the
  // returned mark.
  ASSERT_EQ(book->size(), 1u);
  EXPECT_EQ((*book)[0].State, "failed");
  EXPECT_TRUE((*book)[0].Returned);
  EXPECT_TRUE(Is(MarkReturned(Background(), store_, "x-00000000000000ff"), kErrNoSuchExchange));
}

// Builds a chain of grand, parent and child in which the middle one has already settled, so the
// walk must pass it to reach grand.
TEST_F(ExchangesTest, InterruptingParentsPassesSettledOnesAndStopsAtCycles) {
  auto grand = OpenExchange(Background(), store_, "g", request("g"))->exchange;
  ASSERT_TRUE(SetExchangeState(Background(), store_, grand.ID, "waiting_children").ok());
  Exchange p = request("p");
  p.Parent = grand.ID;
  auto parent = OpenExchange(Background(), store_, "p", p)->exchange;
  ASSERT_TRUE(SetExchangeState(Background(), store_, parent.ID, "replied").ok());
  Exchange c = request("c");
  c.Parent = parent.ID;
  auto child = OpenExchange(Background(), store_, "c", c)->exchange;

  auto changed = InterruptExchangeParents(Background(), store_, child.ID, at(1767225900));
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  // Only exchanges that were really changed are returned, so the settled parent is missing from
  // the list.
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].ID, grand.ID);
  EXPECT_EQ((*changed)[0].State, "interrupted");
  auto book = Exchanges(store_);
  ASSERT_EQ(book->size(), 3u);
  EXPECT_EQ((*book)[0].State, "interrupted");
  EXPECT_EQ((*book)[1].State, "replied");
  EXPECT_EQ((*book)[2].State, "queued");  // the exchange itself is not changed
  // There were five records before: two for grand, two for parent and one for child.
  EXPECT_EQ(journalLines(), 3u);          // rewritten whole, one line each

  // A cycle of parents ends the walk.
  const std::string x1 = "x-0000000000000001", x2 = "x-0000000000000002";
  // Written by hand because the two exchanges name each other as parent, and opening assigns a new
  // id itself. The lines have no times, so the general decoder reads them.
  tmp_.WriteFile("team/exchanges.jsonl",
                 "{\"id\":\"" + x1 + "\",\"from\":\"user\",\"to\":\"" + std::string(kBob) + "\",\"parent\":\"" + x2 +
                     "\",\"replyTo\":\"me\",\"digest\":\"\",\"state\":\"delivered\"}\n" + "{\"id\":\"" + x2 +
                     "\",\"from\":\"user\",\"to\":\"" + std::string(kBob) + "\",\"parent\":\"" + x1 +
                     "\",\"replyTo\":\"me\",\"digest\":\"\",\"state\":\"delivered\"}\n",
                 0600);
  auto cyc = InterruptExchangeParents(Background(), store_, x1);
  ASSERT_TRUE(cyc.ok());
  // From x1 the walk interrupts x2, whose parent x1 counts as visited from the start, so it ends
  // after one change.
  ASSERT_EQ(cyc->size(), 1u);
  EXPECT_EQ((*cyc)[0].ID, x2);
  EXPECT_TRUE(Is(InterruptExchangeParents(Background(), store_, "x-00000000000000ff").error(), kErrNoSuchExchange));
}

TEST_F(ExchangesTest, FoldKeepsFirstPositionAndRefusesBadLines) {
  const std::string x1 = "x-0000000000000001", x2 = "x-0000000000000002";
  auto rec = [&](const std::string& id, const std::string& state) {
    return "{\"id\":\"" + id + "\",\"from\":\"user\",\"to\":\"" + std::string(kBob) +
           "\",\"replyTo\":\"me\",\"digest\":\"\",\"state\":\"" + state + "\"}\n";
  };
  // The last piece has no newline, as after an interrupted append, and must be ignored. The second
  // record of x1 replaces the first without moving behind x2.
  tmp_.WriteFile("team/exchanges.jsonl", rec(x1, "queued") + rec(x2, "queued") + rec(x1, "replied") + "{\"id\":", 0600);
  auto book = Exchanges(store_);
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book->size(), 2u);
  EXPECT_EQ((*book)[0].ID, x1);
  EXPECT_EQ((*book)[0].State, "replied");
  // The state lost is not one of the known ones, so the whole read fails instead of skipping that
  // record.
  tmp_.WriteFile("team/exchanges.jsonl", rec(x1, "queued") + "\n" + rec(x2, "lost"), 0600);
  auto bad = Exchanges(store_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kErrCorrupt));
  // The error matches both kinds: corrupt for the journal, and invalid from the test of the record
  // inside the fold.
  EXPECT_TRUE(Is(bad.error(), kErrInvalid));
  EXPECT_NE(bad.error().Message().find("exchanges.jsonl line 3"), std::string::npos) << bad.error().Message();
  // Every operation fails while the line stays, and nothing is written.
  EXPECT_TRUE(Is(OpenExchange(Background(), store_, "m", request()).error(), kErrCorrupt));
  EXPECT_EQ(journalLines(), 3u);
}

TEST_F(ExchangesTest, ACheckRefusesUnderTheLock) {
  ASSERT_TRUE(OpenExchange(Background(), store_, "one", request("r1")).ok());
  const Error refused = Error::New("too many");
  size_t seen = 0;
  auto r = OpenExchangeChecked(
      Background(), store_, "two",
      [&](const std::vector<Exchange>& book, size_t records) {
        // The check sees one exchange and one record, 1 + 1 = 2, because the new request has not
        // been added yet.
        seen = book.size() + records;
        return refused;
      },
      request("r2"));
  EXPECT_EQ(r.error().Message(), "too many");
  EXPECT_EQ(seen, 2u);
  // The refusal left only the line of the first open.
  EXPECT_EQ(journalLines(), 1u);
}

// A journal of `records` lines: `live` unsettled exchanges first (the first
// of them with a settled, returned parent), then finished ones.
std::string journal(size_t records, size_t live) {
  std::string out;
  for (size_t i = 0; i < records; ++i) {
    char id[32];
    // Ids are i + 1 as 16 hex digits, so the number of a record can be read from its id: 1998
    // gives 7ce.
    std::snprintf(id, sizeof id, "x-%016zx", i + 1);
    std::string parent;
    // The parent itself is not part of the result; the caller has to put its line in front.
    if (i == 0) parent = ",\"parent\":\"x-00000000ffffffff\"";
    const bool open = i < live;
    out += std::string("{\"id\":\"") + id + "\",\"from\":\"user\",\"to\":\"a-00000000000000b2\",\"digest\":\"\"," +
           "\"replyTo\":\"me\"" + parent + ",\"state\":\"" + (open ? "delivered" : "replied") + "\"" +
           (open ? "" : ",\"returned\":true") + "}\n";
  }
  return out;
}

TEST_F(ExchangesTest, CompactionPast2000Records) {
  // The parent of the first live exchange is finished and among the oldest.
  std::string parent =
      "{\"id\":\"x-00000000ffffffff\",\"from\":\"user\",\"to\":\"a-00000000000000b2\",\"digest\":\"\","
      "\"replyTo\":\"me\",\"state\":\"replied\",\"returned\":true}\n";
  // The parent comes first, so it would be among the first dropped if its live child did not keep
  // it.
  tmp_.WriteFile("team/exchanges.jsonl", parent + journal(1998, 5), 0600);
  // 1999 records + 1 = 2000: nothing happens.
  auto o = OpenExchange(Background(), store_, "m", request("n1"));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(journalLines(), 2000u);
  // 2001: compacted.
  ASSERT_TRUE(OpenExchange(Background(), store_, "m", request("n2")).ok());
  auto book = Exchanges(store_);
  ASSERT_TRUE(book.ok());
  // 5 live + their finished parent + the two new ones + the 600 newest finished.
  EXPECT_EQ(book->size(), 5u + 1 + 2 + 600);
  // After the rewrite the journal holds one line for each exchange, with no superseded records
  // left.
  EXPECT_EQ(journalLines(), book->size());
  EXPECT_EQ((*book)[0].ID, "x-00000000ffffffff");
  std::set<std::string> ids;
  for (const auto& e : *book) ids.insert(e.ID);
  EXPECT_TRUE(ids.count("x-0000000000000005"));
  EXPECT_FALSE(ids.count("x-0000000000000006"));  // an old finished one
  EXPECT_TRUE(ids.count("x-00000000000007ce"));   // the newest finished one (1998)
  EXPECT_FALSE(ids.count("x-0000000000000576"));  // 1398: older than the newest 600
  EXPECT_TRUE(ids.count("x-0000000000000577"));   // 1399 is among them
}

TEST_F(ExchangesTest, EmptyDirectory) {
  // A default Store has an empty Dir, which is refused instead of being joined into a relative
  // path.
  EXPECT_TRUE(Is(Exchanges(Store{}).error(), kErrNoStoreDir));
  EXPECT_TRUE(Is(OpenExchange(Background(), Store{}, "m", request()).error(), kErrNoStoreDir));
}

}  // namespace
}  // namespace tw::teamroster

namespace tw::teamroster {
namespace {

// Guards the rule that the strict reader may refuse a line but must not read it differently from
// the general decoder.
TEST(ExchangeFormTest, TheWrittenFormReadsLikeTheGeneralDecoder) {
  Exchange full;
  full.ID = "x-00000000000000aa";
  full.From = "a-00000000000000a1";
  full.To = "a-00000000000000b2";
  full.RequestID = "req.1_a-b";
  full.Digest = Sha256Hex("m");
  full.ReplyTo = "user";
  full.Parent = "x-00000000000000ab";
  full.Group = "g-0000000000000001";
  full.Ceiling = "workspace-write";
  full.State = "waiting_children";
  full.Returned = true;
  // A fraction of a second and an offset other than UTC show that neither is lost when the time is
  // parsed and written again.
  full.OpenedAt.value = *Time::ParseRFC3339("2026-01-01T10:00:00.5+05:30");
  full.At.value = *Time::ParseRFC3339("2026-01-01T10:00:01Z");
  // With the optional fields empty or false their keys are left out of the line, which tests the
  // path for absent keys.
  Exchange bare = full;
  bare.RequestID = bare.Parent = bare.Group = bare.Ceiling = "";
  bare.Returned = false;
  for (const Exchange& e : {full, bare}) {
    const std::string line = *json::Marshal(e);
    Exchange fast;
    ASSERT_TRUE(internal::decodeWrittenExchange(line, fast)) << line;
    // Marshalling again and comparing the text covers all the stored fields at once.
    EXPECT_EQ(*json::Marshal(fast), line);
    EXPECT_EQ(fast.OpenedAt.value.OffsetSeconds(), e.OpenedAt.value.OffsetSeconds());
  }
  // Other forms go to the general decoder, and the fold reads them the same.
  const std::string written = *json::Marshal(full);
  std::string spaced = written;
  // Puts a space after the opening brace, which is valid JSON but not the compact form.
  spaced.insert(1, " ");
  std::string escaped = written;
  escaped.replace(escaped.find("req.1_a-b"), 9, "req.1_a\\u002db");
  std::string reordered = written;
  reordered.replace(reordered.find("\"returned\":true,"), 16, "");
  // Moves returned behind the last time, just before the closing brace, where the strict reader
  // expects the record to end.
  reordered.insert(reordered.size() - 1, ",\"returned\":true");
  for (const std::string& line : {spaced, escaped, reordered, written + " "}) {
    Exchange fast;
    EXPECT_FALSE(internal::decodeWrittenExchange(line, fast)) << line;
    std::vector<Exchange> book;
    size_t records = 0;
    // The fold has to fall back to the general decoder and discard what the strict reader filled
    // in before it refused the line.
    ASSERT_FALSE(internal::foldExchangeBytes(line + "\n", "exchanges.jsonl", book, records)) << line;
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(*json::Marshal(book[0]), written) << line;
  }
}

}  // namespace
}  // namespace tw::teamroster
