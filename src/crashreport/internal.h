#pragma once

// The inner operations of crashreport: the sanitiser, identity and the
// store write. Declared here for the tests and the fatal-output capture.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tw::crashreport {

struct Report;

// The longest prefix of at most limit bytes that is valid UTF-8 up to its
// end (never half a character).
std::string clip(std::string_view s, size_t limit);

// Ten replacements in order (home-directory user names, e-mail addresses,
// bearer credentials, credential assignments, secret environment names,
// JSON web tokens, vendor API keys, long hex, long base64, long token runs),
// then trimmed and clipped to limit; repeated until the text no longer
// changes, so that it is idempotent.
std::string sanitizeText(std::string_view text, size_t limit);

// sanitizeText, then per line: a line with a source location becomes a tab,
// "<path>/" and the file's base name with its line number; another line with
// "(" after its first character keeps only the name before it and "(...)".
// Trimmed and clipped to 8192 bytes; repeated like sanitizeText, so that it
// is idempotent.
std::string sanitizeStack(std::string_view stack);

// The first frame of a sanitised stack outside the crash capture: function
// name, a blank and its location; the first frame at all when every frame
// belongs to the capture; empty without frames. At most 300 bytes.
std::string topFrame(std::string_view sanitized_stack);

// Whether a function name belongs to the crash capture or the language
// runtime's failure path (never the top frame).
bool isCrashCaptureFrame(std::string_view name);

// Fixes kind, schema, source and label and sanitises and clips every text;
// the identity stays. Idempotent.
void sanitizeReport(Report& report);

// Fills a missing event id and dedup key from the report and its id.
void ensureReportIdentity(Report& report, std::string_view id);

// Writes a report into the store under a new id (identity, sanitising,
// atomic 0600 write under the process-wide lock, then pruning to ten);
// returns the id.
Result<std::string> writeReport(std::string_view home, Report report);

// The fixed fields of a report of the fatal output of an earlier process.
Report fatalReportBase();

}  // namespace tw::crashreport

namespace tw::crashreport {
// Creates dir and its missing parents with permission 0700.
Error mkdirPrivate(const std::string& dir);
// Whether this process has installed its own fatal-output log.
bool fatalOutputInstalled();
// Writes the report of one fatal-output log; success without a report for
// a blank log.
Error captureFatalDump(std::string_view home, std::string_view version, const std::string& path);
}  // namespace tw::crashreport
