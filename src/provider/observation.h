#pragma once

// Request observation: a caller binds an observer into a request's context,
// and every HTTP request that SendWithRetry makes under that context reports
// a fresh snapshot of its RequestObservation at each step (phase, times,
// sizes, connection). The session controller keeps these snapshots as a
// turn's provider diagnostics, so phase names and JSON keys are visible to
// front ends and must not change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tw::provider {

// Phase names, in the order in which they can occur.
inline constexpr std::string_view kPhaseRequestStarted = "request_started";
inline constexpr std::string_view kPhaseRequestBuilt = "request_built";
inline constexpr std::string_view kPhaseDNSStarted = "dns_started";
inline constexpr std::string_view kPhaseConnectStarted = "connect_started";
inline constexpr std::string_view kPhaseTLSStarted = "tls_started";
inline constexpr std::string_view kPhaseTLSComplete = "tls_complete";
inline constexpr std::string_view kPhaseConnectionAcquired = "connection_acquired";
inline constexpr std::string_view kPhaseRequestWritten = "request_written";
inline constexpr std::string_view kPhaseHeadersReceived = "headers_received";
inline constexpr std::string_view kPhaseBodyReceived = "body_received";
// Finishing phases.
inline constexpr std::string_view kPhaseCanceled = "canceled";
inline constexpr std::string_view kPhaseDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kPhaseBuildError = "build_error";
inline constexpr std::string_view kPhaseRequestError = "request_error";
inline constexpr std::string_view kPhaseBodyEOF = "body_eof";
inline constexpr std::string_view kPhaseBodyError = "body_error";
inline constexpr std::string_view kPhaseBodyClosed = "body_closed";

// A point in time that may be unset. Written as RFC 3339 in UTC with
// fractional seconds; an unset time is written as the zero time
// "0001-01-01T00:00:00Z" (and reads back as unset).
struct ObservedTime {
  std::optional<WallTime> time;

  bool IsZero() const { return !time.has_value(); }
  friend bool operator==(const ObservedTime&, const ObservedTime&) = default;
};
void WriteJson(json::Writer& w, const ObservedTime& t);
Error ReadJson(const json::Value& v, ObservedTime& t);

// The live record of one observed HTTP request.
struct RequestObservation {
  uint64_t id = 0;  // process-wide number of the observed request, from 1
  ObservedTime started_at;
  ObservedTime observed_at;
  std::string phase;
  std::string last_phase;  // the phase before the finishing phase
  ObservedTime connected_at;
  ObservedTime written_at;
  ObservedTime headers_at;
  ObservedTime first_body_at;
  ObservedTime last_body_at;
  ObservedTime finished_at;
  int status = 0;
  int64_t body_bytes = 0;
  std::string method;
  std::string host;            // empty when longer than 255 bytes
  std::string request_path;    // escaped path; empty when longer than 512 bytes
  int64_t request_bytes = 0;   // declared length of the request body
  std::string network;         // "tcp"
  std::string dial_address;    // kept only when at most 255 bytes
  std::string remote_address;  // kept only when at most 255 bytes
  std::string http_protocol;   // "HTTP/1.1", "HTTP/2.0"
  bool connection_reused = false;
  std::string transport_code;  // HTTP/2 error code name of a transport failure

  friend bool operator==(const RequestObservation&, const RequestObservation&) = default;
};

TW_JSON_RECORD(RequestObservation, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(started_at, "startedAt"),
               TW_JSON_FIELD(observed_at, "observedAt"), TW_JSON_FIELD(phase, "phase"),
               TW_JSON_FIELD(last_phase, "lastPhase", json::OmitEmpty), TW_JSON_FIELD(connected_at, "connectedAt"),
               TW_JSON_FIELD(written_at, "writtenAt"), TW_JSON_FIELD(headers_at, "headersAt"),
               TW_JSON_FIELD(first_body_at, "firstBodyAt"), TW_JSON_FIELD(last_body_at, "lastBodyAt"),
               TW_JSON_FIELD(finished_at, "finishedAt"), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(body_bytes, "bodyBytes"), TW_JSON_FIELD(method, "method", json::OmitEmpty),
               TW_JSON_FIELD(host, "host", json::OmitEmpty),
               TW_JSON_FIELD(request_path, "requestPath", json::OmitEmpty),
               TW_JSON_FIELD(request_bytes, "requestBytes", json::OmitEmpty),
               TW_JSON_FIELD(network, "network", json::OmitEmpty),
               TW_JSON_FIELD(dial_address, "dialAddress", json::OmitEmpty),
               TW_JSON_FIELD(remote_address, "remoteAddress", json::OmitEmpty),
               TW_JSON_FIELD(http_protocol, "httpProtocol", json::OmitEmpty),
               TW_JSON_FIELD(connection_reused, "connectionReused", json::OmitEmpty),
               TW_JSON_FIELD(transport_code, "transportCode", json::OmitEmpty));

// Receives a copy of the record at every update. It runs while the
// observation's lock is held: it must return quickly and must not wait for
// the request.
using RequestObserver = std::function<void(RequestObservation)>;

// A context that carries observer; requests sent under it are observed.
Context WithRequestObserver(const Context& ctx, RequestObserver observer);

// The live state of one observed request. Every update takes the state's
// mutex, so the observer sees snapshots one at a time, in update order.
// Once a finishing phase is recorded nothing changes any more. All members
// are thread-safe; the connection hooks are called from the HTTP client's
// threads, body reads from the stream's producer.
class RequestObservationState {
 public:
  RequestObservationState(Context ctx, RequestObserver observer, uint64_t id);

  // "request_built": the method, the URL (host and escaped path) and the
  // declared body length.
  void Request(std::string_view method, std::string_view host, std::string_view escaped_path, int64_t request_bytes);
  // "headers_received" with the status and the response's protocol text.
  void Response(int status, std::string_view http_protocol);
  // The finishing phase: "canceled" when the context was cancelled or err is
  // a cancellation, "deadline_exceeded" likewise for deadlines, else phase.
  // Sets TransportCode from err.
  void Finish(const Error& err, std::string_view phase);

  // Trace hooks.
  void DNSStarted();
  void ConnectStarted(std::string_view network, std::string_view address);
  void TLSStarted();
  // Only a handshake without error is recorded; alpn is the negotiated
  // application protocol ("h2", "http/1.1", or empty).
  void TLSComplete(std::string_view alpn, const Error& err);
  // A connection was obtained; tls_h2 says it is TLS with "h2" negotiated.
  void ConnectionAcquired(bool reused, std::string_view remote_address, bool tls_h2);
  // Only a write without error is recorded.
  void RequestWritten(const Error& err);

  // The observed body. A read of n > 0 bytes records "body_received".
  void BodyRead(size_t n);
  // The body ended: "body_eof" for a clean end (err empty), else "body_error".
  void BodyEnded(const Error& err);
  // The reader closed the body (close_err is the close failure, if any):
  // "body_closed", unless the end was already recorded.
  void BodyClosed(const Error& close_err);

  // A copy of the current record.
  RequestObservation Snapshot() const;

 private:
  template <class F>
  void Update(std::string_view phase, F&& apply);

  const Context ctx_;
  const RequestObserver observer_;
  mutable std::mutex mu_;
  RequestObservation obs_;  // guarded by mu_
};

// Starts the observation of one request when ctx carries an observer: takes
// the next process-wide number, records "request_started" and returns the
// state. Without an observer it returns nullptr; callers then skip every
// observation step.
std::shared_ptr<RequestObservationState> ObserveRequest(const Context& ctx);

}  // namespace tw::provider
