#pragma once

// The task of a headless run: the words of the command line, and below them
// whatever is piped or redirected into standard input.

#include <chrono>
#include <string>
#include <vector>

namespace tw::cli {

// The trimmed content of fd when it is a regular file (read at once) or a
// pipe (empty when no byte arrives within wait; once data has started it is
// read to its end without a limit); empty for anything else.
std::string readPipedStdin(int fd, std::chrono::milliseconds wait);

// The words joined by blanks and trimmed; with no words the whole of
// standard input (nothing from a terminal or other character device);
// otherwise the words, a blank line and the piped input that arrives within
// 2 seconds.
std::string headlessPrompt(const std::vector<std::string>& words);

}  // namespace tw::cli
