#include "provider/message.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/crypto.h"
#include "base/text_memo.h"
#include "provider/image.h"

namespace tw::provider {
namespace {

// StorageView plus the image-input validation that every reader applies: a
// message that cannot be read back is never written.
Result<Message> WritableView(const Message& m) {
  TW_ASSIGN_OR_RETURN(Message view, m.StorageView());
  for (const attachment::ImageInput& input : view.image_inputs) TW_TRY(input.Validate());
  return view;
}

// True when StorageView would write the message as it is: no legacy
// signature to fold, no reasoning without its state, no images to convert.
// Such a message is encoded in place instead of through a copy (a large
// tool call's arguments would be copied for nothing).
bool storedAsIs(const Message& m) {
  if (!m.images.empty()) return false;
  if (!m.reasoning_signature.empty() && m.thinking_blocks.empty()) return false;
  return !(m.reasoning_state.empty() && m.CarriesReasoning());
}

// Encodes the stored form of m into w; an error leaves w untouched.
tw::Error encodeStored(json::Writer& w, const Message& m) {
  if (storedAsIs(m)) {
    for (const attachment::ImageInput& input : m.image_inputs) TW_TRY(input.Validate());
    json::internal::EncodeRecord(w, m);
    return tw::Error();
  }
  TW_ASSIGN_OR_RETURN(Message view, WritableView(m));
  json::internal::EncodeRecord(w, view);
  return tw::Error();
}

}  // namespace

bool Message::CarriesReasoning() const {
  return !reasoning_content.empty() || !thinking_blocks.empty() || !reasoning_id.empty();
}

Result<Message> Message::StorageView() const {
  Message view = *this;
  if (!view.reasoning_signature.empty() && view.thinking_blocks.empty()) {
    view.thinking_blocks.push_back(ThinkingBlock{"thinking", view.reasoning_content, view.reasoning_signature, ""});
  }
  if (view.reasoning_state.empty() && view.CarriesReasoning()) {
    bool unfinished = view.local_only || view.reasoning_status == kReasoningInProgress ||
                      view.reasoning_status == kReasoningIncomplete;
    view.reasoning_state = unfinished ? kReasoningIncomplete : kReasoningComplete;
  }
  view.reasoning_signature.clear();
  if (!view.images.empty()) {
    if (!view.image_inputs.empty()) return tw::Error::New("message cannot combine Images with ImageInputs");
    for (const std::string& ref : view.images) {
      attachment::ImageInput input;
      if (ClassifyImage(ref) == ImageKind::kFileID) {
        input.kind = attachment::kKindFiles;
        input.files_id = ref;
      } else {
        input.kind = attachment::kKindURL;
        input.url = ref;
      }
      view.image_inputs.push_back(std::move(input));
    }
  }
  view.images.clear();
  return view;
}

tw::Error Message::ValidateImageFields() const {
  if (!images.empty() && !image_inputs.empty()) {
    return tw::Error::New("message must not combine images and image_inputs");
  }
  for (const attachment::ImageInput& input : image_inputs) TW_TRY(input.Validate());
  return tw::Error();
}

namespace {
// Room for the stored form of m: its long texts, a little for their escapes
// and the rest.
size_t storedSizeHint(const Message& m) {
  size_t n = m.content.size() + m.reasoning_content.size();
  for (const ToolCall& c : m.tool_calls) n += c.arguments.size();
  return n + n / 8 + 1024;
}
}  // namespace

Result<std::string> Message::MarshalJSON() const {
  json::Writer w;
  w.Reserve(storedSizeHint(*this));
  TW_TRY(encodeStored(w, *this));
  std::string text = w.Take();
  if (w.error()) return w.error();
  return text;
}

tw::Error Message::UnmarshalJSON(std::string_view data) {
  TW_ASSIGN_OR_RETURN(json::Value value, json::Value::Parse(data));
  return ReadJson(value, *this);
}

namespace {

// A copy of every stored member of record T but the one `skip` names.
template <class T, class M>
void copyStoredExcept(const T& from, T& to, M T::* skip) {
  json::internal::EachField<T>([&](const auto&... f) {
    auto one = [&](const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<typename F::Type, M>) {
        if (field.member == skip) return;
      }
      to.*(field.member) = from.*(field.member);
    };
    (one(f), ...);
  });
}

}  // namespace

tw::Error MarshalJSONPieces(const Message& m, size_t min_arguments, const std::function<void(Message&)>& adjust,
                            const QuotedArguments& quoted,
                            const std::function<void(const std::vector<std::string_view>& pieces)>& out) {
  auto whole = [&]() -> tw::Error {
    std::string text;
    if (adjust) {
      Message copy = m;
      adjust(copy);
      TW_ASSIGN_OR_RETURN(text, copy.MarshalJSON());
    } else {
      TW_ASSIGN_OR_RETURN(text, m.MarshalJSON());
    }
    out({text});
    return tw::Error();
  };
  std::vector<size_t> large;
  for (size_t k = 0; k < m.tool_calls.size(); ++k) {
    if (m.tool_calls[k].arguments.size() >= min_arguments) large.push_back(k);
  }
  if (large.empty()) return whole();

  // The message without the large texts: every stored member (and the two
  // that StorageView reads) copied, the large arguments given as markers.
  static const std::string nonce = RandomHex(8);
  Message light;
  copyStoredExcept(m, light, &Message::tool_calls);
  light.images = m.images;
  light.reasoning_signature = m.reasoning_signature;
  light.tool_calls.resize(m.tool_calls.size());
  std::vector<std::string> markers;
  for (size_t k = 0, next = 0; k < m.tool_calls.size(); ++k) {
    if (next < large.size() && large[next] == k) {
      copyStoredExcept(m.tool_calls[k], light.tool_calls[k], &ToolCall::arguments);
      light.tool_calls[k].arguments = "\x01tw-arguments-" + nonce + "-" + std::to_string(k);
      markers.push_back(*QuotedLongText(light.tool_calls[k].arguments));
      ++next;
    } else {
      light.tool_calls[k] = m.tool_calls[k];
    }
  }
  if (adjust) adjust(light);
  TW_ASSIGN_OR_RETURN(std::string text, light.MarshalJSON());
  std::vector<std::pair<size_t, size_t>> at;  // (offset of the marker, index into large)
  for (size_t i = 0; i < markers.size(); ++i) {
    const size_t pos = text.find(markers[i]);
    if (pos == std::string::npos || text.find(markers[i], pos + 1) != std::string::npos) return whole();
    at.emplace_back(pos, i);
  }
  std::sort(at.begin(), at.end());
  std::vector<std::shared_ptr<const std::string>> kept;
  std::vector<std::string_view> pieces;
  const std::string_view all(text);
  size_t copied = 0;
  for (const auto& [pos, i] : at) {
    const std::string& args = m.tool_calls[large[i]].arguments;
    // As when written whole: a later read of these bytes shares this text.
    InternBuffer(m.tool_calls[large[i]].arguments);
    kept.push_back(quoted ? quoted(args) : nullptr);
    if (!kept.back()) kept.back() = QuotedLongSharedText(m.tool_calls[large[i]].arguments);
    pieces.push_back(all.substr(copied, pos - copied));
    pieces.push_back(*kept.back());
    copied = pos + markers[i].size();
  }
  pieces.push_back(all.substr(copied));
  out(pieces);
  return tw::Error();
}

void WriteJson(json::Writer& w, const Message& m) {
  if (encodeStored(w, m)) {
    // Not JSON: the writer writes null and reports the failure.
    w.Raw("invalid message");
  }
}

tw::Error ReadJson(const json::Value& v, Message& m) {
  Message decoded;
  TW_TRY(json::internal::DecodeRecord(v, decoded));
  if (v.IsObject()) {
    if (v.Find("images")) return tw::Error::New("legacy message images field is unsupported; use image_inputs");
    if (v.Find("reasoning_signature")) {
      return tw::Error::New("legacy message reasoning_signature is unsupported; use thinking_blocks");
    }
  }
  if (decoded.reasoning_state.empty() && decoded.CarriesReasoning()) {
    return tw::Error::New("stored reasoning_state is required");
  }
  for (const attachment::ImageInput& input : decoded.image_inputs) TW_TRY(input.Validate());
  m = std::move(decoded);
  return tw::Error();
}

void WriteJson(json::Writer& w, const LineRange& r) {
  w.BeginArray().Int(r.first).Int(r.last).EndArray();
}

tw::Error ReadJson(const json::Value& v, LineRange& r) {
  if (v.IsNull()) return tw::Error();
  if (!v.IsArray()) return json::TypeMismatch(v, "array");
  LineRange out;
  int64_t* slots[2] = {&out.first, &out.last};
  for (size_t i = 0; i < v.size() && i < 2; ++i) {
    TW_ASSIGN_OR_RETURN(*slots[i], v.At(i).AsInt64());
  }
  r = out;
  return tw::Error();
}

TW_JSON_DEFINE(ThinkingBlock);
TW_JSON_DEFINE(ActionIdentity);
TW_JSON_DEFINE(ToolCallRecord);
TW_JSON_DEFINE(ToolCall);
TW_JSON_DEFINE(ServerSearchHit);
TW_JSON_DEFINE(ServerSearchCall);
TW_JSON_DEFINE(MemoryCitation);
TW_JSON_DEFINE(DecisionReceipt);
TW_JSON_DEFINE(WriteRecoveryCheck);
TW_JSON_DEFINE(InterruptedToolSummary);
TW_JSON_DEFINE(InterruptedTurnRecovery);
TW_JSON_DEFINE(PausedRead);
TW_JSON_DEFINE(ReadPause);
TW_JSON_DEFINE(ToolExecution);
TW_JSON_DEFINE(PresentedFile);
TW_JSON_DEFINE(PresentedFilesMetadata);
TW_JSON_DEFINE(CompletedRead);
TW_JSON_DEFINE(ReadCompletion);
TW_JSON_DEFINE(MCPAppPresentation);
TW_JSON_DEFINE(VisionSummary);
TW_JSON_DEFINE(Message);

}  // namespace tw::provider
