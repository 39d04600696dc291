#pragma once

// The error a runtime returns when its live transcript cannot be built from
// the session's recent messages. Found with As<TranscriptInitializationError>;
// the error's text is "session: initialize transcript for %q: %v".

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tw::session {

struct TranscriptInitializationError {
  std::string session_id;
  uint64_t covered = 0;  // the sequence the transcript was to cover
  int64_t message_count = 0;
  int64_t total_messages = 0;
  Error cause;

  // The code of a transcript baseline error in the cause's chain, else
  // "transcript_initialization_failed".
  std::string Classification() const;
  // "version", "code", "session_key" (SHA-256 of the id; the id itself is
  // never logged), "covered_sequence", "baseline_message_count",
  // "baseline_total_message_count" and, with a baseline error, "baseline".
  log::Attr LogValue(std::string_view key = "diagnostic") const;
};

// The error value carrying e (cause kept in the chain).
Error NewTranscriptInitializationError(TranscriptInitializationError e);

}  // namespace tw::session
