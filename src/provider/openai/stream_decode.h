#pragma once

// A single-pass decoder for the events of a chat completions stream. It reads
// the members the reader uses straight into a streamResponse without
// building a document, which keeps reading a fast stream cheap. It gives up
// on anything unusual (a syntax error, a member of an unexpected type, a
// number that is not a plain integer, invalid UTF-8, deep nesting); the
// caller then decodes with the generic decoder, which gives the same result
// or the exact error.

#include <string_view>

#include "provider/openai/stream.h"

namespace tw::provider::openai {

// True when payload was decoded into out; false when the caller must use the
// generic decoder (out is then unspecified).
bool fastDecodeStreamResponse(std::string_view payload, streamResponse& out);

}  // namespace tw::provider::openai
