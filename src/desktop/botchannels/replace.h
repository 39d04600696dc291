#pragma once

// The replacement of one small file of the bot directory: a temporary file
// named `prefix` plus a random suffix beside the target, mode 0600, written,
// flushed and closed, then renamed over the target (and the directory
// flushed). The temporary file never outlives the call.

#include <string_view>

#include "base/error.h"

namespace tw::desktop::botchannels {

Error replaceFile(std::string_view target, std::string_view prefix, std::string_view data);

}  // namespace tw::desktop::botchannels
