#pragma once

// Tool cards and connector blocks of the terminal transcript: the one-line
// card of a tool call (a dot coloured by the tool's class, a short verb and
// the call's most telling argument), the names and failure details of shell
// calls, and the connector block that hangs a call's output or the model's
// reasoning below it behind a "⎿" gutter.
//
// Text from the model or a tool (arguments, output lines) passes
// termtext::Visible here, so it cannot drive the terminal.
// Threads: like the theme (theme.h), on the task that owns the terminal.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::event {
struct ShellExecution;
}

namespace tw::cli::render {

// The card verb, the argument key and the class ("exec", "proc", "read",
// "write") of a tool; "" for a tool without a row.
std::string_view toolCardVerb(std::string_view tool);
std::string_view toolCardArgKey(std::string_view tool);
std::string_view toolClass(std::string_view tool);

// "  " + toolDot + " " + toolHead(tool, toolArg(tool, arguments), width); a
// call that starts subagents is drawn as spawn_agents ("Subagents").
std::string toolCard(std::string_view tool, std::string_view arguments_json, int width);
// The display name (bold when colour is allowed), then, when the argument
// is not empty, the argument cut to width - (characters of the name) - 6
// cells (at least one) in dimmed parentheses.
std::string toolHead(std::string_view tool, std::string_view arg, int width);
// "●" in the colour of the tool's class (accent without a class); plain
// "●" without colour.
std::string toolDot(std::string_view tool);
// The tool part of "mcp__<server>__<tool>", else the card verb, else the
// name itself.
std::string toolDisplayName(std::string_view tool);
// The argument the card shows: for a call that starts subagents the
// titles of its tasks (else their number); for "use_capability" the trimmed
// "capability_id" (when not blank) or "action"; for other tools the member
// named by the argument key: a number's integer part, an array's strings
// joined by ", ", a string trimmed; anything else, or arguments that are not
// a JSON object, show nothing.
std::string toolArg(std::string_view tool, std::string_view arguments_json);
// Whether the call starts subagents: spawn_agents, directly or through
// use_capability's "tool:spawn_agents".
bool isSpawnAgentsCall(std::string_view tool, std::string_view arguments_json);
// The string elements of a JSON array joined by ", ".
std::string argList(const nlohmann::json& array);

// The shell's own name for a shell tool ("Bash", "PowerShell 7+", "Git
// Bash", "Windows PowerShell", or the shell as named) when the record names
// one; otherwise toolDisplayName.
std::string shellToolDisplayName(std::string_view tool, const event::ShellExecution* exec);
// "exit N", the failure phase, then "not executed" (for the phases launch,
// preflight, dependency and authorization) or "may be partial", joined by
// " · "; "" without a record.
std::string shellFailureDetail(const event::ShellExecution* exec);

// One block, lines separated by line feeds: the first behind dim("  ⎿  "),
// the others behind five spaces. In the copy form each gutter sits in a
// left-out "gutter" copy span, so a copy yields the bare lines. The lines
// are the caller's, already wrapped and styled; only their SGR styles and
// copy-span markers pass, every other control shows visibly.
std::string renderConnectorBlock(const std::vector<std::string>& lines, bool copy_form);

// A line styled by a renderer, made safe for the terminal: SGR sequences
// (ESC "[" digits and ";" "m") and copy-span markers stay, every other
// control character or sequence shows through termtext::Visible.
std::string visibleStyled(std::string_view line);

}  // namespace tw::cli::render
