#pragma once

// Code highlighting of single lines by the file's language, for the diff
// view and other code the transcript shows.
//
// The work is done by a module of ours on KSyntaxHighlighting (a shared
// library built when that package is installed), loaded with dlopen on the
// first highlightCode; nothing else of the program links Qt. Without the
// module, or when it fails on a line, lines stay plain. The module is looked
// for beside the program, then where the build put it.
//
// Threads: like the theme (theme.h), on the task that owns the terminal.

#include <string>
#include <string_view>

namespace tw::cli::render {

// The line with 256-colour escapes in the GitHub theme of the active
// palette's mode (dark or light), the language chosen by the file name in
// path (plain text when none fits). Each line on its own, without the state
// of the lines before it. An empty line, a line the module cannot handle or
// a missing module give the line unchanged. The line passes
// termtext::Visible first, so only the highlighter's escapes are written.
std::string highlightCode(std::string_view path, std::string_view line);
// clampPlain of the line to width, highlighted only when colour is allowed.
std::string highlightClamped(std::string_view line, std::string_view path, int width);

// Whether the module is loaded (loading it when not yet tried).
bool highlighterAvailable();
// Looks for the module at `path` from now on ("" restores the default
// places); the next highlightCode loads it again. For tests.
void setHighlightModulePath(std::string_view path);

}  // namespace tw::cli::render
