// The counting sink and the event buckets.

#include <memory>

#include "base/context.h"
#include "base/strings.h"
#include "event/event.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "telemetry/telemetry.h"

namespace tw::telemetry {

namespace {

// Counts the events of a turn in memory and passes each event on to the inner sink. The counts go
// to the reporter in one append when the turn is done.
class countingSink final : public event::Sink, public event::AuditForwarder {
 public:
  countingSink(ReporterPtr reporter, event::SinkPtr inner, const Clock& clock)
      : AuditForwarder(inner), reporter_(std::move(reporter)), clock_(clock) {
    // The static counters are put in once, here. turnDone clears counts_, so they travel with the
    // first finished turn only. The body reads reporter_ because the parameter has already been
    // moved from.
    for (const Counter& c : reporter_->statics()) {
      if (c.count > 0 && !c.signal.empty() && !c.bucket.empty()) counts_[CountKey(c.signal, c.bucket)] += c.count;
    }
  }

  void Emit(event::Event e) override {
    // Has to come first, since the event is moved into the inner sink on the next line.
    count(e);
    if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
  }

  void RecordProtocolRecovery(event::ProtocolRecoveryAudit audit) override {
    // Stored with the turn; the upload keeps only the allowed signals.
    if (!audit.kind.empty()) add("tool_call_reasoning_recovery", audit.kind);
    event::RecordProtocolRecovery(inner_, std::move(audit));
  }

 private:
  void add(std::string_view signal, std::string_view bucket) { ++counts_[CountKey(signal, bucket)]; }

  void count(const event::Event& e) {
    switch (e.kind) {
      // Resets the flags as well, so a turn that never reached kTurnDone does not affect this one.
      // Its counts do stay and go out with the next append.
      case event::Kind::kTurnStarted:
        started_ = clock_.Monotonic();
        has_started_ = true;
        has_text_ = false;
        empty_final_seen_ = false;
        add("turns", "count");
        break;
      case event::Kind::kText:
      case event::Kind::kMessage:
        if (!e.text.empty()) has_text_ = true;
        break;
      case event::Kind::kToolResult:
        if (!e.tool.err.empty()) add("tool_error", toolErrorBucket(e.tool.err));
        break;
      case event::Kind::kUsage:
        if (e.usage) {
          add("finish_reason", finishReasonBucket(e.usage->finish_reason));
          add("cache_hit", cacheBucket(e.usage->cache_hit_tokens, e.usage->cache_miss_tokens));
        }
        break;
      case event::Kind::kNotice:
        if (e.code == "empty_final") {
          add("empty_final", "yes");
          // Keeps turnDone from counting the same empty answer a second time.
          empty_final_seen_ = true;
        }
        break;
      case event::Kind::kCompactionStarted:
        add("compaction", enumBucket(e.compaction.trigger, {"auto", "manual"}));
        break;
      case event::Kind::kTurnDone:
        turnDone(e);
        break;
      default:
        break;
    }
  }

  void turnDone(const event::Event& e) {
    // A turn that failed is not an empty answer, so an error rules this out as much as text does.
    if (!has_text_ && !e.err && !empty_final_seen_) add("empty_final", "yes");
    if (std::string b = providerErrorBucket(e.err); !b.empty()) add("provider_error", b);
    add("cli_exit", exitBucket(e));
    // Without a start event there is no time to measure from, and the latency is left out.
    if (has_started_) add("cli_turn_latency", latencyBucket(clock_.Monotonic() - started_));
    reporter_->append(counts_);
    counts_.clear();
    has_started_ = false;
    has_text_ = false;
    empty_final_seen_ = false;
  }

  ReporterPtr reporter_;
  // Held by reference: a clock passed to Wrap must outlive the sink.
  const Clock& clock_;
  Counts counts_;
  MonoTime started_{};
  bool has_started_ = false;
  bool has_text_ = false;
  bool empty_final_seen_ = false;
};

}  // namespace

// Without a reporter the inner sink is returned as it is, so nothing is counted and no layer is
// added.
event::SinkPtr Wrap(const ReporterPtr& reporter, event::SinkPtr inner, const Clock* clock) {
  if (!reporter) return inner;
  return std::make_shared<countingSink>(reporter, std::move(inner), clock ? *clock : RealClock());
}

// " STOP " becomes "stop". Blank text gives "unknown" and an unlisted reason "other", so the
// provider's own wording does not get into a bucket.
std::string finishReasonBucket(std::string_view text) {
  const std::string v = ToLowerASCII(TrimSpace(text));
  if (v.empty()) return "unknown";
  for (std::string_view known : {"stop", "length", "tool_calls", "content_filter", "repetition_truncation"}) {
    if (v == known) return safeBucket(v, "unknown");
  }
  return "other";
}

// The first match wins, so "permission check timeout" counts as "permission". Only the bucket is
// kept, never the error text.
std::string toolErrorBucket(std::string_view text) {
  const std::string v = ToLowerASCII(text);
  if (Contains(v, "permission") || Contains(v, "blocked") || Contains(v, "denied")) return "permission";
  if (Contains(v, "timeout") || Contains(v, "deadline")) return "timeout";
  if (Contains(v, "cancel")) return "cancelled";
  if (Contains(v, "not found") || Contains(v, "no such")) return "not_found";
  return "other";
}

// Gives an empty string for no error and for kinds it does not know; turnDone then adds no
// provider_error, though exitBucket still reports "error".
std::string providerErrorBucket(const Error& err) {
  if (!err) return std::string();
  if (As<provider::AuthError>(err)) return "auth";
  if (const provider::APIError* api = As<provider::APIError>(err)) {
    // 429 is taken out before the ranges. Of the rest, 503 gives "server", 302 "http" and 404
    // "request".
    if (api->status == 429) return "rate_limit";
    if (api->status >= 500) return "server";
    if (api->status < 400) return "http";
    return "request";
  }
  if (Is(err, kErrDeadlineExceeded)) return "timeout";
  if (Is(err, kErrCanceled)) return "cancelled";
  if (As<netclient::OpError>(err)) return "network";
  if (As<provider::StreamInterruptedError>(err)) return "interrupted";
  return std::string();
}

// Cancellation outranks the other results, and an incomplete read outranks the error that may come
// with it.
std::string exitBucket(const event::Event& e) {
  if (e.cancelled || Is(e.err, kErrCanceled)) return "cancelled";
  if (e.outcome == "incomplete_read") return "incomplete_read";
  if (e.err) return "error";
  return "success";
}

std::string cacheBucket(int64_t hit, int64_t miss) {
  const int64_t total = hit + miss;
  if (total <= 0) return "unknown";
  // Integer division rounds down: 1 hit and 199 misses give 0 and bucket "0", while 899 of 1000
  // give 89 and "75_89". The check above keeps the divisor from being zero.
  const int64_t p = hit * 100 / total;
  if (p == 0) return "0";
  if (p < 25) return "1_24";
  if (p < 50) return "25_49";
  if (p < 75) return "50_74";
  if (p < 90) return "75_89";
  return "90_100";
}

// Upper bounds are exclusive: exactly 5 s falls in "s_5_15" and exactly 60 s in "m_1_5". The names
// keep to the characters validCounter accepts.
std::string latencyBucket(Duration d) {
  using std::chrono::seconds;
  if (d < seconds(1)) return "lt_1s";
  if (d < seconds(5)) return "s_1_5";
  if (d < seconds(15)) return "s_5_15";
  if (d < seconds(60)) return "s_15_60";
  if (d < seconds(300)) return "m_1_5";
  if (d < seconds(900)) return "m_5_15";
  return "m_15_plus";
}

}  // namespace tw::telemetry
