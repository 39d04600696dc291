#pragma once

// The runtime doctor: what state a session's extension runtime is in and
// whether an interrupted generation could be resumed safely, for support
// and diagnosis screens (the desktop's runtime doctor, `tarnwick doctor
// runtime`).
//
// Threads: reads the publish gate, receipt store, lifecycle counters and
// skill watching through their own locked operations; holds no lock and
// may run while the runtime works.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "extension/lifecycle.h"
#include "extension/receipts.h"
#include "skill/skillwatch/service.h"

namespace tw::boot {

struct RuntimeDoctorReport {
  std::shared_ptr<const extension::RuntimeStatus> status;          // "status", left out when absent
  extension::LifecycleMetricsSnapshot metrics;                     // "metrics"
  extension::Recoverability recoverability{false, false, {}, {}};  // "recoverability"
  extension::ResumeDecision resume;                                // "resume"
  uint64_t published_generation = 0;                               // "publishedGeneration"
  std::vector<uint64_t> draining_generations;                      // "drainingGenerations", left out when empty
  std::optional<skill::skillwatch::Diagnostics> skill_watch;       // "skillWatch", left out when absent
  std::string text;                                                // FormatRuntimeStatus of status; not written
};

// The report of a build result (null: the defaults). Force-expires the
// drains whose time is up first: collecting has that one side effect.
RuntimeDoctorReport CollectRuntimeDoctor(const BuildResult* result);
// The report as plain text, every line ending with a line feed.
std::string RenderRuntimeDoctorText(const RuntimeDoctorReport& report);
// The report as one JSON object.
std::string RuntimeDoctorJSON(const RuntimeDoctorReport& report);
// The runtime status as plain text ("runtime status: unavailable" without
// one); its metrics line reads the process-wide counters afresh.
std::string FormatRuntimeStatus(const extension::RuntimeStatus* status);
// The identifiers joined by ", ".
std::string joinIDs(const std::vector<std::string>& ids);

}  // namespace tw::boot
