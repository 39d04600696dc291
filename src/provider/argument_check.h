#pragma once
// Validity checks of tool-call arguments that the steps of every request
// share: a call's arguments run to megabytes, and the request that follows
// the call checks them in several steps (normalising, repairing the history,
// the transcript gate), as does every request after.

#include "base/shared_text.h"

namespace tw::provider {

// Whether text is one valid JSON text (json::Valid). A long text's verdict
// is remembered while its buffer lives (a few of the latest), so the same
// buffer is read once.
bool ValidJSONArguments(const SharedText& text);

// Whether text is a valid JSON object (its first non-blank byte is '{'),
// the long text's validity taken from ValidJSONArguments.
bool JSONObjectArguments(const SharedText& text);

}  // namespace tw::provider
