// The request phase of a stream: checks, masking, the body and its sending.

#include "base/json_pieces.h"
#include "base/strings.h"
#include "provider/anthropic/client.h"
#include "provider/anthropic/messages.h"
#include "provider/anthropic/stream.h"
#include "provider/image.h"
#include "provider/opencode_go.h"
#include "provider/outbound_mask.h"
#include "provider/request_context.h"
#include "provider/schema.h"
#include "provider/send.h"

namespace tw::provider::anthropic {
namespace {

// Stands in for the parameters of a tool that declares none, so that its input schema is still a
// JSON object.
constexpr std::string_view kEmptyObjectSchema = R"({"type":"object","properties":{}})";

// A user or tool message refers to an image by file identifier.
bool visionRequestUsesFileID(const Request& masked) {
  // Other roles are skipped because the assembler sends images for user and tool messages only.
  for (const Message& m : masked.messages) {
    if (m.role != kRoleUser && m.role != kRoleTool) continue;
    for (const std::string& ref : m.images) {
      if (ClassifyImage(ref) == ImageKind::kFileID) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<AnthTool> Client::EncodeTools(const Request& masked) const {
  std::vector<AnthTool> tools;
  // The hosted search is offered only when the client does not run a search itself, which avoids
  // two competing search tools.
  if (search_.native_enabled && !search_.client_enabled) {
    AnthTool search;
    search.type = "web_search_20250305";
    search.name = "web_search";
    tools.push_back(std::move(search));
  }
  const bool first_party = !deepseek_ && IsFirstPartyAnthropic(base_url_);
  for (const ToolSchema& schema : masked.tools) {
    AnthTool tool;
    tool.name = schema.name;
    tool.description = schema.description;
    std::string parameters = schema.parameters.empty() ? std::string(kEmptyObjectSchema) : schema.parameters.str();
    if (mimo_) parameters = NormalizeLegacyTupleItemsForDraft202012(parameters);
    tool.input_schema = json::RawMessage(std::move(parameters));
    // Other endpoints get neither field, whatever the tool schema asks for.
    if (first_party) {
      tool.strict = schema.strict;
      tool.defer_loading = schema.deferred;
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

AnthRequest Client::BuildRequest(const Request& masked) const {
  BuiltMessages built = buildMessages(*this, masked.messages);
  std::vector<AnthTool> tools = EncodeTools(masked);
  // Has to run before the lists are moved into the body. It also needs the finished tool list,
  // since the last tool takes the mark when there is no system block.
  if (!deepseek_) markPromptCacheBreakpoints(built.system, tools, built.messages);

  AnthRequest body;
  body.model = model_;
  // The first positive value wins: a request with 0 and a default of 8000 sends 8000, and 16384 is
  // used when both are unset.
  body.max_tokens = masked.max_tokens > 0 ? masked.max_tokens : default_max_tokens_ > 0 ? default_max_tokens_ : 16384;
  body.system = std::move(built.system);
  body.messages = std::move(built.messages);
  body.tools = std::move(tools);
  body.stream = true;

  const std::string& effort = masked.effort_override.empty() ? effort_ : masked.effort_override;
  if (deepseek_) {
    body.temperature = masked.temperature;
    // An override decides for this request, except that it cannot turn on thinking the connection
    // has disabled. With effort_ "disabled" and override "high" the type is "enabled"; with
    // thinking_ "disabled" it stays "disabled" and no effort is sent.
    std::string type = thinking_ == "disabled" ? "disabled" : "enabled";
    if (effort_ == "disabled") type = "disabled";
    if (!masked.effort_override.empty()) {
      if (masked.effort_override == "disabled") {
        type = "disabled";
      } else if (thinking_ != "disabled") {
        type = "enabled";
      }
    }
    body.thinking = ThinkingConfig{type, ""};
    if (type != "disabled" && !effort.empty()) body.output_config = OutputConfig{effort};
    return body;
  }
  std::string mode = thinking_;
  // An effort alone implies adaptive thinking. With neither a mode nor an effort, the thinking
  // field is left out.
  if (mode.empty() && !effort.empty()) mode = "adaptive";
  if (mode == "enabled" || mode == "disabled") {
    // In these modes the effort can itself be the switch: thinking_ "enabled" with override
    // "disabled" sends "disabled", while an effort that is neither word leaves thinking_ in force.
    body.thinking = ThinkingConfig{effort == "enabled" || effort == "disabled" ? effort : thinking_, ""};
  } else if (mode == "adaptive") {
    body.thinking = ThinkingConfig{"adaptive", "summarized"};
    if (!effort.empty()) body.output_config = OutputConfig{effort};
  }
  return body;
}

Result<ChunkStream> Client::Stream(const Context& caller_ctx, const Request& request) {
  // Checked here on the caller's request and again below on the masked copy, which is the one that
  // is sent.
  TW_TRY(CheckSecretSignedReplay(request));
  MaskOptions mask_options;
  // A signature holds only for the text it was issued with, so reasoning that will be replayed
  // must not be altered by masking.
  mask_options.keep_signed_reasoning = ReplaysReceivedThinking();
  const Request masked = MaskOutbound(mask_options, request);
  TW_TRY(CheckSecretSignedReplay(masked));
  TW_TRY(reasoning_.Validate(model_, masked.effort_override));
  const Context ctx = WithRequestAttemptCounter(caller_ctx);

  // The built request owns the texts of the body, which quotes its long ones
  // only as they go out, so the conversation is not held a third time, as
  // escaped text.
  auto built = std::make_shared<const AnthRequest>(BuildRequest(masked));
  Result<json::PiecedText> encoded = EncodeRequestPieces(*built);
  if (!encoded.ok()) return Errorf("%s: marshal request: %w", name_, encoded.error());
  // One encoded body, shared by every attempt and the transfer that sends it.
  const RequestBody body = MakeRequestBody(std::move(*encoded), std::move(built));
  const bool file_images = visionRequestUsesFileID(masked);

  // Makes a new request for each attempt around the one shared body. It captures that body by
  // reference, so the builder must not outlive this call.
  RequestBuilder build = [this, &body, file_images](const Context& attempt_ctx) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = request_url_;
    body.SetOn(req);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "text/event-stream");
    if (auth_header_) {
      req.header.Set("Authorization", "Bearer " + api_key_);
    } else {
      req.header.Set("x-api-key", api_key_);
    }
    req.header.Set("anthropic-version", kAPIVersion);
    // Needed only when an image is referred to by file identifier; inline data and URLs do without
    // it.
    if (file_images) req.header.Set("anthropic-beta", "files-api-2025-04-14");
    // Configured headers are set after the built-in ones, so an entry with the same name takes
    // precedence over them.
    if (auto headers = cleanCustomHeaders(headers_ ? &*headers_ : nullptr)) {
      for (const auto& [key, value] : *headers) req.header.Set(canonicalHeaderKey(key), value);
    }
    ApplyOpenCodeGoHeaders(attempt_ctx, req, identity_headers_);
    return req;
  };

  // The body is read under a context of its own, so that the idle watchdog
  // and the end of the consumer's stream can abort a blocked read.
  auto [body_ctx, cancel_body] = WithCancel(ctx);
  SendIdentity identity{name_, identity_.display_name, identity_.protocol, key_env_, key_source_, !api_key_.empty()};
  Result<ModelResponse> response = SendWithRetry(body_ctx, http_, build, identity);
  // No reader will start after a failure, so the body context is cancelled here. The tool names
  // are those of the masked request, in the order sent, leaving out the hosted search that
  // EncodeTools may put ahead of them.
  if (!response.ok()) {
    cancel_body();
    std::vector<std::string> tool_names;
    for (const ToolSchema& t : masked.tools) tool_names.push_back(t.name);
    return AnnotateToolSchemaError(response.error(), tool_names);
  }
  // The reading task sends its own terminal chunk.
  return StreamResponse(ctx, 0, std::move(*response),
                        [cancel_body, name = name_, native = native_anthropic_, idle = idle_timeout_, clock = clock_](
                            const Context& stream_ctx, ModelResponse& body, ChunkWriter& out) {
                          // The reader works on captured copies instead of the client's members,
                          // so it does not depend on this object while the stream is being
                          // consumed.
                          ReadStream(stream_ctx, body, cancel_body, out, name, native, idle, *clock);
                          // Releases the body context once reading has ended, whether the stream
                          // finished or broke off.
                          cancel_body();
                          return Error();
                        });
}

}  // namespace tw::provider::anthropic
