#pragma once

// Day files of a stats directory: one JSON-lines file per local calendar day
// ("2026-03-01.jsonl", mode 0600) and ".append.lock", which serialises the
// appends of every process of the user (the desktop back end and each
// command-line program share the configured stats directory). The directory
// is created with mode 0700 on the first append.
//
// Writer appends one record under that lock; each process has one record
// dispatcher per directory, a thread that does the appends in queue order,
// so that recording never waits for the disk. Readers take no lock and skip
// lines they cannot decode (a line being appended may be seen incomplete).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "stats/record.h"

namespace tw::usagecatalog {
struct Entry;
}

namespace tw::stats {

class usageManager;
struct RangeStats;
struct TeamUsage;

// A stats directory (trimmed; empty disables writing and reading) and its
// usage manager (only the configured stats directory has one). A small
// value; make one per use.
struct Writer {
  std::string dir;
  std::shared_ptr<usageManager> manager;

  // Appends one record to the file of its "ts" day: the exclusive lock of
  // ".append.lock" (waiting at most 2 seconds), a line feed first when the
  // file's last byte is not one, then the line in one write. Afterwards the
  // open usage catalog gets a receipt. A writer without a directory
  // succeeds doing nothing.
  Error Append(const record& r) const;

  // Usage of the days of `from` to `to` (their calendar days in their own
  // zones, both included); source "" or "all" selects every record. Answers
  // from the usage catalog when it has indexed every day file of the range,
  // else from the files.
  Result<RangeStats> Query(std::string_view source, const Time& from, const Time& to) const;
  // Usage of the range by team member, model and usage source, with its
  // cost; always read from the files.
  Result<std::vector<TeamUsage>> QueryTeam(std::string_view source, const Time& from, const Time& to) const;
};

// What Writer::Query answers from the day files alone, never asking the
// catalog.
Result<RangeStats> queryJSONL(const Writer& w, std::string_view source, const Time& from, const Time& to);

// The dispatcher of one directory in this process: a queue of 2,048 items
// and the thread that appends them.
class recordDispatcher;

// The dispatcher of the writer's directory, created on first use (with this
// writer); its thread starts with its first record. None for an empty
// directory.
std::shared_ptr<recordDispatcher> dispatcherFor(const Writer& w);
// The registered dispatcher of the trimmed directory, or none.
std::shared_ptr<recordDispatcher> existingDispatcher(std::string_view dir);
// Queues a record when there is room at this moment; never blocks. False
// when it was dropped.
bool offerRecord(recordDispatcher* d, record r);
// Whether an offer would be dropped now (none: always); a hint that lets a
// caller skip building a record that cannot be queued.
bool dispatcherFull(const recordDispatcher* d);
// Waits until every item queued before it has been handled, or the
// dispatcher has stopped (success), or ctx ends (its error).
Error flushDispatcher(recordDispatcher* d, const Context& ctx);

// Flushes the dispatcher of the directory in this process, then the usage
// catalog registered for it. Nothing registered: success at once.
Error Flush(const Context& ctx, std::string_view dir);
// Stops every dispatcher of the process after the items queued at that
// moment; waits for each until ctx ends (then its error). The next
// dispatcherFor makes a fresh dispatcher.
Error CloseRecordDispatchers(const Context& ctx);

// Reading.
Result<std::vector<record>> readDaily(std::string_view dir, std::string_view day);
Result<std::map<std::string, std::vector<record>>> readDailyRange(std::string_view dir,
                                                                  const std::vector<std::string>& days);
// Decodes the lines of `data`, skipping blank and undecodable ones. A line
// longer than 1,048,576 bytes with its line ending ends the scan with an
// error, returned together with the records read before it.
struct DecodedRecords {
  std::vector<record> records;
  Error err;
};
DecodedRecords decodeRecords(std::string_view data);

// The start of t's calendar date in t's own zone.
Time dayStart(const Time& t);
// "YYYY-MM-DD" of every date from from's to to's, by calendar date; empty
// when to's date comes first.
std::vector<std::string> daysInRange(const Time& from, const Time& to);
std::string providerOf(std::string_view model_ref);
usagecatalog::Entry usageEntry(std::string_view day, const record& r);

// The length limit of one line, line ending included.
inline constexpr size_t kMaxLineBytes = 1'048'576;
inline constexpr size_t kDispatchQueueCapacity = 2048;

}  // namespace tw::stats
