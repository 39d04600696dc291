#pragma once

// The storage and upload side of the usage counters: the install id, the
// pending files and their claims, the daily ping and the flush. Internal to
// telemetry; declared here for its tests and benchmarks.
//
// Several processes share the data home without locks: shared files are
// taken by exclusive creation (install id, ping claim) or by renaming them
// to a claim name (".json.uploading"); a claim 120 s old counts as
// abandoned. The one exception is a damaged install id file, which is
// replaced under a lock on that file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/http.h"
#include "telemetry/telemetry.h"

namespace tw::telemetry {

inline constexpr std::string_view kPendingDir = "cli-telemetry-pending";
inline constexpr size_t kMaxPendingFiles = 64;

// The upload client of one process; read-only once made.
class Client {
 public:
  std::string home;
  std::string version;
  std::string install_id;
  std::string endpoint;  // base address; empty: no uploads
  netclient::Client http;
};

// TARNWICK_TELEMETRY_ENDPOINT as the process first read it.
const std::string& telemetryEndpoint();

// Refuses a blank home ("telemetry: empty home"); reads or creates the
// install id.
Result<std::shared_ptr<Client>> newClient(std::string_view home, std::string_view version,
                                          const netclient::ProxySpec& proxy, std::string_view endpoint);
Result<std::string> installID(std::string_view home);

// The ping (once a day per data home) and then the flush, under one 1 s
// budget; nothing when the endpoint is empty. Results are dropped.
void backgroundFlush(const Client& client);
Error sendDailyPing(const Client& client, const Context& ctx, WallTime now);
Error flushPending(const Client& client, const Context& ctx, WallTime now);
// POSTs payload (compact JSON) to endpoint + path; any 2xx is success, else
// "telemetry: HTTP <code>".
Error post(const Client& client, const Context& ctx, std::string_view path, std::string_view payload);

// Writes one pending file (at most 64 files kept, none older than 14 days).
Error appendPending(std::string_view home, std::string_view version, std::string_view os,
                    const std::vector<Counter>& counters);
bool prunePending(const std::string& dir, WallTime now);
Result<std::vector<std::string>> claimPendingFiles(const std::string& dir, WallTime now);

// A pending file as read back (outside input).
struct PendingPayload {
  std::string version;
  std::string os;
  std::vector<Counter> counters;
};
Result<PendingPayload> decodePending(std::string_view text);
bool validPendingPayload(const PendingPayload& p);
bool validCounter(std::string_view signal, std::string_view bucket, int64_t count);
bool releaseVersion(std::string_view version);
// The build target's operating system name ("linux", "darwin").
std::string_view pendingOS();

}  // namespace tw::telemetry
