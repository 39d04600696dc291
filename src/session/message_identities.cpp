#include "session/message_identities.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "provider/outbound_mask.h"
#include "secrets/structured.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/projection.h"

namespace tw::session {

namespace {

struct lenientMessage {
  std::string id;
};
TW_JSON_FIELDS(lenientMessage, TW_JSON_FIELD(id, "id"));
struct lenientMessagePayload {
  std::optional<lenientMessage> message;
};
TW_JSON_FIELDS(lenientMessagePayload, TW_JSON_FIELD(message, "message"));

}  // namespace

std::string lenientMessageID(std::string_view payload) {
  // A large message is decoded once for the whole commit; its identity is
  // taken from that decoding when it succeeds.
  if (payload.size() >= kInlinePayloadLimit) {
    if (auto m = decodeMessagePayload(payload); m.ok() && *m) return (*m)->id;
  }
  lenientMessagePayload p;
  if (json::UnmarshalInto(payload, p) || !p.message) return "";
  return p.message->id;
}

Result<std::vector<std::string>> retractedMessageIDs(const Event& e) {
  messageRetractPayload payload;
  if (Error err = strictPayload(e.payload.str(), payload); err) return damagedPayload(err, e);
  if (payload.message_ids.empty()) return damagedPayload(Error::New("empty messageIds"), e);
  std::set<std::string_view> seen;
  for (const std::string& id : payload.message_ids) {
    if (TrimSpace(id).empty() || TrimSpace(id).size() != id.size() || !seen.insert(id).second) {
      return damagedPayload(Error::New("invalid or duplicate message id"), e);
    }
  }
  return std::move(payload.message_ids);
}

Result<MessagePtrs> decodeReplacementMessages(const Event& e) {
  historyReplacePayload payload;
  if (Error err = strictPayload(e.payload.str(), payload); err) return damagedPayload(err, e);
  if (!payload.messages) return damagedPayload(Error(), e);
  MessagePtrs out;
  out.reserve(payload.messages->size());
  for (provider::Message& m : *payload.messages) out.push_back(std::make_shared<const provider::Message>(std::move(m)));
  return out;
}

Result<MessagePtrs> replacementEventMessages(const Event& e) {
  TW_ASSIGN_OR_RETURN(MessagePtrs list, decodeReplacementMessages(e));
  std::set<std::string_view> seen;
  for (const MessagePtr& m : list) {
    if (m->id.empty()) continue;
    if (!seen.insert(m->id).second) {
      return damagedPayload(
          Error::WithCauses(ErrDuplicateStableMessage.Message() + ": " + m->id, {ErrDuplicateStableMessage}), e);
    }
  }
  return list;
}

Error checkReplacementIdentities(const Event& e) {
  if (e.kind != "history/replace") return Error();
  Result<MessagePtrs> list = decodeReplacementMessages(e);
  if (!list.ok()) return Error();
  std::set<std::string_view> seen;
  for (const MessagePtr& m : *list) {
    if (m->id.empty()) continue;
    if (!seen.insert(m->id).second) {
      return Error::WithCauses(ErrDuplicateStableMessage.Message() + ": " + e.kind + " message " + json::Quote(m->id),
                               {ErrDuplicateStableMessage});
    }
  }
  return Error();
}

Error duplicateMessageError(std::string_view id) {
  return Error::WithCauses(ErrDuplicateStableMessage.Message() + ": message/complete " + json::Quote(id),
                           {ErrDuplicateStableMessage});
}

messageIdentities::messageIdentities(const std::vector<std::string>& ids)
    : present_(true), ids_(ids.begin(), ids.end()), order_(list()) {}

std::vector<std::string> messageIdentities::list() const {
  return std::vector<std::string>(ids_.begin(), ids_.end());
}

std::vector<std::string> sortedIDs(const SharedList<std::string>& ids) {
  std::vector<std::string> out = ids.items();
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<messageIdEvent> readMessageIdEvents(const Commit& c, bool decoded) {
  std::vector<messageIdEvent> out;
  for (const Event& e : c.events) {
    if (e.kind == "history/replace") {
      Result<MessagePtrs> list = replacementEventMessages(e);
      if (!list.ok()) continue;
      messageIdEvent& r = out.emplace_back();
      r.kind = messageIdEvent::kReplace;
      for (const MessagePtr& m : *list) {
        if (!m->id.empty()) r.ids.push_back(m->id);
      }
    } else if (e.kind == "message/retract") {
      Result<std::vector<std::string>> ids = retractedMessageIDs(e);
      if (!ids.ok()) continue;
      out.push_back(messageIdEvent{messageIdEvent::kRetract, std::move(*ids)});
    } else if (e.kind == "message/upsert" || e.kind == "message/complete") {
      // A message that decodes strictly names the id a lenient read finds.
      Result<MessagePtr> kept = decoded ? decodeMessagePayload(e.payload.str()) : Result<MessagePtr>(MessagePtr());
      std::string id = kept.ok() && *kept ? (*kept)->id : lenientMessageID(e.payload.str());
      if (id.empty()) continue;
      messageIdEvent& r = out.emplace_back();
      r.kind = e.kind == "message/complete" ? messageIdEvent::kComplete : messageIdEvent::kUpsert;
      r.ids.push_back(std::move(id));
    }
  }
  return out;
}

messageChange messageIdentities::changeFor(const std::vector<messageIdEvent>& events) const {
  messageChange out;
  for (const messageIdEvent& e : events) {
    switch (e.kind) {
      case messageIdEvent::kReplace:
        out.changes.clear();
        for (const std::string& id : e.ids) out.changes[id] = true;
        out.replaced = true;
        break;
      case messageIdEvent::kRetract:
        for (const std::string& id : e.ids) out.changes[id] = false;
        break;
      case messageIdEvent::kUpsert:
      case messageIdEvent::kComplete: {
        const std::string& id = e.ids.front();
        bool duplicate = false;
        if (e.kind == messageIdEvent::kComplete) {
          auto it = out.changes.find(id);
          if (it != out.changes.end()) {
            duplicate = it->second;
          } else {
            duplicate = !out.replaced && contains(id);
          }
        }
        if (duplicate) {
          if (out.duplicate.empty()) out.duplicate = id;
          break;
        }
        out.changes[id] = true;
        break;
      }
    }
  }
  return out;
}

void messageIdentities::apply(const messageChange& change) {
  if (change.replaced || !present_) {
    ids_.clear();
    order_.clear();
  }
  present_ = true;
  bool removed = false;
  for (const auto& [id, live] : change.changes) {
    if (live) {
      if (ids_.insert(id).second) order_.push_back(id);
    } else {
      removed |= ids_.erase(id) > 0;
    }
  }
  // Removals are rare (a retraction): the list is made again.
  if (removed) order_ = SharedList<std::string>(list());
}

bool messageIdentities::admitEvent(std::set<uint64_t>& skipped, const Event& e) {
  if (e.kind == "message/complete") {
    std::string id = lenientMessageID(e.payload.str());
    if (!id.empty() && contains(id)) {
      skipped.insert(e.sequence);
      return false;
    }
  }
  Commit single;
  single.events.push_back(e);
  admit(single);
  return true;
}

std::string markSecretReplayPayload(std::string_view payload) {
  Result<json::Value> v = json::Value::Parse(payload);
  if (!v.ok() || !v->IsObject()) return std::string(payload);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  const std::string_view doc = payload;
  for (size_t i = 0; i < v->size(); ++i) {
    if (!json::internal::FoldEqual(v->KeyAt(i), "message")) continue;
    const json::Value member = v->ValueAt(i);
    if (!member.IsObject()) continue;
    const std::string_view raw = member.Raw();
    // Raw() views the parser's copy of the text: the member's place in the
    // input is its distance from the root value plus the white space
    // before the root.
    const size_t at = doc.find_first_not_of(" \t\r\n") + static_cast<size_t>(raw.data() - v->Raw().data());
    const size_t close = at + raw.size() - 1;
    out.append(doc.substr(copied, close - copied));
    const std::string_view inner = doc.substr(at + 1, raw.size() - 2);
    if (!TrimSpace(inner).empty()) out.push_back(',');
    out.append("\"secret_replay_invalidated\":true}");
    copied = close + 1;
    changed = true;
  }
  if (!changed) return std::string(payload);
  out.append(doc.substr(copied));
  return out;
}

namespace {

std::string maskSessionEventWith(const secrets::Mask& mask, const Event& e) {
  const std::string& payload = e.payload.str();
  // Most payloads hold no secret: nothing is decoded for them, and neither
  // is the message a payload carries.
  if (!secrets::MayChangeJSON(mask, payload)) return payload;
  std::string masked = secrets::JSONStrings(mask, payload);
  if (e.kind != "message/complete" && e.kind != "message/upsert") return masked;
  json::Value v;
  if (Result<json::Value> parsed = json::Value::Parse(payload); parsed.ok()) {
    v = *parsed;
  } else {
    return masked;
  }
  std::optional<json::Value> mv = v.IsObject() ? v.Find("message") : std::nullopt;
  if (!mv || !mv->IsObject()) return masked;
  provider::Message m;
  if (json::UnmarshalValue(*mv, m)) return masked;
  if (m.secret_replay_invalidated) return masked;
  provider::MessageList list = provider::MaskMessagesWith(mask, provider::MessageList({m}), {});
  if (!list.empty() && list[0].secret_replay_invalidated) return markSecretReplayPayload(masked);
  return masked;
}

}  // namespace

std::string maskSessionEvent(const Event& e) {
  return maskSessionEventWith(secrets::Masker(), e);
}

void maskSessionEventPayload(const secrets::Mask& mask, Event& e) {
  if (!secrets::MayChangeJSON(mask, e.payload.str())) return;
  e.payload = json::RawMessage(maskSessionEventWith(mask, e));
}

TW_JSON_DEFINE(messageRetractPayload);
TW_JSON_DEFINE(historyReplacePayload);

}  // namespace tw::session
