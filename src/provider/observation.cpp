/*
 * Tracks one HTTP request through its phases and reports each step to an observer carried in the
 * Context. WithRequestObserver stores the callback, and ObserveRequest turns it into a
 * RequestObservationState, or null when there is none. The event methods that record something all
 * go through Update, which stamps phase and time under a lock and hands the whole observation to
 * the callback. Finish sets finished_at, and from then on further events are ignored, so the first
 * ending is the one that stays.
 */
#include "provider/observation.h"

#include <atomic>

#include "base/time.h"
#include "provider/errors.h"

namespace tw::provider {

namespace {

inline const ContextKey<RequestObserver> kObserverKey{"provider.request_observer"};

// Values over these limits are left out whole, never cut: an overlong host or path becomes empty,
// and an overlong address leaves its field as it was.
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxPathBytes = 512;
constexpr size_t kMaxAddressBytes = 255;

std::atomic<uint64_t> g_next_observation_id{0};

WallTime NowUTC() {
  return RealClock().Now();
}

}  // namespace

void WriteJson(json::Writer& w, const ObservedTime& t) {
  // No time is written as the zero time.
  w.String(t.time ? FormatRFC3339Nano(*t.time) : Time().FormatRFC3339Nano());
}

// Null leaves `t` as it was, whereas the zero time, which WriteJson writes for an unset time,
// clears it, so an unset time survives a round trip.
Error ReadJson(const json::Value& v, ObservedTime& t) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(Time parsed, Time::ParseRFC3339(v.AsString()));
  if (parsed.IsZero()) {
    t.time.reset();
    return Error();
  }
  TW_ASSIGN_OR_RETURN(t.time, parsed.ToWallTime());
  return Error();
}

Context WithRequestObserver(const Context& ctx, RequestObserver observer) {
  return WithValue(ctx, kObserverKey, std::move(observer));
}

// Also gives null when the stored observer is an empty function, so callers must test the result
// before reporting events.
std::shared_ptr<RequestObservationState> ObserveRequest(const Context& ctx) {
  const RequestObserver* observer = ctx.Value(kObserverKey);
  if (observer == nullptr || !*observer) return nullptr;
  // fetch_add returns the old value, hence the + 1 that makes the first id 1. Relaxed order is
  // enough because only uniqueness matters.
  uint64_t id = g_next_observation_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::make_shared<RequestObservationState>(ctx, *observer, id);
}

// The id and start time are set before Update, as it calls the observer at once, while the
// constructor is still running.
RequestObservationState::RequestObservationState(Context ctx, RequestObserver observer, uint64_t id)
    : ctx_(std::move(ctx)), observer_(std::move(observer)) {
  obs_.id = id;
  obs_.started_at.time = NowUTC();
  Update(kPhaseRequestStarted, [](RequestObservation&, WallTime) {});
}

// The observer runs with mu_ held, so it sees events one at a time and in order. It must not call
// Snapshot or an event method of the same object, because std::mutex cannot be locked again by its
// holder.
template <class F>
void RequestObservationState::Update(std::string_view phase, F&& apply) {
  std::lock_guard<std::mutex> l(mu_);
  if (!obs_.finished_at.IsZero()) return;
  WallTime now = NowUTC();
  obs_.observed_at.time = now;
  std::string previous = std::move(obs_.phase);
  obs_.phase = std::string(phase);
  apply(obs_, now);
  // Only `apply` from Finish sets finished_at, so last_phase names the step reached just before
  // the end.
  if (!obs_.finished_at.IsZero()) obs_.last_phase = std::move(previous);
  if (observer_) observer_(obs_);
}

void RequestObservationState::Request(std::string_view method, std::string_view host, std::string_view escaped_path,
                                      int64_t request_bytes) {
  Update(kPhaseRequestBuilt, [&](RequestObservation& o, WallTime) {
    o.method = std::string(method);
    o.host = host.size() > kMaxHostBytes ? std::string() : std::string(host);
    o.request_path = escaped_path.size() > kMaxPathBytes ? std::string() : std::string(escaped_path);
    o.request_bytes = request_bytes;
  });
}

void RequestObservationState::Response(int status, std::string_view http_protocol) {
  Update(kPhaseHeadersReceived, [&](RequestObservation& o, WallTime now) {
    o.headers_at.time = now;
    o.status = status;
    o.http_protocol = std::string(http_protocol);
  });
}

// Cancellation is tested before the deadline, and either one, from the context or from `err`,
// replaces the given phase. A body that ends without error under a cancelled context is thus
// reported as canceled, not as EOF.
void RequestObservationState::Finish(const Error& err, std::string_view phase) {
  std::string_view final_phase = phase;
  Error ctx_err = ctx_.Err();
  if (Is(ctx_err, kErrCanceled) || Is(err, kErrCanceled)) {
    final_phase = kPhaseCanceled;
  } else if (Is(ctx_err, kErrDeadlineExceeded) || Is(err, kErrDeadlineExceeded)) {
    final_phase = kPhaseDeadlineExceeded;
  }
  std::string code = err ? HTTP2TransportCode(err) : std::string();
  Update(final_phase, [&](RequestObservation& o, WallTime now) {
    o.finished_at.time = now;
    o.transport_code = std::move(code);
  });
}

void RequestObservationState::DNSStarted() {
  Update(kPhaseDNSStarted, [](RequestObservation&, WallTime) {});
}

void RequestObservationState::ConnectStarted(std::string_view network, std::string_view address) {
  Update(kPhaseConnectStarted, [&](RequestObservation& o, WallTime) {
    o.network = std::string(network);
    if (address.size() <= kMaxAddressBytes) o.dial_address = std::string(address);
  });
}

void RequestObservationState::TLSStarted() {
  Update(kPhaseTLSStarted, [](RequestObservation&, WallTime) {});
}

void RequestObservationState::TLSComplete(std::string_view alpn, const Error& err) {
  // A failed handshake does not advance the phase.
  if (err) return;
  Update(kPhaseTLSComplete, [&](RequestObservation& o, WallTime) {
    // Other ALPN values leave the protocol as it was; Response later overwrites it with the one it
    // is given.
    if (alpn == "h2") {
      o.http_protocol = "HTTP/2.0";
    } else if (alpn == "http/1.1") {
      o.http_protocol = "HTTP/1.1";
    }
  });
}

void RequestObservationState::ConnectionAcquired(bool reused, std::string_view remote_address, bool tls_h2) {
  Update(kPhaseConnectionAcquired, [&](RequestObservation& o, WallTime now) {
    o.connected_at.time = now;
    o.connection_reused = reused;
    if (remote_address.size() <= kMaxAddressBytes) o.remote_address = std::string(remote_address);
    if (tls_h2) o.http_protocol = "HTTP/2.0";
  });
}

void RequestObservationState::RequestWritten(const Error& err) {
  if (err) return;
  Update(kPhaseRequestWritten, [](RequestObservation& o, WallTime now) { o.written_at.time = now; });
}

void RequestObservationState::BodyRead(size_t n) {
  // An empty read is no data, so it must not set first_body_at or notify the observer.
  if (n == 0) return;
  Update(kPhaseBodyReceived, [&](RequestObservation& o, WallTime now) {
    if (o.first_body_at.IsZero()) o.first_body_at.time = now;
    o.last_body_at.time = now;
    o.body_bytes += static_cast<int64_t>(n);
  });
}

void RequestObservationState::BodyEnded(const Error& err) {
  Finish(err, err ? kPhaseBodyError : kPhaseBodyEOF);
}

// Has no effect once BodyEnded has finished the observation, so the closed phase means that no end
// was recorded before the close.
void RequestObservationState::BodyClosed(const Error& close_err) {
  Finish(close_err, kPhaseBodyClosed);
}

// Returns a copy made under the lock, so it cannot mix fields of two events.
RequestObservation RequestObservationState::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return obs_;
}

TW_JSON_DEFINE(RequestObservation);

}  // namespace tw::provider
