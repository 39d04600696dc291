#pragma once

// `tarnwick doctor session`: a support bundle of one stored session, and the
// search for a session by its identifier across the current stores.

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "session/service.h"

namespace tw::cli {

struct doctorSession {
  std::shared_ptr<session::Service> service;  // the caller shuts it down
  std::string host_id, session_id;
  std::string telemetry_path;  // only for a session of the desktop store
};

// Finds the session in every current store (an optional "session-id:"
// prefix dropped): not found is "session not found: <id>", found in two
// stores is "session identity \"<id>\" exists in multiple current stores".
Result<doctorSession> openDoctorSession(const std::string& arg);

// Writes the bundle (doctor.json, session-diagnostics.json, manifest.json)
// to out (empty: $TMPDIR/tarnwick-session-<id>-diag.zip) through a private
// temporary file renamed into place when complete; returns its absolute
// path. at: the bundle time, the epoch meaning now.
Result<std::string> writeDoctorSessionBundle(const std::string& version, const std::shared_ptr<session::Service>& svc,
                                             const std::string& host_id, const std::string& session_id,
                                             const std::string& out, WallTime at);

int doctorSessionCommand(const std::vector<std::string>& args, const std::string& version);

}  // namespace tw::cli
