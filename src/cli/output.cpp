/*
 * Turns the events of a headless run into the text or JSON lines it prints. RunOutputSink collects
 * the last answer, token sums, cost quotes and turn count as events arrive, and in the two
 * streaming formats also writes a line for each event. Finalize must come last: it closes the
 * output with the bare answer, a result record or a run-done record built from that state. The
 * public methods take the mutex and the private helpers expect it to be held. The first write
 * error is kept and stops further output.
 */
#include "cli/output.h"

#include "cli/machine_events.h"

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/json.h"
#include "billing/money.h"
#include "control/controller.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "eventwire/wire.h"
#include "i18n/messages.h"
#include "provider/usage.h"
#include "termtext/termtext.h"

namespace tw::cli {

// The deadline is tested first, so an error that matches both sentinels is reported as "timeout".
std::string runFailureClass(const Error& err) {
  if (Is(err, kErrDeadlineExceeded)) return "timeout";
  if (Is(err, kErrCanceled)) return "cancelled";
  return "error_during_execution";
}

// The subtype is the same for every failure and the finer class goes into the outcome: a passed
// deadline gives subtype "error_during_execution", outcome "timeout" and exit code 1. A cancelled
// run is an error here too.
RunCompletion classifyRunCompletion(const Error& err) {
  if (!err) return {"", "success", "success", false, 0};
  return {"", "error_during_execution", runFailureClass(err), true, 1};
}

void reportRunFailure(std::FILE* out, std::string_view format, bool has_output_sink, const Error& err,
                      const RunCompletion& completion, bool answer_line_open) {
  if (!err) return;
  // An answer cut off mid-line is ended first, so the failure stands on a
  // line of its own; otherwise no blank line comes before it.
  std::string line = answer_line_open ? "\n" : "";
  if (format == "text" && !completion.is_error) {
    line += termtext::Visible(err.Message());
  } else if (format == "text" || !has_output_sink) {
    line += i18n::Current().ErrorPrefix + " " + termtext::Visible(err.Message());
  } else {
    // The newline prepared above is dropped with the local string, so nothing at all is written
    // when the sink reports the failure itself.
    return;
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), out);
}

// Expects mu_ to be held. After the first error it writes nothing, so a broken stream gets no
// later lines after a gap.
void RunOutputSink::writeLine(const std::string& line) {
  if (err_) return;
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fputc('\n', out_) == EOF) {
    err_ = Error::New("write standard output: " + std::string(std::strerror(errno)));
    return;
  }
  // Within a batch the flush is left to FlushBatch. The weak pointer is empty unless a shared_ptr
  // owns the sink, which is why batching needs one.
  if (event::DeferFlush(weak_from_this())) return;
  flushLocked();
}

// Must not lock, since its callers already hold mu_. Buffered output may fail only at the flush,
// so that error is recorded too, but never over an earlier one.
void RunOutputSink::flushLocked() {
  if (!err_ && std::fflush(out_) != 0) {
    err_ = Error::New("write standard output: " + std::string(std::strerror(errno)));
  }
}

RunOutputSink::RunOutputSink(std::string format, std::FILE* out)
    : format_(std::move(format)), out_(out), labels_(std::make_unique<machineOpaqueLabels>()) {}
// Defined here because the header only forward-declares machineOpaqueLabels, and unique_ptr needs
// the complete type to delete it.
RunOutputSink::~RunOutputSink() = default;

namespace {

// The authentication code, status and recovery actions of a run's error.
void authenticationMetadata(const Error& run_err, std::string& code, std::string& status,
                            std::vector<std::string>& actions) {
  const control::AuthenticationError* auth = run_err ? As<control::AuthenticationError>(run_err) : nullptr;
  if (!auth) return;
  // The status stands in for an empty code, so a state with only "missing_credential" reports that
  // as its code as well. Statuses not listed below leave the actions empty.
  code = auth->state.code.empty() ? auth->state.status : auth->state.code;
  status = auth->state.status;
  if (status == "missing_credential") {
    actions = {"configure_credentials", "select_model", "diagnose_credentials"};
  } else if (status == "authentication_rejected") {
    actions = {"update_credentials", "select_model", "test_connection", "retry_authentication"};
  } else if (status == "credential_store_unavailable") {
    actions = {"diagnose_credentials", "select_model"};
  }
}

}  // namespace

void RunOutputSink::FlushBatch() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void RunOutputSink::Emit(event::Event e) {
  std::lock_guard lock(mu_);
  if (e.kind == event::Kind::kMessage) {
    // Each message replaces the one before, so the last one becomes the answer. If its text is
    // empty the reasoning takes its place, and the flag lets the result record say so.
    final_ = e.text;
    final_from_reasoning_ = false;
    if (final_.empty() && !e.reasoning.empty()) {
      final_ = e.reasoning;
      final_from_reasoning_ = true;
    }
  } else if (e.kind == event::Kind::kUsage && e.usage) {
    input_ += e.usage->prompt_tokens;
    output_ += e.usage->completion_tokens;
    cache_read_ += e.usage->cache_hit_tokens;
    cache_miss_ += e.usage->cache_miss_tokens;
    if (e.usage->estimated) estimated_ = true;
    // An event that brings no quote may still get one here. If none results, its tokens stay in
    // the sums above but it adds nothing to the cost.
    std::shared_ptr<const billing::CostQuote> quote = e.cost_quote ? e.cost_quote : event::EnsureCostQuote(nullptr, e);
    if (quote) {
      saw_quote_ = true;
      const std::string code = billing::NormalizeCurrency(quote->original.currency);
      // A quote without a usable currency code is left out of the per-currency sums but still
      // enters the ledger below.
      if (!code.empty()) original_costs_[code] += quote->original.Float64();
      // The ledger is created with the first quote, so a run without quotes has none and
      // costSummary finds no total.
      if (!quote_ledger_) quote_ledger_.emplace().version = 1;
      billing::UsageTokens tokens;
      tokens.prompt_tokens = e.usage->prompt_tokens;
      tokens.completion_tokens = e.usage->completion_tokens;
      tokens.cache_hit_tokens = e.usage->cache_hit_tokens;
      tokens.cache_miss_tokens = e.usage->cache_miss_tokens;
      tokens.cache_write_tokens = e.usage->cache_write_tokens;
      tokens.cache_write_billed_tokens = e.usage->cache_write_billed_tokens;
      tokens.estimated = e.usage->estimated;
      quote_ledger_->Add(tokens, *quote, std::nullopt);
    }
  } else if (e.kind == event::Kind::kTurnDone) {
    ++turns_;
  }
  // An event that can't be encoded is skipped without setting err_, so the stream goes on with the
  // next one.
  if (format_ == "stream-json" && !err_) {
    Result<std::string> line = json::Marshal(eventwire::ToWire(e));
    if (line.ok()) writeLine(*line);
  }
  // The number is raised before use, so the first record carries 1, and Finalize continues the
  // same count.
  if (format_ == "events-jsonl" && !err_) writeLine(machineEventRecord(e, ++sequence_, *labels_));
}

// Expects mu_ to be held. The two completeness flags are written in every case, other keys only
// when they have a value: a run without quotes yields just both flags as false, and a total of 0
// has no "total_cost".
std::string RunOutputSink::costSummary() const {
  std::optional<billing::CostQuote> total;
  if (quote_ledger_ && !quote_ledger_->entries.empty()) total = quote_ledger_->Total("");
  std::string o;
  if (total) {
    const double cost = total->selected ? total->selected->Float64() : 0;
    const std::string currency = total->selected ? total->SelectedCurrencyCode() : std::string();
    if (cost != 0) o += ",\"total_cost\":" + json::FormatDouble(cost);
    if (!currency.empty()) o += ",\"currency\":" + json::Quote(currency);
  }
  o += std::string(",\"cost_complete\":") + (total && total->cost_complete ? "true" : "false");
  o += std::string(",\"display_complete\":") + (total && total->display_complete ? "true" : "false");
  if (total && !total->display_status.empty()) o += ",\"display_status\":" + json::Quote(total->display_status);
  if (total && !total->aggregate_mode.empty()) o += ",\"aggregate_mode\":" + json::Quote(total->aggregate_mode);
  if (!original_costs_.empty()) {
    o += ",\"original_costs\":{";
    bool first = true;
    for (const auto& [code, amount] : original_costs_) {
      o += (first ? "" : ",") + json::Quote(code) + ":" + json::FormatDouble(amount);
      first = false;
    }
    o += "}";
  }
  if (total && !total->original_totals.empty()) {
    Result<std::string> totals = json::Marshal(total->original_totals);
    if (totals.ok()) o += ",\"original_totals\":" + *totals;
  }
  if (total && saw_quote_) {
    Result<std::string> q = json::Marshal(*total);
    if (q.ok()) o += ",\"cost_quote\":" + *q;
  }
  return o;
}

Error RunOutputSink::Finalize(std::string_view session_id, std::chrono::steady_clock::time_point start,
                              const Error& run_err) {
  std::lock_guard lock(mu_);
  // If an earlier line failed, the closing record is not attempted and the caller gets that first
  // error.
  if (err_) return err_;
  if (format_ == "text") {
    // An empty answer prints nothing, not even a blank line. The run's own error isn't printed in
    // this format; reportRunFailure writes it.
    if (!final_.empty()) {
      std::string s = final_;
      if (std::fwrite(s.data(), 1, s.size(), out_) != s.size() || std::fputc('\n', out_) == EOF ||
          std::fflush(out_) != 0) {
        err_ = Error::New("write standard output: " + std::string(std::strerror(errno)));
      }
    }
    return err_;
  }
  RunCompletion c = classifyRunCompletion(run_err);
  const control::AuthenticationError* auth = run_err ? As<control::AuthenticationError>(run_err) : nullptr;
  // The steady clock keeps the duration right when the system time is changed during the run;
  // parts of a millisecond are cut off.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  int turns = turns_;
  // A successful run reports at least one turn even if no turn-done event arrived; a failed one
  // may report 0.
  if (turns == 0 && !c.is_error) turns = 1;
  if (format_ == "events-jsonl") {
    std::string code, status;
    std::vector<std::string> actions;
    authenticationMetadata(run_err, code, status, actions);
    // Takes the next number after the events: with seven event records written, this one is 8.
    writeLine(machineRunDone(++sequence_, std::string(session_id), !c.is_error, ms, turns,
                             {input_, output_, cache_read_, cache_miss_}, code, status, actions));
    return err_;
  }
  std::string result = final_;
  // A failed run without an answer carries its error message as the result; an answer that did
  // arrive is kept.
  if (result.empty() && run_err) result = run_err.Message();
  std::string o = "{\"type\":\"result\",\"subtype\":" + json::Quote(c.subtype) +
                  ",\"is_error\":" + (c.is_error ? "true" : "false") + ",\"duration_ms\":" + std::to_string(ms) +
                  ",\"num_turns\":" + std::to_string(turns) + ",\"result\":" + json::Quote(result);
  if (final_from_reasoning_) o += ",\"result_from_reasoning\":true";
  if (!session_id.empty()) o += ",\"session_id\":" + json::Quote(session_id);
  // Appended without a separator because each key in the summary brings its own leading comma.
  o += costSummary();
  o += ",\"usage\":{\"input_tokens\":" + std::to_string(input_) + ",\"output_tokens\":" + std::to_string(output_) +
       ",\"cache_read_input_tokens\":" + std::to_string(cache_read_) +
       ",\"cache_creation_input_tokens\":" + std::to_string(cache_miss_) + (estimated_ ? ",\"estimated\":true" : "") +
       "}";
  if (auth) {
    const std::string code = auth->state.code.empty() ? auth->state.status : auth->state.code;
    if (!code.empty()) o += ",\"error_code\":" + json::Quote(code);
    if (!auth->state.status.empty()) o += ",\"authentication_status\":" + json::Quote(auth->state.status);
    std::vector<std::string> actions;
    // The same statuses and actions stand in authenticationMetadata for events-jsonl, so a change
    // to one list has to be made in both.
    if (auth->state.status == "missing_credential") {
      actions = {"configure_credentials", "select_model", "diagnose_credentials"};
    } else if (auth->state.status == "authentication_rejected") {
      actions = {"update_credentials", "select_model", "test_connection", "retry_authentication"};
    } else if (auth->state.status == "credential_store_unavailable") {
      actions = {"diagnose_credentials", "select_model"};
    }
    if (!actions.empty()) {
      o += ",\"recovery_actions\":[";
      for (size_t i = 0; i < actions.size(); ++i) o += (i ? "," : "") + json::Quote(actions[i]);
      o += "]";
    }
  }
  o += "}";
  writeLine(o);
  // writeLine returns nothing; a failed write or flush shows up only in err_.
  return err_;
}

}  // namespace tw::cli
