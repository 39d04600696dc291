#pragma once

// Credential redaction by shape: hides credentials that nobody registered
// with the mask (URL user information, values of keys that name a secret,
// authorization and cookie headers, bearer tokens, well-known key formats),
// for logs, error texts shown to users and text stored for later. Also
// decides which environment variables a child process inherits.
//
// Two strengths: Redact keeps the first and last bytes of long secrets
// ("abcd************wxyz"); RedactCredentials removes every trace of them
// ("****"). RedactError adds the secret mask on top.
//
// Every function is thread-safe. Patterns run in linear time (RE2 and
// hand-written scanners), so any input size is safe.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::secrets {

// Pattern redaction with partial masks. Empty text comes back unchanged.
std::string Redact(std::string_view text);

// Only the credentials whose shape alone shows them, for text that must
// otherwise stay as it is (tool output on its way to a model and a session
// store): bearer tokens, the well-known key formats (R4, R5) and the values
// of authorization headers and of a cloud provider's secret access key (a
// key named like "aws_secret_access_key", any case and separators).
// Replaces in place and says whether anything changed; text without any of
// them is left untouched, uncopied.
bool RedactCredentialShapes(std::string& text);
// Whether RedactCredentialShapes could change the text: a cheap test of the
// fixed parts of the shapes, for text not worth copying otherwise.
bool MayHoldCredentialShape(std::string_view text);

// Redact, then full removal of long secrets, partial masks included.
std::string RedactCredentials(std::string_view text);

// The error's message through RedactCredentials and then the current secret
// mask; empty for success.
std::string RedactError(const Error& err);

// Redacts every string of a JSON document: a non-empty string member under
// a credential key becomes "[redacted]", every other string goes through
// Redact. Writes compact JSON with members in ascending key order, numbers
// as written and "<", ">", "&" escaped. Fails with "invalid diagnostic JSON"
// for input that is not one valid JSON value.
Result<std::string> RedactJSON(std::string_view json);
// RedactJSON written indented (as json::Indent lays out its result), in one
// pass over the parsed document.
Result<std::string> RedactJSONIndented(std::string_view json, std::string_view prefix, std::string_view indent);

// True when the trimmed variable name has the shape of a credential variable
// (a segment API_KEY, ACCESS_KEY, PRIVATE_KEY, SECRET, TOKEN, PASSWORD,
// PASSWD, or PWD after a separator; any case). "PWD" itself is not one.
bool EnvKeySensitive(std::string_view name);

// Adds variable names (trimmed, upper-cased, empty ones skipped) to the set
// of credential variables that children never inherit.
void RegisterCredentialEnvKeys(const std::vector<std::string>& names);

// Keeps, in order, the entries ("NAME=value") that contain "=" and whose name
// is neither sensitive (EnvKeySensitive) nor a registered credential variable.
// Works in the storage of `env`.
std::vector<std::string> FilterEnv(std::vector<std::string> env);

// The environment for a child process: this process's environment with the
// UTF-8 locale default; then FilterEnv when the strict switch is on, else
// only the entries without "=" and the registered credential variables dropped.
std::vector<std::string> ProcessEnv();

// The strict child-environment switch (off at start).
void SetFilterSubprocessEnv(bool on);
bool FilterSubprocessEnv();

}  // namespace tw::secrets
