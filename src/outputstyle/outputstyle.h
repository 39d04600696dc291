#pragma once

// Output styles: named instructions on how the agent communicates, appended
// to the base system prompt or put in its place. Three are built in; users
// and projects add their own as Markdown files with front matter in
// "output-styles" folders. Pure reads of the file system; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::outputstyle {

struct OutputStyle {
  std::string name;  // unique without regard to letter case
  std::string description;
  std::string body;         // the instructions, trimmed
  bool keep_coding = true;  // true: the base prompt stays and the body follows it
  bool builtin = false;
  std::string path;  // the defining file; empty for built-in styles
};

// The built-in styles: explanatory, learning, concise.
const std::vector<OutputStyle>& Builtins();

// The style folders in rising precedence: the home folder's
// .claude/.agent/.agents/.tarnwick "output-styles" (only while
// TARNWICK_HOME is unset or empty and the home is known), then the same
// four relative to the current directory.
std::vector<std::string> Dirs();
// Dirs for a given home ("" for none), TARNWICK_HOME value and current
// directory.
std::vector<std::string> DirsFor(std::string_view home, std::string_view tarnwick_home, std::string_view cwd);

// Every style, built-in and from the folders' "*.md" files (a later
// folder's style replaces an earlier one of the same name in any letter
// case, built-ins included), sorted by name in byte order. Missing folders
// and unreadable files are skipped.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);
// The style of that name in any letter case; "", blank and "default"
// resolve to none.
std::pair<OutputStyle, bool> Resolve(std::string_view name, const std::vector<std::string>& dirs);
// The prompt to use: the base unchanged for a blank body; base, a blank
// line and the body when the style keeps the coding instructions and the
// base is not blank; else the body alone.
std::string Apply(std::string_view base, const OutputStyle& style);

}  // namespace tw::outputstyle
