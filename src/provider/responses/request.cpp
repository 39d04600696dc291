// The request phase of a stream: input items, the body, continuation on the
// server, sending and the two resend rules.

#include "base/strings.h"
#include "base/url.h"
#include "provider/api_errors.h"
#include "provider/normalize.h"
#include "provider/opencode_go.h"
#include "provider/outbound_mask.h"
#include "provider/projection.h"
#include "provider/request_context.h"
#include "provider/responses/client.h"
#include "provider/responses/items.h"
#include "provider/responses/stream.h"
#include "provider/schema.h"
#include "provider/server_search.h"

namespace tw::provider::responses {
namespace {

// The outside coding-model gateway whose responses route answers a
// transient failure as a 400.
constexpr std::string_view kCommandCodeHost = "api.commandcode.ai";
// The request path is compared after its trailing slashes are stripped, so this constant must not
// end in one.
constexpr std::string_view kCommandCodeResponsesPath = "/provider/v1/responses";

// The effort as sent: "auto" means none; "off" and "disabled" become "none".
std::string WireEffort(std::string_view effort) {
  // An empty result, which an empty effort also gives, makes buildRequestBody leave out the
  // reasoning member.
  if (effort == "auto") return std::string();
  if (effort == "off" || effort == "disabled") return "none";
  return std::string(effort);
}

}  // namespace

// Takes the same three settings that buildRequestBody gives messagesToInput, so a change in one of
// them can count as a change of the conversation.
std::string Client::conversationDigest(const MessageList& messages) const {
  return responses::conversationDigest(messages, vision_, search_.native_enabled, caps_.summaryRequired);
}

std::vector<std::string> Client::encodeResponsesTools(const Request& masked) const {
  std::vector<std::string> tools;
  const bool first_party = IsFirstPartyOpenAI(base_url_);
  // The tool_search entry, like strict and defer_loading below, goes out just when the base URL is
  // first-party; elsewhere these members are left out without an error.
  if (masked.tool_search && masked.tool_search->enabled && first_party) {
    tools.push_back(SortedObject().String("type", "tool_search").Text());
  }
  // When the client-side search is enabled too, it takes precedence and the server's own search is
  // not offered.
  if (search_.native_enabled && !search_.client_enabled) {
    tools.push_back(SortedObject().String("type", "web_search").Text());
  }
  for (const ToolSchema& schema : masked.tools) {
    SortedObject tool;
    tool.String("type", "function").String("name", schema.name).String("description", schema.description);
    // Compact and sorted like the rest of the body; text that is not JSON is
    // kept, and encoding the body then reports it.
    std::string parameters = schema.parameters.empty() ? CanonicalizeSchema("") : std::string(schema.parameters.str());
    if (Result<std::string> canonical = json::Canonical(parameters); canonical.ok()) parameters = std::move(*canonical);
    tool.Raw("parameters", std::move(parameters));
    if (first_party && schema.strict) tool.Bool("strict", true);
    if (first_party && schema.deferred) tool.Bool("defer_loading", true);
    tools.push_back(tool.Text());
  }
  return tools;
}

// Continuing on the server sends the last message alone, so the messages before it must digest to
// the recorded value. For [u1, a1, u2] the digest covers [u1, a1]; if a1 has been edited since,
// the values differ and the full input is sent.
bool Client::canUseStatefulContinuation(const MessageList& normalized, const std::string& last_id,
                                        const std::string& expected_digest) const {
  // The emptiness test also guards back() and size() - 1 below, which would wrap around on an
  // empty list.
  if (mode_ != "stateful" || last_id.empty() || normalized.empty()) return false;
  const Message& last = normalized.back();
  // The continued input is a plain string, which cannot carry an image, and a last message of
  // another role needs the item encoding of the full input.
  if (last.role != kRoleUser || last.HasImagePayload()) return false;
  MessageListBuilder prefix;
  prefix.Reserve(normalized.size() - 1);
  prefix.KeepRange(normalized, 0, normalized.size() - 1);
  return conversationDigest(prefix.Build()) == expected_digest;
}

// Reads the continuation state afresh on every call, which lets Stream call it again after
// ResetContext to get a body with the full input.
Result<Client::Body> Client::buildRequestBody(const Request& masked) const {
  Body out;
  out.normalized = NormalizeMessages(ModelMessages(masked.messages));

  SortedObject body;
  body.String("model", model_).Bool("stream", true);

  // A non-empty override replaces the client's effort. An override of "auto" therefore drops the
  // reasoning member even if the client has an effort set, while "off" sends "none".
  const std::string effort = WireEffort(masked.effort_override.empty() ? effort_ : masked.effort_override);
  if (!effort.empty()) body.Raw("reasoning", SortedObject().String("effort", effort).Text());

  // The request's limit comes first, then the client's, then a default by vendor. For "deepseek"
  // no default is filled in, and a limit that is still zero or below is left out of the body.
  int64_t limit = masked.max_tokens != 0 ? masked.max_tokens : max_output_tokens_;
  if (limit == 0) {
    if (vendor_ == "mimo") {
      limit = responsesAutoOutputBudget(vendor_, effort_);
    } else if (vendor_ != "deepseek" && caps_.defaultMaxOutputTokens > 0) {
      limit = caps_.defaultMaxOutputTokens;
    }
  }
  if (limit > 0) body.Int("max_output_tokens", limit);

  if (masked.response_format && !masked.response_format->type.empty()) {
    const std::string format = SortedObject().String("type", masked.response_format->type).Text();
    body.Raw("text", SortedObject().Raw("format", format).Text());
  }
  // The test is for presence, so an explicit temperature of 0 is still sent.
  if (masked.temperature && !caps_.ignoresTemperature) body.Double("temperature", *masked.temperature);
  if (search_.native_enabled || !masked.tools.empty()) body.Array("tools", encodeResponsesTools(masked));

  // Instructions travel apart from the input and are sent on both paths below, also when the input
  // is just the last message.
  auto [instructions, input] = splitInstructions(out.normalized);
  if (!instructions.empty()) body.String("instructions", instructions);

  auto [last_id, expected] = continuationState();
  // The continuation flag set here tells Stream that a stale identifier may be the cause of a
  // failure and that a rebuild is worth trying.
  if (canUseStatefulContinuation(out.normalized, last_id, expected)) {
    body.String("input", out.normalized.back().content);
    body.String("previous_response_id", last_id);
    out.continuation = true;
  } else {
    body.Array("input", messagesToInput(input, vision_, search_.native_enabled, caps_.summaryRequired));
  }
  Result<std::string> encoded = body.Encode();
  if (!encoded.ok()) return Errorf("responses: marshal request: %w", encoded.error());
  out.json = std::move(*encoded);
  return out;
}

Result<ModelResponse> Client::send(const Context& ctx, const std::string& body) const {
  // One copy of the body, shared by every attempt and the transfer that sends it.
  auto shared = std::make_shared<const std::string>(body);
  // Builds a fresh request for an attempt from the client's settings. It borrows shared by
  // reference, so it must not be kept beyond this call.
  RequestBuilder build = [this, &shared](const Context& attempt_ctx) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = request_url_;
    req.shared_body = shared;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + api_key_);
    ApplyOpenCodeGoHeaders(attempt_ctx, req, identity_headers_);
    if (caps_.sessionCacheHeader && session_cache_) req.header.Set("x-dashscope-session-cache", "enable");
    return req;
  };
  // Carries whether a key is set and where it came from, but not the key itself.
  SendIdentity identity{name_, identity_.display_name, identity_.protocol, key_env_, key_source_, !api_key_.empty()};
  return SendWithRetry(ctx, http_, build, identity);
}

// Needs a 400 whose body both names the identifier and refuses it. "Previous response was not
// found" matches "previous response" and "not found"; "invalid temperature" names no identifier
// and does not match.
bool isStalePreviousResponseError(const Error& err) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || api->status != 400) return false;
  const std::string body = ToLower(api->body);
  const bool names_it =
      Contains(body, "previous_response_id") || Contains(body, "previous response") || Contains(body, "response id");
  const bool refuses_it = Contains(body, "not found") || Contains(body, "invalid") || Contains(body, "expired");
  return names_it && refuses_it;
}

bool isCommandCodeTransientResponsesError(std::string_view request_url, const Error& err) {
  // A URL that does not parse counts as another host, so no resend follows from it.
  Result<url::URL> parsed = url::Parse(TrimSpace(request_url));
  if (!parsed.ok() || ToLowerASCII(parsed->Hostname()) != kCommandCodeHost) return false;
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path != kCommandCodeResponsesPath) return false;
  const APIError* api = As<APIError>(err);
  if (api == nullptr || api->status != 400) return false;
  const std::string body = ToLower(api->body);
  // All three marks are required, so that an ordinary 400 about a faulty request is not sent a
  // second time.
  return Contains(body, "invalid_request_error") && Contains(body, "invalid request error") &&
         Contains(body, "trace_id");
}

// Checks and masks the request, sends it and hands the response to a reading task. This function
// calls send at most three times: the first try, a full body after a stale identifier, and one
// repeat for the gateway's transient 400.
Result<ChunkStream> Client::Stream(const Context& caller_ctx, const Request& request) {
  TW_TRY(CheckSecretSignedReplay(request));
  MaskOptions mask_options;
  mask_options.kept_item_types = {"reasoning"};
  const Request masked = MaskOutbound(mask_options, request);
  // Masking yields a new request, and that one is sent, so the check is repeated on it.
  TW_TRY(CheckSecretSignedReplay(masked));
  if (effort_ != "auto" && effort_ != "off") TW_TRY(reasoning_.Validate(model_, effort_));
  TW_TRY(reasoning_.Validate(model_, masked.effort_override));
  if (http_err_) return Errorf("responses: network: %w", http_err_);
  // Set up once above body_ctx, so the resends below run under the same counter and the decoder
  // can read it for the usage chunk.
  const Context ctx = WithRequestAttemptCounter(caller_ctx);

  // The body is read under a context of its own, so that the idle watchdog
  // and the end of the consumer's stream can abort a blocked read.
  auto [body_ctx, cancel_body] = WithCancel(ctx);
  TW_ASSIGN_OR_RETURN(Body body, buildRequestBody(masked));
  Result<ModelResponse> response = send(body_ctx, body.json);
  // The reset must come before the rebuild: otherwise the same stored identifier could be chosen
  // again and refused again.
  if (!response.ok() && body.continuation && isStalePreviousResponseError(response.error())) {
    ResetContext();
    Result<Body> full = buildRequestBody(masked);
    if (!full.ok()) {
      cancel_body();
      return full.error();
    }
    // Replacing the whole body keeps the JSON and the normalized messages together; the repeat
    // below and the reading task both use them.
    body = std::move(*full);
    response = send(body_ctx, body.json);
  }
  // Applies to the outcome of either send above and repeats the same bytes once; a second failure
  // is returned to the caller.
  if (!response.ok() && isCommandCodeTransientResponsesError(request_url_, response.error())) {
    response = send(body_ctx, body.json);
  }
  if (!response.ok()) {
    cancel_body();
    return response.error();
  }
  // The reading task sends its own terminal chunk.
  std::shared_ptr<Client> self = shared_from_this();
  // Capturing self keeps the client alive while the task reads. ReadStream gets cancel_body to
  // abort a blocked read, and the call after it releases the body's context when reading ends
  // normally.
  return StreamResponse(ctx, 64, std::move(*response),
                        [self, cancel_body, normalized = std::move(body.normalized)](
                            const Context& stream_ctx, ModelResponse& response_body, ChunkWriter& out) {
                          ReadStream(stream_ctx, self, response_body, cancel_body, normalized, out);
                          cancel_body();
                          return Error();
                        });
}

}  // namespace tw::provider::responses
