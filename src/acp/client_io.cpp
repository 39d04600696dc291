/*
 * Hands file reads, file writes and shell commands to the client as requests over one connection,
 * each only if the client announced the capability. Text reads and writes are single requests,
 * while a command runs through a client terminal: create, wait for exit, kill on timeout, fetch
 * output, release. The session id goes with each of these requests.
 */
#include "acp/client_io.h"

#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/strings.h"

namespace tw::acp {

namespace {

// The process id and the nanosecond clock together tell apart objects that share a session id,
// even when a process id is reused.
std::string newRecoveryID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return Sprintf("%d:%d", static_cast<long long>(::getpid()),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// The result the wait for a terminal's exit may carry.
struct waitForExitResult {
  std::optional<int64_t> exit_code;
  std::optional<std::string> signal;
};
TW_JSON_FIELDS(waitForExitResult, TW_JSON_FIELD(exit_code, "exitCode"), TW_JSON_FIELD(signal, "signal"));

}  // namespace

std::vector<EnvVariable> envMapToVariables(const std::map<std::string, std::string>& env) {
  std::vector<EnvVariable> out;
  // The map's order is ascending byte order already.
  for (const auto& [name, value] : env) {
    // A name that is blank after trimming is dropped, but a kept name is passed on untrimmed.
    if (TrimSpace(name).empty()) continue;
    out.push_back(EnvVariable{name, value});
  }
  return out;
}

clientIO::clientIO(Notifier* conn, std::string session_id, ClientCapabilities caps)
    : recovery_id_(newRecoveryID()), conn_(conn), session_id_(std::move(session_id)), caps_(std::move(caps)) {}

// A missing capability, a failed request and an unreadable reply all give nullopt, so the caller
// cannot tell them apart.
std::optional<std::string> clientIO::ReadTextFile(const Context& ctx, std::string_view path) const {
  if (!caps_.fs.read_text_file) return std::nullopt;
  FSReadTextFileParams p;
  p.session_id = session_id_;
  p.path = std::string(path);
  Result<std::string> params = EncodeParams(p);
  if (!params.ok()) return std::nullopt;
  Result<std::string> reply = conn_->RequestRaw(ctx, "fs/read_text_file", *params);
  if (!reply.ok()) return std::nullopt;
  FSReadTextFileResult result;
  if (json::UnmarshalInto(*reply, result)) return std::nullopt;
  return std::move(result.content);
}

tool::builtin::FileOverlay::WriteOutcome clientIO::WriteTextFile(const Context& ctx, std::string_view path,
                                                                 std::string_view text) const {
  // The default outcome means the client was not asked. Past this point each return carries true,
  // with an empty error on success.
  if (!caps_.fs.write_text_file) return {};
  FSWriteTextFileParams p{session_id_, std::string(path), std::string(text)};
  Result<std::string> params = EncodeParams(p);
  if (!params.ok()) return {true, params.error()};
  Result<std::string> reply = conn_->RequestRaw(ctx, "fs/write_text_file", *params);
  return {true, reply.ok() ? Error() : reply.error()};
}

// Stays the same for the life of one object but differs between two objects of the same session,
// because the recovery id is drawn at construction.
std::string clientIO::FileOverlayIdentity() const {
  return "acp:" + session_id_ + ":" + recovery_id_;
}

clientIO::terminalResult clientIO::terminalOutput(const Context& ctx, const std::string& terminal_id) const {
  Result<std::string> params = EncodeParams(TerminalIDParams{session_id_, terminal_id});
  // Failures give an empty result without an exit status, which sends RunCommand back to the reply
  // of its wait.
  if (!params.ok()) return {};
  Result<std::string> reply = conn_->RequestRaw(ctx, "terminal/output", *params);
  if (!reply.ok()) return {};
  TerminalOutputResult result;
  if (json::UnmarshalInto(*reply, result)) return {};
  terminalResult out{std::move(result.output), std::move(result.exit_status)};
  if (result.truncated) out.output += "\n…(output truncated by the client terminal)";
  return out;
}

tool::builtin::TerminalRunner::Outcome clientIO::RunCommand(
    const Context& ctx, std::string_view command, std::string_view dir, Duration timeout,
    const std::optional<std::map<std::string, std::string>>& env) const {
  if (!caps_.terminal) return {};
  TerminalCreateParams create;
  create.session_id = session_id_;
  create.command = std::string(command);
  create.cwd = std::string(dir);
  if (env) create.env = envMapToVariables(*env);
  create.output_byte_limit = kTerminalOutputByteLimit;
  Result<std::string> create_params = EncodeParams(create);
  if (!create_params.ok()) return {};
  Result<std::string> created = conn_->RequestRaw(ctx, "terminal/create", *create_params);
  if (!created.ok()) return {};
  TerminalCreateResult terminal;
  // Until a usable terminal id is held, failures return the default Outcome; afterwards ran is set
  // even if the command fails.
  if (json::UnmarshalInto(*created, terminal) || TrimSpace(terminal.terminal_id).empty()) return {};

  // The kill, the output and the release go out even after a cancellation.
  const Context detached = WithoutCancel(ctx);
  const std::string id_params = *EncodeParams(TerminalIDParams{session_id_, terminal.terminal_id});
  // Releases the terminal on leaving the function, after the output was fetched. It is declared
  // after the context and parameters it refers to, so it is destroyed before them.
  struct releaseOnReturn {
    const clientIO* io;
    const Context& ctx;
    const std::string& params;
    ~releaseOnReturn() { (void)io->conn_->RequestRaw(ctx, "terminal/release", params); }
  } release{this, detached, id_params};

  Context wait_ctx = ctx;
  std::function<void()> stop_wait = [] {};
  // A zero or negative timeout adds no deadline, and the wait then ends only with the reply, a
  // request failure or the caller's context.
  if (timeout > Duration::zero()) std::tie(wait_ctx, stop_wait) = WithTimeout(ctx, timeout);
  Result<std::string> waited = conn_->RequestRaw(wait_ctx, "terminal/wait_for_exit", id_params);
  // Taken before stop_wait, which may itself end wait_ctx and make another failure look like a
  // timeout. A cancelled caller also ends wait_ctx, hence the test on ctx.
  const bool timed_out = !waited.ok() && wait_ctx.Done() && !ctx.Done();
  stop_wait();
  if (timed_out) (void)conn_->RequestRaw(detached, "terminal/kill", id_params);

  terminalResult out = terminalOutput(detached, terminal.terminal_id);
  // An output reply without an exit status leaves the wait's own reply to
  // tell how the command ended, so an exit code is never lost.
  if (!out.exit_status && waited.ok()) {
    waitForExitResult w;
    if (!json::UnmarshalInto(*waited, w) && (w.exit_code || w.signal)) {
      out.exit_status = TerminalExitStatus{w.exit_code, w.signal};
    }
  }

  Outcome result;
  result.output = std::move(out.output);
  result.ran = true;
  // The first match wins: cancellation, timeout, failed wait, non-zero exit code, then signal.
  // Exit code 3 gives TerminalExitError{3}; a missing code counts as 0 here, so a signal reported
  // alone still reaches the last branch.
  if (Error err = ctx.Err()) {
    result.err = err;
  } else if (timed_out) {
    result.err = tool::builtin::TerminalTimeoutError{timeout}.ToError();
  } else if (!waited.ok()) {
    result.err = waited.error();
  } else if (out.exit_status && out.exit_status->exit_code.value_or(0) != 0) {
    result.err = tool::builtin::TerminalExitError{static_cast<int>(*out.exit_status->exit_code)}.ToError();
  } else if (out.exit_status && out.exit_status->signal && !out.exit_status->signal->empty()) {
    result.err = Errorf("terminated by signal %s", *out.exit_status->signal);
  }
  return result;
}

}  // namespace tw::acp
