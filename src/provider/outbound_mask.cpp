#include "provider/outbound_mask.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/shared_text.h"
#include "provider/image.h"
#include "secrets/structured.h"

namespace tw::provider {

const tw::Error kErrSecretReplayInvalidated = tw::Error::Sentinel(
    "secret masking changed signed replay content; start a new conversation instead of replaying its invalid proof");

namespace {

// Masks text in place; true when it changed.
bool MaskText(const secrets::Mask& mask, std::string& text) {
  if (text.empty() || !mask.MayContain(text)) return false;
  return mask.Apply(text);
}

// A shared text gets a buffer of its own only when masking changes it (a
// spilled one is read in place, not copied onto the heap for good).
bool MaskText(const secrets::Mask& mask, SharedText& text) {
  if (text.empty()) return false;
  const bool may = mask.MayContain(text.view());
  DropSpilledPagesOf(text);
  if (!may) return false;
  std::string masked(text.view());
  if (!mask.Apply(masked)) return false;
  text = std::move(masked);
  return true;
}

// Masks a JSON document in place, keeping every byte but the changed
// scalars; text that is not JSON is masked as text. True when it changed.
template <class Text>
bool MaskJSON(const secrets::Mask& mask, Text& doc) {
  if (doc.empty()) return false;
  // A string literal can hide a secret behind escapes that no spelling of it
  // has (\u0041, \/): such documents are always decoded.
  bool escaped = doc.find("\\u") != std::string::npos || doc.find("\\/") != std::string::npos;
  if (!escaped && !mask.MayContain(doc)) return false;
  std::string masked = secrets::JSON(mask, doc);
  if (masked == doc) return false;
  doc = std::move(masked);
  return true;
}

bool MaskRaw(const secrets::Mask& mask, json::RawMessage& raw) {
  std::string doc = raw.str();
  if (!MaskJSON(mask, doc)) return false;
  raw = json::RawMessage(std::move(doc));
  return true;
}

// An image locator: a base64 data URL stays as it is (its payload is image
// bytes, not text).
bool MaskLocator(const secrets::Mask& mask, std::string& locator) {
  if (ParseImageDataURL(locator).ok) return false;
  return MaskText(mask, locator);
}

std::string ItemType(const json::RawMessage& item) {
  Result<json::Value> v = json::Value::Parse(item.str());
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> type = v->Find("type");
  return type && type->IsString() ? std::string(type->AsString()) : std::string();
}

bool Kept(const MaskOptions& options, const std::string& type) {
  return std::find(options.kept_item_types.begin(), options.kept_item_types.end(), type) !=
         options.kept_item_types.end();
}

// Masks m in place; true when anything changed.
bool MaskMessage(const secrets::Mask& mask, const MaskOptions& options, Message& m) {
  bool changed = false;
  bool invalidated = false;
  changed |= MaskText(mask, m.content);
  changed |= MaskText(mask, m.raw_content);
  changed |= MaskText(mask, m.original);

  for (std::string& locator : m.images) changed |= MaskLocator(mask, locator);
  if (!m.image_inputs.empty()) {
    std::vector<attachment::ImageInput> inputs = CloneImageInputs(m.image_inputs);
    bool inputs_changed = false;
    for (attachment::ImageInput& in : inputs) {
      inputs_changed |= MaskLocator(mask, in.url);
      inputs_changed |= MaskText(mask, in.files_id);
      if (in.attachment) inputs_changed |= MaskText(mask, in.attachment->display_name);
    }
    if (inputs_changed) {
      m.image_inputs = std::move(inputs);
      changed = true;
    }
  }

  const bool signed_reasoning = !m.reasoning_signature.empty();
  if (!(options.keep_signed_reasoning && signed_reasoning)) {
    bool r = MaskText(mask, m.reasoning_content);
    r |= MaskText(mask, m.reasoning_signature);
    changed |= r;
    invalidated |= signed_reasoning && r;
  }

  for (ThinkingBlock& b : m.thinking_blocks) {
    const bool block_signed = !b.signature.empty() || (b.type == "redacted_thinking" && !b.data.empty());
    if (block_signed && options.keep_signed_reasoning) continue;
    bool t = MaskText(mask, b.thinking);
    t |= MaskText(mask, b.data);
    t |= MaskText(mask, b.signature);
    changed |= t;
    invalidated |= block_signed && t;
  }

  for (ToolCall& c : m.tool_calls) {
    const bool call_signed = !c.thought_signature.empty();
    if (call_signed && options.keep_signed_tool_calls) continue;
    bool t = MaskJSON(mask, c.arguments);
    t |= MaskText(mask, c.thought_signature);
    changed |= t;
    invalidated |= call_signed && t;
  }

  for (json::RawMessage& item : m.responses_items) {
    std::string type = ItemType(item);
    if (Kept(options, type)) continue;
    bool t = MaskRaw(mask, item);
    changed |= t;
    invalidated |= type == "reasoning" && t;
  }

  if (!m.server_search.empty()) {
    std::vector<ServerSearchCall> projected = secrets::ProjectWith(mask, m.server_search);
    if (projected != m.server_search) {
      m.server_search = std::move(projected);
      changed = true;
    }
  }

  if (invalidated) m.secret_replay_invalidated = true;
  return changed;
}

// Takes a view: a spilled text is read in place, and its pages go again.
bool TextMayChange(const secrets::Mask& mask, std::string_view text) {
  if (text.empty()) return false;
  const bool may = mask.MayContain(text);
  DropSpilledPagesOf(text);
  return may;
}

bool JSONMayChange(const secrets::Mask& mask, const std::string& doc) {
  return !doc.empty() &&
         (doc.find("\\u") != std::string::npos || doc.find("\\/") != std::string::npos || mask.MayContain(doc));
}

// A cheap test that lets unchanged messages through without a copy: false
// only when MaskMessage would change nothing.
bool MayNeedMasking(const secrets::Mask& mask, const Message& m) {
  if (TextMayChange(mask, m.content) || TextMayChange(mask, m.raw_content) || TextMayChange(mask, m.original) ||
      TextMayChange(mask, m.reasoning_content) || TextMayChange(mask, m.reasoning_signature)) {
    return true;
  }
  if (!m.server_search.empty()) return true;
  for (const std::string& locator : m.images) {
    if (TextMayChange(mask, locator)) return true;
  }
  for (const attachment::ImageInput& in : m.image_inputs) {
    if (TextMayChange(mask, in.url) || TextMayChange(mask, in.files_id) ||
        (in.attachment && TextMayChange(mask, in.attachment->display_name))) {
      return true;
    }
  }
  for (const ThinkingBlock& b : m.thinking_blocks) {
    if (TextMayChange(mask, b.thinking) || TextMayChange(mask, b.data) || TextMayChange(mask, b.signature)) {
      return true;
    }
  }
  for (const ToolCall& c : m.tool_calls) {
    if (JSONMayChange(mask, c.arguments) || TextMayChange(mask, c.thought_signature)) return true;
  }
  for (const json::RawMessage& item : m.responses_items) {
    if (JSONMayChange(mask, item.str())) return true;
  }
  return false;
}

// The large records a mask was found to leave unchanged, by that mask. One
// record travels several ways out (the event of a tool's result, the stored
// session, each later model request) and would be scanned on each: a record
// found here is not scanned again while the same mask is in force. An entry
// holds its record weakly, so it can never stand for another record at the
// same address, and the mask itself, so that its identity stays unique.
class cleanRecords {
 public:
  // Records smaller than this are scanned again: they cost little, and they
  // must not push the large ones out.
  static constexpr size_t kMinBytes = 4096;

  static bool Large(const Message& m) {
    return m.content.size() + m.raw_content.size() + m.original.size() >= kMinBytes;
  }

  bool Has(const secrets::Mask& mask, const MessageRef& ref) {
    std::lock_guard l(mu_);
    for (const entry& e : entries_) {
      if (e.ptr == ref.get() && &e.mask.Values() == &mask.Values() && e.record.lock() == ref) return true;
    }
    return false;
  }

  void Add(const secrets::Mask& mask, const MessageRef& ref) {
    entry old;  // released after the lock
    std::lock_guard l(mu_);
    entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    old = std::move(slot);
    slot = entry{mask, ref, ref.get()};
  }

 private:
  struct entry {
    secrets::Mask mask;
    std::weak_ptr<const Message> record;
    const Message* ptr = nullptr;
  };
  std::mutex mu_;
  std::array<entry, 16> entries_;  // guarded by mu_
  size_t next_ = 0;                // guarded by mu_
};

cleanRecords& theCleanRecords() {
  static auto* records = new cleanRecords();  // never destroyed: requests may be masked during exit
  return *records;
}

// The masked form of messages whose first `start` records are masked as
// the first `start` of prefix_out (null: the messages themselves).
MessageList maskFrom(const secrets::Mask& mask, const MessageList& messages, const MaskOptions& options, size_t start,
                     const MessageList* prefix_out) {
  // Only the messages the mask changes are new; the rest stay shared.
  std::optional<MessageListBuilder> out;
  if (prefix_out) {
    out.emplace();
    out->Reserve(messages.size());
    out->KeepRange(*prefix_out, 0, start);
  }
  cleanRecords& clean = theCleanRecords();
  for (size_t i = start; i < messages.size(); ++i) {
    const MessageRef& ref = messages.ref(i);
    // Only a record with no spelling in any of its parts is noted: the
    // options then make no difference.
    const bool large = cleanRecords::Large(*ref);
    if (large && clean.Has(mask, ref)) {
      if (out) out->Keep(ref);
      continue;
    }
    if (!MayNeedMasking(mask, *ref)) {
      if (large) clean.Add(mask, ref);
      if (out) out->Keep(ref);
      continue;
    }
    Message copy = *ref;
    if (!MaskMessage(mask, options, copy)) {
      if (out) out->Keep(ref);
      continue;
    }
    if (!out) {
      out.emplace();
      out->Reserve(messages.size());
      out->KeepRange(messages, 0, i);
    }
    out->Add(std::move(copy));
  }
  if (!out) return messages;
  return out->Build();
}

}  // namespace

MessageList MaskMessagesWith(const secrets::Mask& mask, const MessageList& messages, const MaskOptions& options) {
  if (!mask) return messages;
  return maskFrom(mask, messages, options, 0, nullptr);
}

MessageList MaskMessages(const MessageList& messages, const MaskOptions& options) {
  return MaskMessagesWith(secrets::Masker(), messages, options);
}

namespace {

// The masked message lists of the last few requests. A conversation grows
// only at its end between two requests, so a request whose messages begin
// with the very records of an earlier one, under the same mask and options,
// takes that one's masked messages and masks only those after them; a
// compaction or rewind makes a list that matches none and is masked whole
// once. An entry holds its mask (so the identity it is compared by stays
// unique) and both lists (shared with their conversation).
class requestMaskMemo {
 public:
  MessageList Mask(const secrets::Mask& mask, const MessageList& messages, const MaskOptions& options) {
    // What it starts from is copied, and the masking runs without the lock.
    MessageList prefix_in, prefix_out;
    {
      std::lock_guard l(mu_);
      entry* best = nullptr;
      for (entry& e : entries_) {
        if (e.input.empty() || &e.mask.Values() != &mask.Values() || !sameOptions(e.options, options)) continue;
        if (e.input.size() > messages.size() || (best && best->input.size() >= e.input.size())) continue;
        if (startsWith(messages, e.input)) best = &e;
      }
      if (best) {
        best->used = ++clock_;
        if (best->input.size() == messages.size()) return best->output;
        prefix_in = best->input;
        prefix_out = best->output;
      }
    }
    MessageList out = maskAfter(mask, messages, options, prefix_in, prefix_out);
    // The lists an entry let go of are freed after the lock.
    entry old;
    std::lock_guard l(mu_);
    // The conversation's own entry (its earlier list) is replaced, else the
    // one used longest ago.
    entry* slot = nullptr;
    for (entry& e : entries_) {
      if (!prefix_in.empty() && e.input.SameAs(prefix_in)) {
        slot = &e;
        break;
      }
    }
    if (!slot) {
      slot = &entries_[0];
      for (entry& e : entries_) {
        if (e.used < slot->used) slot = &e;
      }
    }
    old = std::move(*slot);
    slot->mask = mask;
    slot->options = options;
    slot->input = messages;
    slot->output = out;
    slot->used = ++clock_;
    return out;
  }

 private:
  struct entry {
    secrets::Mask mask;
    MaskOptions options;
    MessageList input;
    MessageList output;
    uint64_t used = 0;
  };

  static bool sameOptions(const MaskOptions& a, const MaskOptions& b) {
    return a.keep_signed_reasoning == b.keep_signed_reasoning && a.keep_signed_tool_calls == b.keep_signed_tool_calls &&
           a.kept_item_types == b.kept_item_types;
  }

  static bool startsWith(const MessageList& list, const MessageList& prefix) {
    if (list.SameAs(prefix)) return true;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (list.ref(i) != prefix.ref(i)) return false;
    }
    return true;
  }

  // The masked form of messages whose first prefix_in.size() records are
  // those of prefix_in, masked as prefix_out.
  static MessageList maskAfter(const secrets::Mask& mask, const MessageList& messages, const MaskOptions& options,
                               const MessageList& prefix_in, const MessageList& prefix_out) {
    const size_t start = prefix_in.size();
    return maskFrom(mask, messages, options, start, prefix_out.SameAs(prefix_in) ? nullptr : &prefix_out);
  }

  std::mutex mu_;
  std::array<entry, 4> entries_;  // guarded by mu_
  uint64_t clock_ = 0;            // guarded by mu_
};

requestMaskMemo& theRequestMaskMemo() {
  static auto* memo = new requestMaskMemo();  // never destroyed: requests may be masked during exit
  return *memo;
}

}  // namespace

Request MaskOutbound(const MaskOptions& options, const Request& request) {
  secrets::Mask mask = secrets::Masker();
  if (!mask) return request;
  Request out = request;
  out.messages = theRequestMaskMemo().Mask(mask, request.messages, options);
  for (ToolSchema& tool : out.tools) {
    MaskText(mask, tool.description);
    MaskRaw(mask, tool.parameters);
  }
  return out;
}

Error CheckSecretSignedReplay(const Request& request) {
  (void)secrets::Masker();  // polls the sources, so that the boundary is current
  TW_TRY(secrets::BoundaryError());
  for (const Message& m : request.messages) {
    if (m.secret_replay_invalidated) return kErrSecretReplayInvalidated;
  }
  return Error();
}

}  // namespace tw::provider
