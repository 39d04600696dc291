/*
 * Keeps a bounded record of the controller's model requests and turns it into JSON for the export
 * and for a session event. Controller methods forward to a providerDiagnosticBuffer, where
 * beginTurn and record compress each observation into a heldEntry, and turnSnapshot and snapshot
 * expand entries back into full observations. The buffer's mutex covers each of these four
 * operations, and the helpers they call expect it to be held. A turn has to be begun before
 * entries are pushed out for those losses to be counted against it. When a turn ends badly,
 * providerDiagnosticEventFor joins its entries with the failure, scrubs the result and returns it
 * as an event.
 */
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

// Splices the turn id into the finished object text rather than nesting the observation: {"id":7}
// with turn t1 becomes {"id":7,"turnId":"t1"}. The id goes through json::Quote, so quotes or
// backslashes in it cannot break the object.
std::string providerDiagnosticJSON(const providerDiagnostic& d) {
  json::Writer w;
  w.Write(d.observation);
  std::string out = w.Take();
  // With no turn id, or output that does not end as an object, the text is returned untouched.
  if (d.turn_id.empty() || out.size() < 2 || out.back() != '}') return out;
  // The observation always writes "id", so the object has members already.
  out.pop_back();
  out += ",\"turnId\":" + json::Quote(d.turn_id) + "}";
  return out;
}

// Entries are already serialized, so they are inserted with Raw; String would write them as quoted
// text.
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

namespace {

// The phases an entry holds as their number: "" and the provider's phase
// names. Any other phase text is held with the entry's texts.
constexpr std::array<std::string_view, 18> kPhaseNames = {
    "",
    provider::kPhaseRequestStarted,
    provider::kPhaseRequestBuilt,
    provider::kPhaseDNSStarted,
    provider::kPhaseConnectStarted,
    provider::kPhaseTLSStarted,
    provider::kPhaseTLSComplete,
    provider::kPhaseConnectionAcquired,
    provider::kPhaseRequestWritten,
    provider::kPhaseHeadersReceived,
    provider::kPhaseBodyReceived,
    provider::kPhaseCanceled,
    provider::kPhaseDeadlineExceeded,
    provider::kPhaseBuildError,
    provider::kPhaseRequestError,
    provider::kPhaseBodyEOF,
    provider::kPhaseBodyError,
    provider::kPhaseBodyClosed,
};
// Has to stay outside the indexes of kPhaseNames, which run from 0 to 17, because observationOf
// uses every other value as an index without a check.
constexpr uint8_t kOtherPhase = 0xff;

// Returns the index in kPhaseNames, so the empty phase gives 0 and request_started gives 1. A
// number means something only within this process, as it follows the order of the table.
uint8_t phaseNumber(std::string_view phase) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == phase) return static_cast<uint8_t>(i);
  }
  return kOtherPhase;
}

// The observation's times, in the order of heldEntry::times.
constexpr std::array<provider::ObservedTime provider::RequestObservation::*, 8> kTimeFields = {
    &provider::RequestObservation::started_at,   &provider::RequestObservation::observed_at,
    &provider::RequestObservation::connected_at, &provider::RequestObservation::written_at,
    &provider::RequestObservation::headers_at,   &provider::RequestObservation::first_body_at,
    &provider::RequestObservation::last_body_at, &provider::RequestObservation::finished_at,
};

// Null reads as empty text, so an entry without a turn id compares equal to "". The view is valid
// only while the shared string lives.
std::string_view textOf(const std::shared_ptr<const std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

// Immutable once made, because several entries may point to the same object; a changed text leads
// to another object, never to an edit of this one.
struct providerDiagnosticBuffer::requestTexts {
  std::string method;
  std::string host;
  std::string request_path;
  std::string network;
  std::string dial_address;
  std::string remote_address;
  std::string http_protocol;
  std::string transport_code;
  // Phases that are not among kPhaseNames; empty otherwise.
  std::string phase;
  std::string last_phase;

  // Whether these are the texts of o (null: all of them empty).
  static bool match(const requestTexts* t, const provider::RequestObservation& o, uint8_t phase, uint8_t last_phase) {
    // A phase found in the table counts as empty text here. Moving from one known phase to another
    // therefore leaves the texts equal, and the entry keeps its shared object.
    const std::string_view other_phase = phase == kOtherPhase ? std::string_view(o.phase) : std::string_view();
    const std::string_view other_last = last_phase == kOtherPhase ? std::string_view(o.last_phase) : std::string_view();
    if (t == nullptr) {
      return o.method.empty() && o.host.empty() && o.request_path.empty() && o.network.empty() &&
             o.dial_address.empty() && o.remote_address.empty() && o.http_protocol.empty() &&
             o.transport_code.empty() && other_phase.empty() && other_last.empty();
    }
    return t->method == o.method && t->host == o.host && t->request_path == o.request_path && t->network == o.network &&
           t->dial_address == o.dial_address && t->remote_address == o.remote_address &&
           t->http_protocol == o.http_protocol && t->transport_code == o.transport_code && t->phase == other_phase &&
           t->last_phase == other_last;
  }
};

// Builds a new entry by value and leaves the buffer untouched; the caller must hold mu_, since
// requests_ and turns_ are searched. previous is the entry about to be replaced, or null for a new
// request.
providerDiagnosticBuffer::heldEntry providerDiagnosticBuffer::holdLocked(const std::string& turn_id,
                                                                         const provider::RequestObservation& o,
                                                                         const heldEntry* previous) const {
  // times_set has one bit per time in a uint8_t, so eight is also the most it can describe.
  static_assert(kTimeFields.size() == heldEntry::kTimes);
  heldEntry e;
  e.id = o.id;
  for (size_t i = 0; i < kTimeFields.size(); ++i) {
    const provider::ObservedTime& t = o.*kTimeFields[i];
    // An unset time leaves its bit clear, which keeps it distinct from a time of zero ticks. With
    // only started_at (index 0) and headers_at (index 4) set, times_set is 1 + 16 = 17.
    if (!t.time) continue;
    e.times[i] = t.time->time_since_epoch().count();
    e.times_set |= static_cast<uint8_t>(1u << i);
  }
  e.phase = phaseNumber(o.phase);
  e.last_phase = phaseNumber(o.last_phase);
  e.connection_reused = o.connection_reused;
  e.status = o.status;
  e.body_bytes = o.body_bytes;
  e.request_bytes = o.request_bytes;

  // The texts: the entry's own when they did not change, else those of
  // another entry that has the same, else new ones.
  if (previous != nullptr && requestTexts::match(previous->texts.get(), o, e.phase, e.last_phase)) {
    e.texts = previous->texts;
  } else if (!requestTexts::match(nullptr, o, e.phase, e.last_phase)) {
    // The search runs from the newest entry back and stops at the first match. An observation
    // whose texts are all empty never gets here and keeps a null pointer.
    for (auto it = requests_.rbegin(); it != requests_.rend() && !e.texts; ++it) {
      if (it->texts && requestTexts::match(it->texts.get(), o, e.phase, e.last_phase)) e.texts = it->texts;
    }
    if (!e.texts) {
      e.texts = std::make_shared<const requestTexts>(
          requestTexts{o.method, o.host, o.request_path, o.network, o.dial_address, o.remote_address, o.http_protocol,
                       o.transport_code, e.phase == kOtherPhase ? o.phase : std::string(),
                       e.last_phase == kOtherPhase ? o.last_phase : std::string()});
    }
  }

  // The turn id: the one the turn list or another entry holds.
  if (!turn_id.empty()) {
    // An empty turn id skips this whole block and stays null, which textOf reads back as "".
    if (previous != nullptr && textOf(previous->turn_id) == turn_id) {
      e.turn_id = previous->turn_id;
    } else {
      for (auto it = turns_.rbegin(); it != turns_.rend() && !e.turn_id; ++it) {
        if (*it->id == turn_id) e.turn_id = it->id;
      }
      // Needed besides the turn list because the two are bounded separately: a turn may have left
      // turns_, or never been begun, while its entries remain.
      for (auto it = requests_.rbegin(); it != requests_.rend() && !e.turn_id; ++it) {
        if (textOf(it->turn_id) == turn_id) e.turn_id = it->turn_id;
      }
      if (!e.turn_id) e.turn_id = std::make_shared<const std::string>(turn_id);
    }
  }
  return e;
}

// Reverses holdLocked. Strings are copied out of the shared texts, so the result does not depend
// on the entry after the lock is released.
provider::RequestObservation providerDiagnosticBuffer::observationOf(const heldEntry& e) {
  provider::RequestObservation o;
  o.id = e.id;
  for (size_t i = 0; i < kTimeFields.size(); ++i) {
    if ((e.times_set & (1u << i)) == 0) continue;
    (o.*kTimeFields[i]).time = WallTime(WallTime::duration(e.times[i]));
  }
  const requestTexts* t = e.texts.get();
  // An unlisted phase is never empty, since "" has number 0, so holdLocked has stored texts for
  // it; the null check only guards the access.
  o.phase = e.phase == kOtherPhase ? (t != nullptr ? t->phase : std::string()) : std::string(kPhaseNames[e.phase]);
  o.last_phase = e.last_phase == kOtherPhase ? (t != nullptr ? t->last_phase : std::string())
                                             : std::string(kPhaseNames[e.last_phase]);
  o.connection_reused = e.connection_reused;
  o.status = e.status;
  o.body_bytes = e.body_bytes;
  o.request_bytes = e.request_bytes;
  if (t != nullptr) {
    o.method = t->method;
    o.host = t->host;
    o.request_path = t->request_path;
    o.network = t->network;
    o.dial_address = t->dial_address;
    o.remote_address = t->remote_address;
    o.http_protocol = t->http_protocol;
    o.transport_code = t->transport_code;
  }
  return o;
}

providerDiagnostic providerDiagnosticBuffer::diagnosticOf(const heldEntry& e) {
  return providerDiagnostic{observationOf(e), std::string(textOf(e.turn_id))};
}

void providerDiagnosticBuffer::beginTurn(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  for (const turnEntry& t : turns_) {
    // Beginning a tracked turn again changes nothing: it keeps its place in the queue and its
    // count of dropped entries.
    if (*t.id == turn_id) return;
  }
  // The turn's count of dropped entries goes with it, while its requests stay in the buffer. A
  // later turnSnapshot for it then has no count and reports truncated.
  if (turns_.size() >= kProviderDiagnosticTurnLimit) turns_.pop_front();
  // The turn's entries share this id.
  std::shared_ptr<const std::string> id;
  // Reuses the string of entries recorded before the turn was begun, so they and the turn share
  // one copy.
  for (auto it = requests_.rbegin(); it != requests_.rend() && !id; ++it) {
    if (it->turn_id && *it->turn_id == turn_id) id = it->turn_id;
  }
  if (!id) id = std::make_shared<const std::string>(turn_id);
  // Counting starts at zero here; entries of this turn pushed out while it was untracked are not
  // added.
  turns_.push_back(turnEntry{std::move(id), 0});
}

void providerDiagnosticBuffer::record(const std::string& turn_id, const provider::RequestObservation& observation) {
  std::lock_guard lock(mu_);
  for (heldEntry& d : requests_) {
    if (d.id == observation.id) {
      // holdLocked returns a separate value, so reading the old entry through &d is finished
      // before the assignment overwrites it. The entry keeps its position but takes the turn id
      // passed in now.
      d = holdLocked(turn_id, observation, &d);
      return;
    }
  }
  // Only the first phase may create an entry. Otherwise a late phase of a request already pushed
  // out would bring it back and push out another.
  if (observation.phase != provider::kPhaseRequestStarted) return;
  if (requests_.size() >= kProviderDiagnosticRequestLimit) {
    // This views a string the front entry may be the last to own, so the turn must be looked up
    // before pop_front.
    const std::string_view oldest_turn = textOf(requests_.front().turn_id);
    for (turnEntry& t : turns_) {
      if (*t.id == oldest_turn) {
        ++t.dropped;
        break;
      }
    }
    requests_.pop_front();
    // Counts every eviction, while the turn's own count rises only if the turn is still tracked. A
    // 129th request leaves 128 entries, this total one higher and, if tracked, the oldest entry's
    // turn one higher too.
    ++dropped_;
  }
  requests_.push_back(holdLocked(turn_id, observation, nullptr));
}

// Scans the whole buffer, as entries of concurrent turns may be interleaved. Replacement happens
// in place, so the result follows the order in which requests started, not their latest update.
providerTurnDiagnostics providerDiagnosticBuffer::turnSnapshot(const std::string& turn_id) const {
  std::lock_guard lock(mu_);
  providerTurnDiagnostics out;
  if (!turn_id.empty()) {
    for (const heldEntry& d : requests_) {
      if (textOf(d.turn_id) == turn_id) out.requests.push_back(diagnosticOf(d));
    }
    for (const turnEntry& t : turns_) {
      if (*t.id == turn_id) {
        out.dropped = t.dropped;
        out.truncated = t.dropped > 0;
        return out;
      }
    }
  }
  // Reached for an empty or untracked turn id. Losses are unknown then, so dropped stays unset and
  // truncated is true, even if some entries were found above.
  out.truncated = true;
  return out;
}

// Takes entries and total under one lock, so they agree with each other; entries without a turn id
// are included.
providerDiagnosticExport providerDiagnosticBuffer::snapshot() const {
  std::lock_guard lock(mu_);
  providerDiagnosticExport out{{}, dropped_, std::string(kProviderDiagnosticScope)};
  out.requests.reserve(requests_.size());
  for (const heldEntry& d : requests_) out.requests.push_back(diagnosticOf(d));
  return out;
}

Result<std::optional<session::Event>> providerDiagnosticEventFor(const providerDiagnosticBuffer& buffer,
                                                                 const event::Event& terminal) {
  // A status set on the event wins; it is derived from the event only when that field is empty.
  const std::string status = !terminal.status.empty() ? terminal.status : terminalTurnStatus(terminal);
  if (status != "failed" && status != "interrupted" && status != "recovery_required") {
    return std::optional<session::Event>();
  }
  std::optional<provider::FailureDiagnostic> failure;
  // A diagnostic already attached to the event takes precedence over one worked out from its
  // error.
  if (terminal.diagnostic) {
    failure = *terminal.diagnostic;
  } else {
    failure = provider::DiagnoseFailure(terminal.err);
  }
  // The snapshot is a copy and the buffer's lock is released on return, so encoding and scrubbing
  // below do not hold up threads that record requests.
  providerTurnDiagnostics snap = buffer.turnSnapshot(terminal.turn_id);
  // An unset count is treated like zero here. An untracked turn with no entries and no failure
  // therefore gives no event, although its snapshot says truncated.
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
  // The key is left out when the turn is no longer tracked, so a reader can tell an unknown count
  // from a count of 0.
  if (snap.dropped) w.Key("dropped").Uint(*snap.dropped);
  w.Key("truncated").Bool(snap.truncated);
  w.EndObject();
  if (Error err = w.error()) return err.Wrap("encode provider diagnostics");
  std::string payload = w.Take();
  // Scrubbing works on the finished JSON, so it covers the failure and the request entries alike.
  // If it fails, the error is returned and no event carries the unscrubbed payload.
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

// Only reads the buffer, so the turn's entries stay available to later snapshots and to the
// export.
Result<std::optional<session::Event>> Controller::providerDiagnosticEvent(const event::Event& terminal) const {
  return providerDiagnosticEventFor(provider_diagnostics_, terminal);
}

}  // namespace tw::control
