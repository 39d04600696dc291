#pragma once

// Local crash reports of the command-line program. A report is written when
// an exception escapes the command line (CapturePanic) or when the fatal
// output of an earlier process is found at start-up (CaptureFatalDumps, see
// fatal.h). Reports stay in "cli-crash-reports" of the data home, at most
// ten, one compact JSON file <id>.json (0600) each, until the user sends or
// deletes them; nothing leaves the machine on its own.
//
// Every text of a report is sanitised (home-directory user names, e-mail
// addresses, credentials and token-like strings removed, stacks reduced to
// function names and file base names) and clipped when it is written and
// again whenever it is listed, previewed or sent.
//
// The functions work on the data home given; they keep no state but one
// process-wide write lock and values read once (the endpoint, the compiled
// patterns). Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::netclient {
struct ProxySpec;
}

namespace tw::crashreport {

// One crash report. JSON members in this order; those marked "omit" are
// left out when empty (0 for the schema version).
struct Report {
  std::string event_id;       // "eventId", omit: 32 hex digits
  std::string dedup_key;      // "dedupKey", omit: 64 hex digits, equal for the same failure at the same place
  std::string kind;           // "kind": "crash"
  std::string version;        // "version": at most 64 bytes, "unknown" when blank
  std::string os;             // "os": "linux"
  std::string arch;           // "arch": "amd64", "arm64"
  std::string message;        // "message": at most 16384 bytes
  int schema_version = 0;     // "schemaVersion", omit: 2
  std::string source;         // "source", omit: "cli"
  std::string label;          // "label", omit: "panic"
  std::string error_type;     // "errorType", omit: at most 128 bytes
  std::string error_message;  // "errorMessage", omit: at most 4096 bytes
  std::string stack;          // "stack", omit: sanitised, at most 8192 bytes
  std::string top_frame;      // "topFrame", omit: first frame outside the crash capture
  std::string occurred_at;    // "occurredAt", omit: RFC 3339 UTC with up to nine fraction digits
};

// A stored report: its id (the file name without ".json") and the sanitised
// report.
struct Pending {
  std::string id;
  Report report;
};

// "no pending CLI crash reports": Load and Remove on an empty store.
extern const Error kErrNoPendingReports;

// The build target's names: "linux"/"darwin" and "amd64"/"arm64".
std::string_view TargetOS();
std::string_view TargetArch();

// Writes the report of an exception that escaped the command line: only the
// type name of the exception is recorded, never its value. A blank home
// gives "crash report: empty Tarnwick home" and writes nothing.
Error CapturePanic(std::string_view home, std::string_view version, std::string_view type_name, std::string_view stack);

// Every valid report of the store, sanitised, newest first. A report that
// lacks its identity gets it, and its file is rewritten with it. Files that
// cannot be read, decoded or validated are skipped (never removed). An
// absent store gives an empty list.
Result<std::vector<Pending>> List(std::string_view home);

// One report: the newest for a blank id. Fails with kErrNoPendingReports on
// an empty store, "CLI crash report \"<id>\" not found" for an id no report
// has, or the error of List.
Result<Pending> Load(std::string_view home, std::string_view id);

// Deletes the report that Load finds for the same arguments (same errors).
Error Remove(std::string_view home, std::string_view id);

// The sanitised report as JSON indented by two spaces, without HTML escapes
// and without a final line feed.
Result<std::string> Preview(const Report& report);

// Uploads the sanitised report to TARNWICK_REPORT_ENDPOINT (read once per
// process). Without an endpoint: "Tarnwick report endpoint is not
// configured; the report remains available locally".
Error Send(const Context& ctx, const Report& report, const netclient::ProxySpec& proxy);
// Send to a given endpoint (empty: not configured).
Error SendTo(const Context& ctx, std::string_view endpoint, const Report& report, const netclient::ProxySpec& proxy);

// The time written into an id: its leading decimal number as nanoseconds
// since the epoch, in UTC ("2026-12-16T13:14:05Z" form); the epoch when it
// does not parse.
std::string IDTimeRFC3339(std::string_view id);

// Decodes one stored report file (outside input: unknown members are
// ignored); fails on text that is not a JSON object of the report's shape.
Result<Report> DecodeReport(std::string_view text);
// The compact stored form of a report (HTML escapes on, no final line
// feed).
Result<std::string> EncodeReport(const Report& report);
// Whether a decoded report may be listed: schema 0 to 2, kind "crash",
// non-blank version, OS, architecture and message.
bool Valid(const Report& report);

}  // namespace tw::crashreport
