/*
 * Confines a command on macOS by putting `sandbox-exec` and a profile text made from the
 * confinement before its vector; the Linux-only hooks get fixed answers.
 */
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/profile.h"
#include "sandbox/wrap.h"

namespace tw::sandbox {

std::string_view sandboxProgram() {
  return "sandbox-exec";
}

std::vector<std::string> sandboxProbeArgs() {
  // The profile permits everything, so the probe tests whether a profile can be applied at all,
  // not what one denies.
  return {"-p", "(version 1)(allow default)", "/usr/bin/true"};
}

std::string UnavailableMessage() {
  return "shell sandbox requested but unavailable on this host; refusing to run unconfined. Ensure `sandbox-exec` is "
         "installed and usable (the host must allow `sandbox_apply`), or explicitly select Full access for an "
         "unconfined session.";
}

std::string sandboxProbeHostKey(const std::string&) {
  return "";
}

Result<WrappedArgs> platformWrap(const Confinement& confinement, const std::vector<std::string>& argv) {
  WrappedArgs w;
  // The profile travels as an argument, so inherit_fd stays null: {"/bin/true"} becomes
  // {"sandbox-exec", "-p", profile, "/bin/true"}.
  w.args = {"sandbox-exec", "-p", seatbeltProfile(confinement)};
  w.args.insert(w.args.end(), argv.begin(), argv.end());
  return w;
}

// bubblewrap's socket guards do not exist here.
const std::string& sandboxExecProgram() {
  // Static because callers get a reference that must outlive the call.
  static const std::string none;
  return none;
}

bool landlockGuardsUnixSockets() {
  return false;
}

UnixSocketGuard unixSocketGuard() {
  return UnixSocketGuard::kFilter;
}

void setUnixSocketGuardForTest(std::optional<UnixSocketGuard>) {}

Error platformCheckGitMetadata(const std::vector<GitProtectedPath>&) {
  return {};
}

}  // namespace tw::sandbox
