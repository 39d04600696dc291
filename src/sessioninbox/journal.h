#pragma once

// The inbox journal, "manifest.journal": the changes made to the queue since
// "manifest.json" was last written whole. Each change is one line, the
// SHA-256 (hex) of its record, a space, and the record as compact JSON: the
// manifest revision it produces, the queue's settings, the order of item
// ids, the items, keys and receipts it added, changed or dropped, and the
// body of a new or replaced item (which is also written, unflushed, as the
// item's body file). Appending a line and flushing the journal makes a
// change durable with one flush and no new file; the journal is folded into
// a new manifest now and then (the manifest's revision then covers every
// line, and the journal starts again empty).
//
// Readers fold the lines whose revision follows the manifest's: lines at or
// below it are already folded in (a truncation a power loss undid), and the
// first line that is incomplete, fails its hash or does not follow ends the
// journal (the tail of a write that a crash cut short, which was never
// acknowledged as durable). Room for lines is made ahead, filled with zeros,
// so that a flushed line changes no file size: the journal ends at its
// first NUL byte. Only a manifest of schema 4 or above has a journal;
// beside an older one the file is ignored.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sessioninbox/records.h"

namespace tw::sessioninbox {

inline constexpr std::string_view kJournalFile = "manifest.journal";
// The room made ahead for lines, in bytes of zeros.
inline constexpr size_t kJournalRoom = 65536;

// The line that turns `before` into `after` (whose revision follows
// before's). With body_blob set the record carries body_bytes as that
// blob's content.
Result<std::string> encodeJournalLine(const manifest& before, const manifest& after, std::string_view body_blob,
                                      std::string_view body_bytes);

struct JournalFold {
  // Bytes of the text read that hold whole lines (folded or skipped); a
  // longer text has a damaged tail from here on.
  size_t valid = 0;
  // Lines folded into the manifest.
  int folded = 0;
  // The bodies the folded lines carried, by blob name.
  std::map<std::string, std::string> bodies;
};

// Folds the lines of text (journal bytes from a line boundary) into m, which
// is validated after every line: a line that would make it invalid ends the
// journal like a damaged one.
JournalFold foldJournal(manifest& m, std::string_view text);

// The bodies the journal in text carries for the items its last whole line
// leaves in the queue, by blob name, whatever manifest it follows: what a
// damaged manifest's salvage takes from the journal.
std::map<std::string, std::string> liveJournalBodies(std::string_view text);

// What "manifest.json" and "manifest.journal" of dir say together, with the
// bodies the folded lines carried; not-exist when there is no manifest.
struct InboxState {
  manifest m;
  std::map<std::string, std::string> bodies;
};
Result<InboxState> readInboxState(const std::string& dir);

// Reads the journal of dir from offset up to its first NUL byte (lines
// hold none; zeros fill the room made ahead for lines to come): empty when
// it is missing (exists, when given, tells which); fails for anything but a
// regular file.
Result<std::string> readJournalFrom(const std::string& dir, int64_t offset, bool* exists = nullptr);

namespace internal {
// After how many lines the journal is folded into a new manifest (tests
// lower it).
inline int journalCompactLines = 256;
// And after how many bytes.
inline int64_t journalCompactBytes = 1 << 20;
}  // namespace internal

}  // namespace tw::sessioninbox
