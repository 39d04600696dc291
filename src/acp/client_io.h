#pragma once

// clientIO: the editor's own files and terminals, standing in for the local
// ones. One is made each time a session's controller is built, with the
// capabilities the editor declared at that time, and handed to the runtime
// as its file overlay (when the editor reads or writes text files) and its
// terminal runner (when it offers terminals). It holds no per-call state
// and serves several tool calls at once: each is its own request on the
// shared connection.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "acp/wire.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/edit_source.h"

namespace tw::acp {

class clientIO final : public tool::builtin::FileOverlay,
                       public tool::builtin::FileOverlayIdentityProvider,
                       public tool::builtin::TerminalRunner {
 public:
  // conn must outlive every call.
  clientIO(Notifier* conn, std::string session_id, ClientCapabilities caps);

  // Through "fs/read_text_file" when the editor reads files; none (read it
  // from disk) without that ability or when the request fails.
  std::optional<std::string> ReadTextFile(const Context& ctx, std::string_view path) const override;
  // Through "fs/write_text_file" when the editor writes files (handled, with
  // the request's error); not handled otherwise.
  WriteOutcome WriteTextFile(const Context& ctx, std::string_view path, std::string_view text) const override;
  // "acp:<session id>:<recovery id>".
  std::string FileOverlayIdentity() const override;
  // This server process's overlay identity: "<pid>:<unix nanoseconds>".
  const std::string& RecoveryIdentity() const { return recovery_id_; }

  // Runs one command line in an editor terminal: create, wait for its exit
  // (bounded by timeout when positive), kill on a time-out, fetch the
  // output, and always release the terminal. Not run (ran false) without
  // terminals or when the terminal could not be created.
  Outcome RunCommand(const Context& ctx, std::string_view command, std::string_view dir, Duration timeout,
                     const std::optional<std::map<std::string, std::string>>& env) const override;

 private:
  struct terminalResult {
    std::string output;
    std::optional<TerminalExitStatus> exit_status;
  };
  terminalResult terminalOutput(const Context& ctx, const std::string& terminal_id) const;

  const std::string recovery_id_;
  Notifier* const conn_;
  const std::string session_id_;
  const ClientCapabilities caps_;
};

// The environment as a list: blank names dropped, sorted by name; none for
// an empty map.
std::vector<EnvVariable> envMapToVariables(const std::map<std::string, std::string>& env);

}  // namespace tw::acp
