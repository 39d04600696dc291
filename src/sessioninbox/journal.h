#pragma once

// The inbox journal, "manifest.journal", as an earlier build of this
// program kept it beside a manifest of schema 4: the changes made to the
// queue since "manifest.json" was last written whole. The store no longer
// writes one; it reads an inbox of that form once and commits it as a
// schema 3 manifest (store.cpp). Each change is one line, the SHA-256 (hex)
// of its record, a space, and the record as compact JSON: the manifest
// revision it produces, the queue's settings, the order of item ids, the
// items, keys and receipts it added, changed or dropped, and the body of a
// new or replaced item (whose file may not exist: that build wrote it only
// when the journal was folded into a new manifest).
//
// Readers fold the lines whose revision follows the manifest's: lines at or
// below it are already folded in (a truncation a power loss undid), and the
// first line that is incomplete, fails its hash or does not follow ends the
// journal (the tail of a write that a crash cut short, which was never
// acknowledged as durable). Room for lines was made ahead, filled with
// zeros: the journal ends at its first NUL byte. Only a manifest of schema
// 4 has a journal; beside any other the file is ignored.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sessioninbox/records.h"

namespace tw::sessioninbox {

inline constexpr std::string_view kJournalFile = "manifest.journal";

// The line that turns `before` into `after` (whose revision follows
// before's), as that build wrote it: what tests and the fuzz target make
// journals of. With body_blob set the record carries body_bytes as that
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

// What "manifest.json" of dir says, with the lines of "manifest.journal"
// folded in when it is of schema 4, and the bodies the folded lines
// carried; not-exist when there is no manifest.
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

}  // namespace tw::sessioninbox
