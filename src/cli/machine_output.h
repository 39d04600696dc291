#pragma once

// The machine interface of `session`, `task list|show` and `hook`: every run
// writes exactly one compact JSON document and a line end on standard
// output, success and failure alike ("<", ">" and "&" as they are, lists
// never null); a failure is the error envelope
//
//   {"schema_version":1,"command":"session.list","error":{"code":...,"message":...}}
//
// and the exit code follows from its code: 2 for "invalid_argument" and
// "unknown_command", 1 for every other code, 1 whenever the document could
// not be written.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tw::cli {

struct machineError {
  std::string code;
  std::string message;
};
TW_JSON_RECORD(machineError, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"));

struct machineErrorResponse {
  int schema_version = 1;
  std::string command;
  machineError error;
};
TW_JSON_RECORD(machineErrorResponse, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(error, "error"));

// Writes an encoded document and a line end; 0 when it was written, 1 when
// the encoding had failed or the write did.
int writeMachineText(std::FILE* out, const Result<std::string>& encoded);

// The value as one compact JSON document without HTML escapes, then a line
// end: 0 written, 1 not (nothing else is reported).
template <class T>
int writeMachineJSON(std::FILE* out, const T& value) {
  json::WriteOptions o;
  o.escape_html = false;
  return writeMachineText(out, json::Marshal(value, std::move(o)));
}

// The error envelope through writeMachineJSON: 1 when it could not be
// written, else 2 for "invalid_argument" and "unknown_command" and 1 for the
// other codes.
int writeMachineError(std::FILE* out, std::string_view command, std::string_view code, std::string_view message);

// The instant in UTC as RFC 3339 with up to nine fraction digits, trailing
// zeros (and a bare point) dropped, "Z" for the zone; "" for the zero time.
std::string machineTime(const Time& t);
// machineTime of a Unix millisecond count; "" for 0 or less.
std::string machineUnixMillis(int64_t ms);

}  // namespace tw::cli
