#pragma once

// Argument validation: a call's JSON arguments are normalised and checked
// against the tool's JSON schema (drafts 7 and 2020-12) and the tool's own
// checks, giving at most 8 violations with bounded texts the model can act
// on. Compiled schemas are cached for the life of the process under the
// schema's fingerprint; validation is safe from any number of threads.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace tw::tool {

// At most this many violations are reported per validation.
inline constexpr size_t kMaxArgumentViolations = 8;

// One thing wrong with a call's arguments.
struct ArgumentViolation {
  std::string path;      // JSON pointer into the arguments; empty for the whole
  std::string keyword;   // the failed keyword; "json" for undecodable arguments, "schema" when unknown
  std::string expected;  // what would have been accepted, in words

  friend bool operator==(const ArgumentViolation&, const ArgumentViolation&) = default;
};
TW_JSON_RECORD(ArgumentViolation, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(keyword, "keyword"),
               TW_JSON_FIELD(expected, "expected"));

struct ArgumentValidation {
  std::string fingerprint;
  std::vector<ArgumentViolation> violations;
  // The schema could not be used for an MCP tool; the call goes ahead
  // unvalidated.
  bool skipped = false;
  // Set only when the schema itself cannot be used (or there is no tool).
  Error error;
};

// Trimmed arguments; empty text and "null" become "{}".
std::string NormalizeArguments(std::string_view arguments);
// The same as a view into arguments (or of a static "{}"), not a copy.
std::string_view NormalizedArguments(std::string_view arguments);

// Validates a call (see ArgumentValidation). A null tool gives the error
// "argument validation target is nil".
ArgumentValidation ValidateArguments(const ToolPtr& tool, std::string_view arguments);

// Validates any JSON value against any schema through the cache. Errors:
// "invalid JSON schema: <decoder error>", "invalid JSON schema: multiple
// values", "JSON schema root must be an object", "compile JSON schema: ...".
ArgumentValidation ValidateJSONSchemaValue(std::string_view schema, std::string_view value);

// Hex SHA-256 of the schema text without surrounding white space.
std::string SchemaFingerprint(std::string_view schema);

// Drops these fingerprints from the cache (empty ones are skipped).
void InvalidateArgumentSchemas(const std::vector<std::string>& fingerprints);

// How many schemas were compiled in this process (for tests of the cache).
uint64_t ArgumentSchemaCompileCount();

}  // namespace tw::tool
