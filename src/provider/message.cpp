#include "provider/message.h"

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

Result<std::string> Message::MarshalJSON() const {
  TW_ASSIGN_OR_RETURN(Message view, WritableView(*this));
  json::Writer w;
  json::internal::EncodeRecord(w, view);
  std::string text = w.Take();
  if (w.error()) return w.error();
  return text;
}

tw::Error Message::UnmarshalJSON(std::string_view data) {
  TW_ASSIGN_OR_RETURN(json::Value value, json::Value::Parse(data));
  return ReadJson(value, *this);
}

void WriteJson(json::Writer& w, const Message& m) {
  Result<Message> view = WritableView(m);
  if (!view.ok()) {
    // Not JSON: the writer writes null and reports the failure.
    w.Raw("invalid message");
    return;
  }
  json::internal::EncodeRecord(w, *view);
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
