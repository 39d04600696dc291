#pragma once

// The terminal preparation of the chat's native-scrollback display.

#include <cstdio>

namespace tw::cli {

// Clears the scrollback and the screen, homes the cursor and writes rows
// empty lines, so that the chat's bottom rows start at the screen's foot.
void prepareNativeScrollback(std::FILE* out, int rows);

}  // namespace tw::cli
