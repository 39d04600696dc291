#pragma once

// Opt-in, content-free usage counters of the command-line program. A
// counter is a signal, a bucket (a short word of a fixed vocabulary) and a
// count; no prompt, answer, code, path, model or tool content or
// environment value ever reaches one. Counting is decided once per process
// by Start; the counts of each finished turn become a pending file in the
// data home ("cli-telemetry-pending"), and a background flush of a later
// start uploads them, with one ping a day, to the collection service named
// by TARNWICK_TELEMETRY_ENDPOINT (there is no built-in one). Nothing waits
// for the flush: a process that ends first simply cuts it off.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "event/sink.h"
#include "netclient/proxy.h"

namespace tw::telemetry {

// One counter.
struct Counter {
  std::string signal;
  std::string bucket;
  int64_t count = 0;
};

// Counts keyed by signal, a NUL byte and the bucket.
using Counts = std::map<std::string, int64_t>;
std::string CountKey(std::string_view signal, std::string_view bucket);

struct StartOptions {
  std::string mode;          // "on", "off" or "auto" (config::CLITelemetryMode)
  std::string version;       // the program's version
  std::string home;          // the data home
  bool interactive = false;  // whether "auto" collects: the chat on a terminal, never a headless run
  netclient::ProxySpec proxy;
  std::string cli_mode;         // "tui" or "run"
  std::string permission_mode;  // the --permission-mode value
  std::string session_mode;     // "copy", "resume", "continue" or "fresh"
  std::string language;         // the configured interface language
};

class Client;

// The handle of an enabled telemetry; fields are set by Start and then only
// read, so it takes no lock.
class Reporter {
 public:
  Reporter(std::shared_ptr<Client> client, std::string version, std::string home, std::vector<Counter> statics);
  // Stores the counts of one finished turn as one pending file (counts
  // capped at 1,000,000); errors are dropped. Any thread.
  void append(const Counts& counts) const;
  const std::vector<Counter>& statics() const { return static_; }

 private:
  std::shared_ptr<Client> client_;
  std::string version_;
  std::string home_;
  std::vector<Counter> static_;
};
using ReporterPtr = std::shared_ptr<const Reporter>;

// Whether this process collects: not for mode "off", a version that is not
// a release version, an opted-out environment (DO_NOT_TRACK with any value,
// TARNWICK_TELEMETRY 0/no/off/false) or continuous integration; yes for
// mode "on"; for "auto" the interactive flag.
bool Enabled(std::string_view mode, std::string_view version, bool interactive);

// The reporter of this process, or null when counting is off or cannot be
// set up (mode "off" and an opted-out environment also remove the pending
// counts). Starts the one background flush, which nothing waits for. Never
// fails, prints nothing.
ReporterPtr Start(StartOptions options);

// Removes "cli-telemetry-pending" of the data home; a blank home or an
// absent directory is no error. The install id and ping claims stay.
Error Cleanup(std::string_view home);

// The counting sink in front of inner (inner itself for a null reporter):
// counts what each event means for usage into buckets, hands every event and
// audit record on unchanged, and stores the turn's counts at each turn end.
// Takes no lock: deliver events one at a time (event::Sync).
event::SinkPtr Wrap(const ReporterPtr& reporter, event::SinkPtr inner, const Clock* clock = nullptr);

// The bucket functions.
std::string safeBucket(std::string_view text, std::string_view fallback);
std::string enumBucket(std::string_view text, const std::vector<std::string_view>& allowed);
std::string permissionBucket(std::string_view text);
std::string languageBucket(std::string_view text);
std::string finishReasonBucket(std::string_view text);
std::string toolErrorBucket(std::string_view text);
std::string providerErrorBucket(const Error& err);
std::string cacheBucket(int64_t hit, int64_t miss);
std::string latencyBucket(Duration d);
std::string exitBucket(const event::Event& e);

}  // namespace tw::telemetry
