#pragma once

// Line-mode menus and secret input: the questions the set-up and management
// commands ask on the plain terminal, before or without the chat interface.
//
// selectOne and selectMany draw a filterable list in place below the cursor,
// with standard input in raw mode for their whole run. When a run ends its
// frame is erased; a choice leaves one line that names it. They never use the
// toolkit's event loop and must not run while it owns the terminal; the
// terminal is held through the toolkit's RestoreRegistry, so a fatal signal,
// SIGTERM, SIGHUP or exit during a menu gives it back as it was.
//
// askSecret reads a line without echo. Whatever it reads is registered with
// the secret mask before it is returned, so the value never reaches a log or
// an outbound text in the clear.
//
// All of these block the calling thread on standard input; one caller at a
// time.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::cli::menu {

// One entry of a menu: the name column and the text after it; both are
// searched.
struct menuItem {
  std::string name;
  std::string desc;
};

// "selection cancelled": the user left a menu with q, Esc, Ctrl+C or by
// choosing nothing. Callers tell a cancellation from a failure with Is().
extern const Error errSelectionCancelled;

// The items whose lowercased name or desc contains the lowercased query, in
// list order; every item for an empty query.
std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query);
// The positions of those items.
std::vector<int> filterIndices(const std::vector<menuItem>& items, std::string_view query);

// Columns and rows of the terminal at fd; 80 and 24 when the size cannot be
// read or a value is below 1.
void termSize(int fd, int* cols, int* rows);

// The position in items of the chosen entry. Fails with the raw-mode error
// when standard input is not a terminal (nothing drawn), with the read error
// when input fails or ends, and with errSelectionCancelled.
Result<int> selectOne(std::string_view title, const std::vector<menuItem>& items);
// The positions of every ticked entry, ascending, never empty on success;
// errors as selectOne. The entries at the positions of `ticked` start
// ticked (positions outside the items are ignored).
Result<std::vector<int>> selectMany(std::string_view title, const std::vector<menuItem>& items,
                                    const std::vector<int>& ticked = {});

// The same on explicit descriptors (in_fd must be a terminal).
Result<int> selectOneOn(int in_fd, int out_fd, std::string_view title, const std::vector<menuItem>& items);
Result<std::vector<int>> selectManyOn(int in_fd, int out_fd, std::string_view title, const std::vector<menuItem>& items,
                                      const std::vector<int>& ticked = {});

// A line read from the terminal at fd with echo off; the bytes as typed,
// without the line end. Fails when fd is not a terminal or the read fails.
Result<std::string> readNoEcho(int fd);

// The line reader: the caller's buffered reader of standard input, shared
// with its other questions.
using lineReader = std::istream;

// Writes "<label>: " to out and reads the answer: on a terminal (is_tty)
// through no_echo, untrimmed, followed by a newline on out (a failed read
// gives ""); otherwise one line of in, trimmed ("" at the end of input).
// Every non-empty answer is registered with the secret mask before it is
// returned.
std::string askSecretWith(lineReader& in, std::ostream& out, std::string_view label, bool is_tty,
                          const std::function<Result<std::string>()>& no_echo);
// askSecretWith on standard input: on a terminal, echo is off from before
// the prompt is written until the line is read.
std::string askSecret(lineReader& in, std::ostream& out, std::string_view label);

}  // namespace tw::cli::menu
