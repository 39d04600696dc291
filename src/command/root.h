#pragma once

// A directory of slash-command files.

#include <string>

namespace tw::command {

struct Root {
  std::string path;
  // The installed plug-in package that contributes the directory; "" for
  // the user's and the project's own directories.
  std::string plugin;
  // When set (a package's own folder), links are followed only while their
  // targets stay inside it: a folder or file whose real path lies outside
  // is skipped, so a package's "commands/x -> /" reads nothing of the host.
  std::string boundary;
  friend bool operator==(const Root&, const Root&) = default;
};

}  // namespace tw::command
