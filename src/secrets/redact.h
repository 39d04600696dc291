#pragma once

// Credential redaction by shape: hides credentials that nobody registered
// with the mask (URL user information, values of keys that name a secret,
// authorization and cookie headers, bearer tokens, well-known key formats,
// private key blocks), for logs, error texts shown to users and text stored
// for later. Also decides which environment variables a child process
// inherits.
//
// Two strengths: Redact keeps the first and last bytes of long secrets
// ("abcd************wxyz"); RedactCredentials removes every trace of them
// ("****"). RedactError adds the secret mask on top.
//
// Every function is thread-safe. Patterns run in linear time (RE2 and
// hand-written scanners), so any input size is safe.

#include <mutex>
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
// store): bearer tokens; the key formats of Anthropic and OpenAI ("sk-ant-",
// "sk-proj-"), GitHub ("ghp_", "github_pat_"), Slack ("xoxb-"), AWS key ids
// ("AKIA", "ASIA"), JWTs, GitLab ("glpat-" and 20 or more token bytes), npm
// ("npm_" and 36 letters and digits), Google ("AIza" and 35 bytes) and
// Stripe ("sk_live_", "rk_live_" and 24 or more letters and digits), each
// partially masked as Redact does; the key material of PEM and OpenPGP
// private key blocks (markers kept, also when one of them is cut off) and
// the password of "scheme://user:password@host" (scheme, user and host
// kept), each "[redacted]"; the values of authorization headers and of a
// cloud provider's secret access key (a key named like
// "aws_secret_access_key", any case and separators).
// Replaces in place and says whether anything changed; text without any of
// them is left untouched, uncopied.
bool RedactCredentialShapes(std::string& text);
// Whether RedactCredentialShapes could change the text: a cheap test of the
// fixed parts of the shapes, for text not worth copying otherwise.
bool MayHoldCredentialShape(std::string_view text);

// RedactCredentialShapes for a text that arrives in pieces (the live output
// of a command), the registered secrets masked first (Masker()) as for a
// whole text. Text is passed on a whole line at a time (a line ends at "\n"
// or "\r"), so that a credential never leaves in two pieces, and a private
// key block is held from the line of its opening marker until its body
// ends, so that it is redacted whole. A line that grows past 8 KiB without
// ending is passed on as it is so far, and so is a key block that grows past
// 64 KiB: the rest of its body is still redacted when it comes. Thread-safe.
class CredentialShapeStream {
 public:
  // The text of the piece and what was held before it that may go now,
  // masked and redacted; empty when all of it is held.
  std::string Write(std::string_view piece);
  // Whatever is still held, masked and redacted; nothing is held afterwards.
  std::string Finish();

 private:
  std::mutex mu_;
  std::string held_;  // guarded by mu_
  // guarded by mu_: held_ begins with a key block whose body reaches this
  // far (a line's start; 0: no block is held).
  size_t held_lines_ = 0;
  bool key_body_ = false;  // guarded by mu_: what went out ended in a key block's body
};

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
