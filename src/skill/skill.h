#pragma once

// One skill as the chat and the slash catalog see it.

#include <string>

namespace tw::skill {

struct Skill {
  std::string Name;
  std::string Description;
  std::string Plugin;       // the plug-in package that contributes it, or ""
  std::string SlashPrefix;  // the prefix of its slash name, or ""
  std::string RunAs;        // "subagent" for skills that run as a subagent

  // The name it answers to after "/": the trimmed SlashPrefix, else the
  // trimmed Plugin, then ":" and Name; Name alone when both are empty.
  std::string SlashName() const;
};

}  // namespace tw::skill
