#pragma once

// The stats recorder: an event sink that wraps a front end's sink, passes
// every event and audit call on unchanged, and from usage, guardian and
// turn-end events builds a usage or turn record that it offers to the
// record dispatcher of its stats directory without ever waiting. A record
// that finds the queue full (2,048 waiting) is dropped without notice; the
// events never wait for the disk.
//
// Emit, the audit operations and RecordTurnCompletion may be called from any
// thread at once. A Recorder holds nothing that changes after construction;
// its dispatcher and usage manager belong to the directory and outlive it.

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "event/sink.h"
#include "stats/writer.h"

namespace tw::provider {
struct Usage;
}
namespace tw::billing {
struct CostQuote;
}
namespace tw::event {
struct TeamUsageAttribution;
}

namespace tw::stats {

class Recorder final : public event::Sink, public event::AuditForwarder {
 public:
  // Prefer NewRecorder. `clock` dates the records (the real clock when null).
  Recorder(event::SinkPtr inner, Writer writer, std::shared_ptr<recordDispatcher> dispatcher, std::string source,
           const Clock* clock);

  void Emit(event::Event e) override;
  // Queues a turn record, then passes the call on.
  void RecordTurnCompletion() override;
  // Waits until the dispatcher has handled what was queued before the call,
  // then flushes the directory's open usage catalog.
  Error Flush(const Context& ctx);
  // The directory and its usage manager.
  const Writer& writer() const { return writer_; }

 private:
  void recordProviderUsage(const std::string& model_ref, const provider::Usage* usage, const billing::CostQuote* quote,
                           std::string_view usage_source, const event::TeamUsageAttribution* team);
  void recordTurnCompletion();

  Writer writer_;
  std::shared_ptr<recordDispatcher> dispatcher_;  // none for an empty directory
  std::string source_;
  const Clock* clock_;
};

// A recorder over `inner` for the stats directory and usage source (both
// trimmed). Never fails; an empty directory gives a recorder that only
// forwards. The configured stats directory also gets its usage catalog,
// opened in the background.
std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source,
                                      const Clock* clock = nullptr);
// The same; with open_catalog false the recorder only appends to the day
// files and hands receipts to a catalog another part of the process has
// opened. A short run that never asks for its usage does not open
// the catalog, write its database or start its threads: the catalog is an
// index of the day files, and the next process that opens it reads the new
// records from the files.
std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source,
                                      const Clock* clock, bool open_catalog);

}  // namespace tw::stats
