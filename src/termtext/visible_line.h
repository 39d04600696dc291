#pragma once

// One line of outside text as a person reviews it before it runs.

#include <string>
#include <string_view>

namespace tw::termtext {

// Visible (termtext.h) for one line of text a person reviews before it runs
// (a command, an argument, a name or a path from a project's files): also a
// line feed shows as "␊" and a tab as "␉", so no part of the text can start a
// line of its own, be drawn over or be pushed out of sight, and no control
// byte is left. Every management command prints outside text through it.
std::string VisibleLine(std::string_view text);

}  // namespace tw::termtext
