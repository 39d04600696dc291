#pragma once

// What the rest of the system asks about a shell command line that a model
// proposes, answered without running it: does it parse, what are its
// top-level segments, is it one simple command whose every word has a fixed
// literal value, what are those values, and which approval-relevant features
// (substitutions, expansions, assignments, redirections, globs,
// here-documents) it holds.
//
// Every function here is pure and may run on any number of threads at once;
// each parses the text afresh with ParseBash (syntax.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "shellparse/syntax.h"

namespace tw::shellparse {

// Kinds of rejection of a static parse (StaticRejectError::reason).
inline constexpr std::string_view kRejectParseError = "parse error";
inline constexpr std::string_view kRejectHereDocument = "here document";
inline constexpr std::string_view kRejectControlSyntax = "shell control syntax";
inline constexpr std::string_view kRejectRedirection = "shell redirection";
inline constexpr std::string_view kRejectAssignment = "shell assignment";
inline constexpr std::string_view kRejectExpansion = "shell expansion";
inline constexpr std::string_view kDetailAssignmentWithoutCommand = "shell assignment without command";

// The payload of an error from ParseStaticCommand (tw::As<StaticRejectError>).
// The error's text is `detail` when that is not empty, else `reason`.
struct StaticRejectError {
  std::string reason;
  std::string detail;
  std::string Text() const { return detail.empty() ? reason : detail; }
};

// A static simple command.
struct StaticCommand {
  std::vector<std::string> args;         // argument values in order
  std::vector<std::string> assignments;  // "NAME=value" of leading assignments
  bool stderr_to_stdout = false;         // a "2>&1" was present (and allowed)
};

// Approval-relevant features of one simple command.
struct ApprovalFeatures {
  std::vector<std::string> command_prefix;  // static values of the leading words
  bool dynamic_command_name = false;        // the first word is not static
  bool nested_execution = false;            // a command or process substitution anywhere
  bool expansion = false;                   // parameter/arithmetic expansion, extended glob, or a non-static word
  bool assignment = false;                  // an assignment anywhere
  bool redirection = false;                 // a redirection anywhere
};

// Result of SplitTopLevel.
struct SplitResult {
  std::vector<std::string> segments;
  bool compound = false;
  bool ok = false;
};

// Result of StaticFields: the values, or a user-facing message (never both).
struct StaticFieldsResult {
  std::vector<std::string> fields;
  std::string message;
};

// The literal value of a word whose every part is a bare literal, a single-
// quoted string or a double-quoted string of bare literals; nullopt for any
// other word and for kNoNode. `$'…'` keeps its backslashes as written.
std::optional<std::string> StaticWord(const File& file, uint32_t word);

// Backslash removal of a literal as written: plain mode (outside quotes) or
// double-quote mode. A backslash-newline pair is dropped in both modes.
std::string UnescapeLit(std::string_view lit, bool double_quoted);

// The words of `text` when it is exactly one plain simple command whose words
// are static. `allow_assignments` accepts leading plain assignments with
// static values; `allow_stderr_to_stdout` accepts one "2>&1". A blank text
// gives an empty command. Failures carry a StaticRejectError payload.
Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments, bool allow_stderr_to_stdout);

// ParseStaticCommand with neither switch, its rejection turned into a message:
// the parser's text for a parse error, "here document", "shell expansion", or
// "shell control syntax" for every other reason.
StaticFieldsResult StaticFields(std::string_view text);

// True when the trimmed text is not empty and StaticFields gives a message.
bool ContainsShellSyntax(std::string_view text);

// Approval features of a text that is exactly one plain simple command;
// nullopt otherwise (a parse error included).
std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view text);

// True when a "*", "?" or "[" stands unquoted and unescaped in some word, or
// the text does not parse.
bool ContainsUnquotedGlob(std::string_view text);

// The top-level simple-command segments of a list of statements joined by
// ";", "&", newlines, "&&", "||", "|" and "|&". Anything else (subshells,
// blocks, loops, negation, here-documents, redirections of a whole binary
// command) makes the split fail. A blank text splits into nothing.
SplitResult SplitTopLevel(std::string_view text);
// The same, of a text already parsed: `parsed` is ParseBash(text).
SplitResult SplitTopLevel(std::string_view text, const Result<File>& parsed);

// One command that a line may run, as far as it is known before the line
// runs. `words` are the leading words whose values are fixed, from the command
// name on, up to the first word that is not (an expansion, a substitution, a
// glob, a brace expansion, an escape of `$'…'`). `complete` is true when that
// is every word and nothing adds words when the command runs. A command whose
// name is not known at all has no words and is not complete.
//
// Beside the words, what the command hands on that may name another program
// or a file: `text`, the source of the call's words but the command's own
// name, its leading assignments and the redirections of its statement
// (here-document bodies included); `operands`,
// every fixed word after the command name, those that follow a word that is
// not fixed included; `reads` and `writes`, the fixed targets of its input
// and output redirections. `through` marks a command that runs only what the
// commands after it show: a wrapper taken off, a shell running its -c text,
// eval.
struct LineCommand {
  std::vector<std::string> words;
  bool complete = false;
  bool through = false;
  std::string text;
  std::vector<std::string> operands;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  friend bool operator==(const LineCommand&, const LineCommand&) = default;
};

// Every command that the text may run and that can be seen in it: simple
// commands at any depth (lists, pipelines, subshells, groups, loop and
// conditional bodies, case items, function bodies, coprocesses, command and
// process substitutions, assignment values, redirection targets,
// here-documents), the commands that wrappers run with their arguments (env,
// command, builtin, exec, nohup, time, sudo, doas, nice, timeout, stdbuf,
// setsid, busybox, xargs, and find -exec and its kin), the text after -c of a
// shell, the text of eval and of a trap action, each read again as a line.
// Wrapped commands follow their wrapper. A text that does not parse, a text
// read again beyond a fixed depth, and every place where bash or a program
// runs code that the line does not show give a command that is not known: a
// shell reading a script file or its input; a shell that reads start-up files
// (interactive or login: -i, -l, --login, -o login, a name beginning with "-"
// from exec -l or exec -a; --rcfile, --init-file; zsh without -f and fish
// without -N, which read theirs on every start), its -c text read as well;
// script without a command, which starts an interactive shell; an interpreter given program text
// (python, perl, ruby, node, ...; awk with system, pipes or a program file;
// sed with its e or w commands or a script file); source and "."; an
// assignment of a variable that names code to load or run (BASH_ENV, ENV,
// ZDOTDIR, SHELL, PROMPT_COMMAND, PS0 to PS4, LD_PRELOAD, PATH, ...), by a
// for loop or ${NAME:=value} too; an arithmetic context
// over names (whose array subscripts run substitutions), a subscripted name
// given to a builtin (printf -v, unset, read, test -v, declare, ...); prompt
// and indirect expansions; alias, enable, hash -p, shopt expand_aliases, fc,
// bind, and the callbacks of mapfile, compgen and complete. A blank text gives
// nothing.
std::vector<LineCommand> CommandsOfLine(std::string_view text);
// The same, of a text already parsed: `parsed` is ParseBash(text), and
// brace splitting adds nodes to it.
std::vector<LineCommand> CommandsOfLine(std::string_view text, Result<File>& parsed);

// sh, bash, dash, zsh, ksh, mksh, ash, yash and fish.
bool IsShellName(std::string_view name);
// Programs that run program text given inline or in a file (python, perl,
// ruby, node, ...), shells aside.
bool IsInterpreterName(std::string_view name);

// True when some redirection of the file carries a here-document.
bool HasHereDoc(const File* file);

// True for one word of the form NAME=value.
bool IsAssignment(std::string_view word);

// The text after the last "/" of a word, or the whole word.
std::string_view WordBase(std::string_view word);

// The source text of a statement, without its terminator, trimmed.
std::string SourceForStmt(const File& file, uint32_t stmt);

// True when a statement is not negated, backgrounded, a coprocess or disowned.
bool IsPlainStmt(const Node& stmt);

// The words of a text that is one simple command of plain words only
// (letters, digits, blanks and . / _ - + , : @ % =, no "=" in the first word,
// which is no reserved or declaration word): what a parse would give, read
// without one. nullopt for any other text.
std::optional<std::vector<std::string>> PlainCommandWords(std::string_view text);
// Whether PlainCommandWords gives words, without making them.
bool IsPlainCommand(std::string_view text);

// True when s holds one of `wanted` that no backslash escapes.
bool HasUnescapedMeta(std::string_view s, std::string_view wanted);

}  // namespace tw::shellparse
