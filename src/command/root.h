#pragma once

// A directory of slash-command files.

#include <string>

namespace tw::command {

struct Root {
  std::string path;
  // The installed plug-in package that contributes the directory; "" for
  // the user's and the project's own directories.
  std::string plugin;
  friend bool operator==(const Root&, const Root&) = default;
};

}  // namespace tw::command
