#pragma once

// A custom slash command: a Markdown file of a command directory whose body
// becomes the prompt when the user types "/<name>".

#include <string>

namespace tw::command {

struct Command {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Body;
  std::string Source;  // the file it was read from
  // The installed plug-in package that contributes it; "" for the user's own.
  std::string Plugin;
  std::string ShortName;
};

}  // namespace tw::command
