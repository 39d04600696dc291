#pragma once

// The trajectory of a headless run: every event and selected audit records
// as JSON lines in a file, each with "schema_version" 1, a sequence number
// from 1 and a time stamp in Unix milliseconds, so that a run can be
// studied afterwards. The recorder is a sink that writes a line and then
// hands the event on, unchanged, to the sink behind it.
//
// The file holds every prompt, answer, tool output and file content of the
// run: it is created with permission 0600.
//
// Line keys, in order: "schema_version", "seq", "ts", then exactly one of
// "event" (the wire event), "protocol_recovery" (the kind; none for an empty
// kind), "turn_completion" (true), "memory_recall" and "subagent_lifecycle".
// The sections "anchor_safety_audit", "contract_shadow", "outcome_progress"
// and "delegation_admission" are reserved for readers and never written.
//
// Thread-safe: one lock orders the lines; forwarding happens outside it.
// Writing stops at the first error, which Close reports; events always
// reach the inner sink, also after Close.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/sink.h"

namespace tw::trajectory {

class Recorder final : public event::Sink, public event::AuditForwarder {
 public:
  // Creates the file, or empties an existing one; the open error is
  // returned unchanged. clock gives the time stamps (the system clock when
  // empty).
  static Result<std::shared_ptr<Recorder>> New(event::SinkPtr inner, std::string_view path,
                                               std::function<WallTime()> clock = nullptr);
  ~Recorder() override;

  void Emit(event::Event e) override;
  void RecordMemoryRecall(event::MemoryRecallAudit audit) override;
  void RecordProtocolRecovery(event::ProtocolRecoveryAudit audit) override;
  void RecordTurnCompletion() override;
  void RecordSubagentLifecycle(event::SubagentLifecycleInfo info) override;

  // Closes the file once; returns the first error of the recorder's life
  // (later calls return it again).
  Error Close();

 private:
  Recorder(event::SinkPtr inner, int fd, std::function<WallTime()> clock);
  // Writes one line: the common keys, then `section` (",\"key\":value" or
  // empty).
  void append(std::string_view section);

  std::function<WallTime()> clock_;
  Mutex mu_{"trajectory recorder"};
  int fd_ = -1;          // guarded by mu_
  uint64_t seq_ = 0;     // guarded by mu_
  Error err_;            // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::string line_;     // guarded by mu_: the line being written
};

}  // namespace tw::trajectory
