#include "control/provider_diagnostics.h"

#include "base/context.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "provider/failure.h"
#include "secrets/redact.h"
#include "session/commit.h"

namespace tw::control {

std::string providerDiagnosticJSON(const providerDiagnostic& d) {
  json::Writer w;
  w.Write(d.observation);
  std::string out = w.Take();
  if (d.turn_id.empty() || out.size() < 2 || out.back() != '}') return out;
  // The observation always writes "id", so the object has members already.
  out.pop_back();
  out += ",\"turnId\":" + json::Quote(d.turn_id) + "}";
  return out;
}

std::string providerDiagnosticExportJSON(const providerDiagnosticExport& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("dropped").Uint(e.dropped);
  w.Key("requests").BeginArray();
  for (const providerDiagnostic& d : e.requests) w.Raw(providerDiagnosticJSON(d));
  w.EndArray();
  w.Key("scope").String(e.scope);
  w.EndObject();
  return w.Take();
}

void providerDiagnosticBuffer::beginTurn(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  for (const turnEntry& t : turns_) {
    if (t.id == turn_id) return;
  }
  if (turns_.size() >= kProviderDiagnosticTurnLimit) turns_.pop_front();
  turns_.push_back(turnEntry{turn_id, 0});
}

void providerDiagnosticBuffer::record(const std::string& turn_id, const provider::RequestObservation& observation) {
  std::lock_guard lock(mu_);
  for (providerDiagnostic& d : requests_) {
    if (d.observation.id == observation.id) {
      d = providerDiagnostic{observation, turn_id};
      return;
    }
  }
  if (observation.phase != provider::kPhaseRequestStarted) return;
  if (requests_.size() >= kProviderDiagnosticRequestLimit) {
    const std::string& oldest_turn = requests_.front().turn_id;
    for (turnEntry& t : turns_) {
      if (t.id == oldest_turn) {
        ++t.dropped;
        break;
      }
    }
    requests_.pop_front();
    ++dropped_;
  }
  requests_.push_back(providerDiagnostic{observation, turn_id});
}

providerTurnDiagnostics providerDiagnosticBuffer::turnSnapshot(const std::string& turn_id) const {
  std::lock_guard lock(mu_);
  providerTurnDiagnostics out;
  if (!turn_id.empty()) {
    for (const providerDiagnostic& d : requests_) {
      if (d.turn_id == turn_id) out.requests.push_back(d);
    }
    for (const turnEntry& t : turns_) {
      if (t.id == turn_id) {
        out.dropped = t.dropped;
        out.truncated = t.dropped > 0;
        return out;
      }
    }
  }
  out.truncated = true;
  return out;
}

providerDiagnosticExport providerDiagnosticBuffer::snapshot() const {
  std::lock_guard lock(mu_);
  return providerDiagnosticExport{
      {requests_.begin(), requests_.end()}, dropped_, std::string(kProviderDiagnosticScope)};
}

Result<std::optional<session::Event>> providerDiagnosticEventFor(const providerDiagnosticBuffer& buffer,
                                                                 const event::Event& terminal) {
  const std::string status = !terminal.status.empty() ? terminal.status : terminalTurnStatus(terminal);
  if (status != "failed" && status != "interrupted" && status != "recovery_required") {
    return std::optional<session::Event>();
  }
  std::optional<provider::FailureDiagnostic> failure;
  if (terminal.diagnostic) {
    failure = *terminal.diagnostic;
  } else {
    failure = provider::DiagnoseFailure(terminal.err);
  }
  providerTurnDiagnostics snap = buffer.turnSnapshot(terminal.turn_id);
  if (snap.requests.empty() && !failure && !(snap.dropped && *snap.dropped > 0)) {
    return std::optional<session::Event>();
  }
  json::Writer w;
  w.BeginObject();
  w.Key("schemaVersion").Int(1);
  if (failure) w.Key("failure").Write(*failure);
  w.Key("requestLimit").Int(static_cast<int64_t>(kProviderDiagnosticRequestLimit));
  w.Key("requests").BeginArray();
  for (const providerDiagnostic& d : snap.requests) w.Raw(providerDiagnosticJSON(d));
  w.EndArray();
  if (snap.dropped) w.Key("dropped").Uint(*snap.dropped);
  w.Key("truncated").Bool(snap.truncated);
  w.EndObject();
  if (Error err = w.error()) return err.Wrap("encode provider diagnostics");
  std::string payload = w.Take();
  Result<std::string> scrubbed = secrets::RedactJSON(payload);
  if (!scrubbed.ok()) return scrubbed.error();
  session::Event e;
  e.kind = "diagnostic/provider";
  e.optional = true;
  e.payload = json::RawMessage(*scrubbed);
  return std::optional<session::Event>(std::move(e));
}

void Controller::beginProviderDiagnosticTurn(const std::string& turn_id) {
  provider_diagnostics_.beginTurn(turn_id);
}

void Controller::recordProviderRequest(const std::string& turn_id, const provider::RequestObservation& observation) {
  provider_diagnostics_.record(turn_id, observation);
}

providerTurnDiagnostics Controller::providerDiagnosticTurnSnapshot(const std::string& turn_id) const {
  return provider_diagnostics_.turnSnapshot(turn_id);
}

providerDiagnosticExport Controller::providerDiagnosticSnapshot() const {
  return provider_diagnostics_.snapshot();
}

Result<std::optional<session::Event>> Controller::providerDiagnosticEvent(const event::Event& terminal) const {
  return providerDiagnosticEventFor(provider_diagnostics_, terminal);
}

}  // namespace tw::control
