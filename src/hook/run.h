#pragma once

// Running the hooks of one event. Run picks the hooks of the event whose
// matcher accepts the payload's tool, refuses approved project hooks whose
// scripts changed, feeds each one the payload as one line of JSON on
// standard input, waits for it under its time-out, turns exit status and
// output into a verdict, and stops at the first hook that blocks.
//
// The default spawner starts every hook as the leader of its own process
// group. At the time-out or on cancellation the whole group is killed (so
// `make; true` does not build on); a hook that exits normally is never
// signalled. Output is capped at 256 KiB per stream, and at most 500 ms are
// spent reading it after the hook's process ended, so a background process
// that keeps the pipes open cannot hold the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hook/command.h"
#include "hook/settings.h"

namespace tw {
class WaitGroup;
}  // namespace tw

namespace tw::hook {

// What an event tells its hooks. Written natively with the keys of the
// fields' comments, empty fields left out (event and cwd always written).
struct Payload {
  Event event;                    // "event"
  std::string session_id;         // "sessionId"
  std::string cwd;                // "cwd"
  std::string tool_name;          // "toolName"
  std::string tool_args;          // "toolArgs": raw JSON (text that is not JSON goes as a string)
  std::string subject;            // "subject"
  std::string tool_result;        // "toolResult"
  std::string prompt;             // "prompt"
  std::string last_assistant;     // "lastAssistantText"
  int64_t turn = 0;               // "turn"
  std::string message;            // "message"
  std::string trigger;            // "trigger"
  std::string reasoning;          // "reasoning"
  std::string error;              // "error"
  std::string source;             // "source"
  std::string reason;             // "reason"
  std::string notification_type;  // "notificationType"
  bool is_interrupt = false;      // "isInterrupt"
};

// What a spawner is asked to start.
struct SpawnInput {
  std::string command;
  std::optional<std::vector<std::string>> args;  // "exec" mode only
  ExecutionMode mode;
  std::string shell;
  std::string cwd;  // "" : this process's
  std::map<std::string, std::string> env;
  std::string stdin_data;  // the encoded payload
  Duration timeout{};
};

struct SpawnResult {
  int64_t exit_code = -1;  // -1: none (time-out, cancellation, start failure, signal)
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  Error spawn_err;  // not started, not waited for, or cancelled
  bool truncated = false;
};

using Spawner = std::function<SpawnResult(const Context&, const SpawnInput&)>;

using Decision = std::string;
inline constexpr std::string_view kDecisionPass = "pass";
inline constexpr std::string_view kDecisionWarn = "warn";
inline constexpr std::string_view kDecisionBlock = "block";
inline constexpr std::string_view kDecisionError = "error";

// One hook of a run.
struct Outcome {
  ResolvedHook hook;
  Decision decision;
  int64_t exit_code = 0;
  std::string stdout_text;  // for a Claude-format deny with a reason, the reason
  std::string stderr_text;  // the error text of the run
  bool timed_out = false;
  bool truncated = false;
  Duration duration{};
  Error refusal;  // set when an approved project hook changed
};

struct RunResult {
  Event event;
  std::vector<Outcome> outcomes;  // one per hook run, started or refused
  bool blocked = false;           // the last outcome blocked
  bool allowed = false;           // a Claude-format PermissionRequest hook allowed
};

// What a hook's standard output says.
struct ParsedOutput {
  std::string additional_context;
  bool deny = false;
  std::string reason;
  bool allow = false;
  std::vector<std::string> warnings;
};

// Bytes kept of each output stream and of a context file.
inline constexpr size_t kOutputCap = 262144;

// Runs the hooks of the payload's event in order (see the top of the file).
// No spawner: DefaultSpawner. Asynchronous (plug-in) hooks run as tasks of
// `background` (a WaitGroup whose owner joins it at shutdown), or, without
// one, of a group joined at exit; their outcome is an immediate "pass".
RunResult Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload, WaitGroup* background = nullptr);

// Interprets a hook's output for the event.
ParsedOutput ParseOutput(std::string_view event, std::string_view output);

// The default spawner with empty RuntimeOptions, and one bound to options.
SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& input);
Spawner NewDefaultSpawner(RuntimeOptions options);

// The payload as written to a hook: one line of JSON and "\n", in the
// native form or, for "claude", the 15-key Claude form.
std::string marshalPayload(std::string_view payload_format, const Payload& payload);
// The Claude form of a tool's arguments (renamed keys, defaults, absolute
// paths); the arguments unchanged when nothing applies.
std::string claudeFacingToolInput(std::string_view tool, std::string_view args, std::string_view cwd);
// The effective time-out of a hook.
Duration hookTimeout(const ResolvedHook& hook);
// The error text of a run: stderr, else the spawn error, else the time-out.
std::string stderrFor(const SpawnResult& result, Duration timeout);
// A context file read instead of running a command.
SpawnResult readContextFile(std::string_view path);

}  // namespace tw::hook
