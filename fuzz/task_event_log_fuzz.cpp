// A task's audit log as a crash or another program may leave it: reading it
// incrementally stops at line boundaries and agrees with itself, and an
// event appended after any content reads back as its own, last event.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "taskmonitor/store.h"

namespace tw::fuzz {
namespace {

// Stores the input bytes as the event log of task t1 under a fresh temporary root and drives one
// FileStore over it. A tail read from offset 0 gives NextOffset, and a second read starts there,
// so each step rests on the one before. Last, a known event is appended and the log is read from
// the start again.
TW_FUZZ_TARGET(task_event_log) {
  const std::string_view log = in.Text();
  char tmpl[] = "/tmp/tw-fuzz-tasklog-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  const std::string root = tmpl;
  const std::string dir = root + "/.tarnwick/tasks/t1";
  std::filesystem::create_directories(dir);
  {
    // The enclosing block destroys the stream, which flushes the bytes before the store reads
    // them.
    std::ofstream out(dir + "/events.jsonl", std::ios::binary);
    out.write(log.data(), static_cast<std::streamsize>(log.size()));
  }
  taskmonitor::FileStore store{std::string(taskmonitor::kDefaultBaseDir)};
  const Context ctx = Background();

  auto [whole, err] = store.ReadEventTail(ctx, root, "t1", 0);
  TW_FUZZ_CHECK(!err, "reading a log failed: " + err.Message());
  TW_FUZZ_CHECK(whole.NextOffset >= 0 && static_cast<size_t>(whole.NextOffset) <= log.size(), "offset off the log");
  // With the log "a\nb" only offset 2 passes this check and the next: log[1] is the line feed and
  // none follows. A log without a line feed must give 0.
  TW_FUZZ_CHECK(whole.NextOffset == 0 || log[static_cast<size_t>(whole.NextOffset) - 1] == '\n',
                "the offset is not at a line boundary");
  TW_FUZZ_CHECK(log.find('\n', static_cast<size_t>(whole.NextOffset)) == std::string_view::npos,
                "a complete line was left unread");
  auto [again, err2] = store.ReadEventTail(ctx, root, "t1", whole.NextOffset);
  // An unfinished last line counts as nothing new, so the offset must stay put.
  TW_FUZZ_CHECK(again.Items.empty() && again.NextOffset == whole.NextOffset && !again.Reset,
                "reading on from the end found more");
  (void)store.ListEvents(ctx, root, "t1", 0);

  taskmonitor::TaskEvent e;
  e.Timestamp = *Time::ParseRFC3339("2026-03-01T10:00:00Z");
  e.EventType = "fuzz_probe";
  e.TaskID = "t1";
  e.JobID = "j1";
  e.State = "running";
  Error append = store.AppendAuditEvent(ctx, root, e);
  // A refused append is tolerated; only a reported success must be readable.
  if (!append) {
    auto [after, err3] = store.ReadEventTail(ctx, root, "t1", 0);
    TW_FUZZ_CHECK(!err3, "reading after an append failed");
    TW_FUZZ_CHECK(!after.Items.empty() && after.Items.back().EventType == "fuzz_probe",
                  "the appended event was lost: " + Show(std::string(log)));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tw::fuzz
