#pragma once

// Persistent PowerShell: the shell runs a bootstrap script that connects to a
// local control socket (where PowerShell looks for a named pipe:
// $TMPDIR/CoreFxPipe_<name>) and takes commands as length-prefixed JSON
// frames; output travels on its standard output between markers.
//
// The socket lies in a private (0700) directory that is the child's TMPDIR,
// and only a peer of our uid that is the child or in its session is
// accepted, so no other local process can take the commands or forge
// receipts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::persistentshell {

inline constexpr uint32_t kMaxShellFrame = 4'194'304;  // 4 MiB

// One control frame ("version" is always 1).
struct ShellFrame {
  int version = 1;
  std::string kind;  // "ready", "run", "started", "completed"
  std::string id;
  std::string command;
  std::string start;
  std::string end;
  std::optional<int64_t> exit_code;

  friend bool operator==(const ShellFrame&, const ShellFrame&) = default;
};
TW_JSON_RECORD(ShellFrame, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(command, "command", json::OmitEmpty), TW_JSON_FIELD(start, "start", json::OmitEmpty),
               TW_JSON_FIELD(end, "end", json::OmitEmpty), TW_JSON_FIELD(exit_code, "exitCode", json::OmitEmpty));

// Reads one frame: a 4-byte little-endian length (1 to 4 MiB), then JSON.
// "invalid shell control frame size", "unsupported shell control protocol",
// the read error or the JSON error.
tw::Result<ShellFrame> ReadShellFrame(int fd);
// Writes one frame; "shell command exceeds control frame limit" above 4 MiB.
Error WriteShellFrame(int fd, const ShellFrame& frame);

// The script as UTF-16LE in standard Base64, for -EncodedCommand.
std::string EncodedPowerShell(std::string_view script);
// The PowerShell side of the protocol.
std::string PowerShellBootstrapScript();

// The directory for the control socket: `tmpdir` when it is a directory of
// ours that nobody else may enter, otherwise a new private directory (then
// `created` is set and the caller removes it).
struct ControlDir {
  std::string path;
  bool created = false;
};
tw::Result<ControlDir> PrivateControlDir(std::string_view tmpdir);

// Listens on dir/CoreFxPipe_<name>.
tw::Result<fileutil::UniqueFd> ListenShellControl(std::string_view dir, std::string_view pipe_name);
// Accepts the first connection whose peer has our uid and is `child` or a
// member of its session; others are closed. Fails with
// kErrDeadlineExceeded when none came before the deadline.
tw::Result<fileutil::UniqueFd> AcceptShellControl(int listener, int child, MonoTime deadline);

}  // namespace tw::persistentshell
