#pragma once

// The text protocol of the persistent shells: what is typed into an
// interactive shell and how its terminal output is read back.
//
// A command is typed between a start marker line and an end marker line that
// carries its exit status:
//   TARNWICK_START_<id>
//   ...the command's output...
//   TARNWICK_END_<id>:<status>
// The sanitizer removes terminal control sequences and normalises line
// endings; the capture cuts the command's output out of the stream. Pure
// text processing, no I/O; not thread-safe (one per session or command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellrun/output.h"

namespace tw::persistentshell {

// 8 random bytes as 16 lower-case hexadecimal digits.
std::string NewMarkerID();

// 'text' with every ' written as '\''.
std::string PosixQuote(std::string_view text);
// $'text' with tab, line feed, CR, quote and backslash escaped, printable
// ASCII as it is and every other byte as a backslash and three octal digits.
std::string AnsiCQuote(std::string_view text);
// A printf format that prints exactly `text`: printable ASCII as it is
// apart from \ % and ', which like every other byte are written as escapes.
std::string PrintfFormat(std::string_view text);

// How a command text reaches the shell. kAnsiC uses $'...' words and
// "eval --" (bash, zsh). kPrintf builds the text with the shell's printf
// from a quoted format, for shells without $'...' such as dash.
enum class QuoteStyle { kAnsiC, kPrintf };

// The one-line set-up script (echo off, no prompts, no history expansion,
// then the ready line), and whether output holds the ready line. The kPrintf
// form turns history expansion off only where it exists: dash drops the rest
// of a line after an unknown option of the special built-in "set".
std::string PosixSetupScript(QuoteStyle style = QuoteStyle::kAnsiC);
bool ReadyLine(std::string_view text);

// The line that runs `word` between the markers: start marker, eval of the
// word with input from /dev/null, the status, `extra`, the end marker and
// the status.
std::string CommandWordScript(std::string_view word, std::string_view start, std::string_view end,
                              std::string_view extra, QuoteStyle style = QuoteStyle::kAnsiC);
std::string PosixCommandScript(std::string_view command, std::string_view start, std::string_view end);

// One piece of a command to write; `ack` is the line to wait for before the
// next piece (empty for the last one).
struct CommandStage {
  std::string script;
  std::string ack;
  friend bool operator==(const CommandStage&, const CommandStage&) = default;
};
// The stages of a command: one when its quoted form has at most 512
// characters; otherwise pieces of 128 bytes collected in a shell variable,
// each acknowledged, then the command line that runs the variable.
std::vector<CommandStage> CommandStages(std::string_view command, std::string_view start, std::string_view end,
                                        QuoteStyle style = QuoteStyle::kAnsiC);

// The status after an end marker. `more` when no line feed has arrived yet;
// otherwise `status` holds the value, or nothing when the line is no number.
struct ParsedStatus {
  bool more = false;
  std::optional<int64_t> status;
};
ParsedStatus ParseStatus(std::string_view text);

// Every run of CRs becomes one line feed, absorbing a line feed that follows.
std::string NormalizePTY(std::string_view text);

// Removes BEL, CSI and OSC sequences and other two-byte escapes. The
// unfinished tail (from an ESC whose sequence has not ended) is returned
// separately.
struct Stripped {
  std::string clean;
  std::string tail;
};
Stripped StripTerminalControls(std::string_view bytes);

// Cleans terminal output chunk by chunk, carrying unfinished control
// sequences (up to 8 KiB) and a trailing CR over to the next chunk.
class Sanitizer {
 public:
  std::string Push(std::string_view chunk);
  // End of the stream: drops the unfinished sequence; returns whether a CR
  // was carried (it stands for one line feed).
  void DropPending() { pending_.clear(); }
  bool TakeCarriedCR() { return std::exchange(carry_cr_, false); }

 private:
  std::string pending_;
  bool carry_cr_ = false;
};

// Cuts one command's output out of the sanitised stream: everything after
// the start line up to the end marker whose status line parses. Output
// goes to the bounded output and, when given, the progress writer.
class Capture {
 public:
  Capture(std::string start, std::string end, shellrun::BoundedOutput out, shellrun::ProgressWriter* progress);

  void Push(std::string_view text);
  bool done() const { return done_; }
  bool started() const { return started_; }
  int64_t status() const { return status_; }
  // Emits whatever is held back and returns the output so far.
  std::string Partial();
  // Cuts the held-back text at the end marker or at an ending that may
  // begin one, before Partial.
  void TrimHeldAtEndMarker();

 private:
  void Consume(std::string_view text);
  void Emit(std::string_view text);

  std::string start_;
  std::string end_;
  shellrun::BoundedOutput out_;
  shellrun::ProgressWriter* progress_;
  bool started_ = false;
  bool done_ = false;
  int64_t status_ = 0;
  std::string pre_;   // text before the start line (last 64 KiB)
  std::string held_;  // text after it not yet emitted
};

}  // namespace tw::persistentshell
