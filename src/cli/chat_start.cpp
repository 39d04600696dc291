// The terminal preparation of the native-scrollback display.

#include "cli/chat_start.h"

#include <string>

namespace tw::cli {

void prepareNativeScrollback(std::FILE* out, int rows) {
  // The screen is cleared, not the scrollback: what the shell showed before
  // stays the user's.
  std::string s = "\x1b[2J\x1b[H";
  for (int i = 0; i < rows; ++i) s += '\n';
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace tw::cli
