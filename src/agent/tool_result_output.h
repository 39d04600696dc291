#pragma once

// A tool's output made ready to keep: it goes through the secret masker
// piece by piece, and each masked piece is appended to the kept text and fed
// to the result reference's hash while it is still in cache. The reference
// is ready with the last piece, so neither the truncation marker, nor the
// read envelope, nor the stored-result pages hash a large output again.

#include <memory>
#include <string>
#include <string_view>

#include "secrets/mask.h"
#include "secrets/redact.h"

namespace tw::agent {

// The masked output and toolResultRef(call id, text).
struct maskedToolOutput {
  std::string text;
  std::string ref;
};

// Masks a tool's output as it is produced. Pieces may split a secret
// anywhere: the text comes out as the whole output masked at once would.
// One producer at a time.
class toolOutputMasker {
 public:
  toolOutputMasker(secrets::Mask mask, std::string_view call_id);
  ~toolOutputMasker();
  toolOutputMasker(const toolOutputMasker&) = delete;
  toolOutputMasker& operator=(const toolOutputMasker&) = delete;

  // Room for this many more bytes of output (a hint).
  void Reserve(size_t bytes);
  // The next piece of the output.
  void Write(std::string_view piece);
  // Masks what is still held back and gives the masked output with its
  // reference; the masker is empty afterwards.
  maskedToolOutput Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A whole output through toolOutputMasker in pieces of 64 KiB; then the
// credentials that their shape shows are redacted
// (secrets::RedactCredentialShapes), with the reference of the result.
maskedToolOutput maskToolOutput(const secrets::Mask& mask, std::string_view raw, std::string_view call_id);

// The live progress of one tool call masked and with the credentials that
// their shape shows redacted, as the result is: a whole line at a time, a
// private key block whole (secrets::CredentialShapeStream).
using toolProgressRedactor = secrets::CredentialShapeStream;

}  // namespace tw::agent
