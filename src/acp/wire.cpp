/*
 * Supplies the JSON code behind the records of the header. Plain records get theirs from one macro
 * line each; the empty capability and the env and header maps are written by hand because their
 * wire form differs from their C++ form. Both maps go through one reader and one writer, and a
 * list error raised by that reader travels up through the decoder as a typed error, from which
 * decodeError recovers the plain text.
 */
#include "acp/wire.h"

#include "base/strings.h"

namespace tw::acp {

// A record described with TW_JSON_RECORD in the header needs its line here too. The resume aliases
// need none, being the load records under a second name.
TW_JSON_DEFINE(ResourceContents);
TW_JSON_DEFINE(ContentBlock);
TW_JSON_DEFINE(EnvVariable);
TW_JSON_DEFINE(MCPServerSpec);
TW_JSON_DEFINE(Implementation);
TW_JSON_DEFINE(FSCapabilities);
TW_JSON_DEFINE(ClientCapabilities);
TW_JSON_DEFINE(InitializeParams);
TW_JSON_DEFINE(SessionCapabilities);
TW_JSON_DEFINE(PromptCapabilities);
TW_JSON_DEFINE(MCPCapabilities);
TW_JSON_DEFINE(AgentCapabilities);
TW_JSON_DEFINE(AuthMethod);
TW_JSON_DEFINE(InitializeResult);
TW_JSON_DEFINE(MCPInteractionCapability);
TW_JSON_DEFINE(SessionSteerCapability);
TW_JSON_DEFINE(SessionInboxCapability);
TW_JSON_DEFINE(SessionReloadExtensionsCapability);
TW_JSON_DEFINE(ExtensionSurfaceCapability);
TW_JSON_DEFINE(TarnwickSchemaCapability);
TW_JSON_DEFINE(TarnwickExtensionCapabilities);
TW_JSON_DEFINE(AuthenticateParams);
TW_JSON_DEFINE(SessionMode);
TW_JSON_DEFINE(SessionModeState);
TW_JSON_DEFINE(SessionConfigSelectOption);
TW_JSON_DEFINE(SessionConfigOption);
TW_JSON_DEFINE(SessionNewParams);
TW_JSON_DEFINE(SessionNewResult);
TW_JSON_DEFINE(SessionLoadParams);
TW_JSON_DEFINE(SessionLoadResult);
TW_JSON_DEFINE(SetSessionConfigOptionParams);
TW_JSON_DEFINE(SetSessionConfigOptionResult);
TW_JSON_DEFINE(SessionSetModeParams);
TW_JSON_DEFINE(SessionIDParams);
TW_JSON_DEFINE(SessionListParams);
TW_JSON_DEFINE(SessionInfo);
TW_JSON_DEFINE(SessionListResult);
TW_JSON_DEFINE(SessionSandboxState);
TW_JSON_DEFINE(SessionRuntimeState);
TW_JSON_DEFINE(SessionPromptParams);
TW_JSON_DEFINE(SessionPromptResult);
TW_JSON_DEFINE(SessionSteerParams);
TW_JSON_DEFINE(SessionSteerResult);
TW_JSON_DEFINE(SessionReloadExtensionsResult);
TW_JSON_DEFINE(SessionInboxEnqueueParams);
TW_JSON_DEFINE(SessionInboxItemParams);
TW_JSON_DEFINE(SessionInboxUpdateParams);
TW_JSON_DEFINE(SessionInboxMoveParams);
TW_JSON_DEFINE(SessionInboxPauseParams);
TW_JSON_DEFINE(SessionUpdateParams);
TW_JSON_DEFINE(MessageChunkErrorInfo);
TW_JSON_DEFINE(MessageChunkMetadata);
TW_JSON_DEFINE(messageChunk);
TW_JSON_DEFINE(ToolCallLocation);
TW_JSON_DEFINE(toolContent);
TW_JSON_DEFINE(toolCall);
TW_JSON_DEFINE(toolCallUpdateMsg);
TW_JSON_DEFINE(PlanEntry);
TW_JSON_DEFINE(planUpdate);
TW_JSON_DEFINE(currentModeUpdate);
TW_JSON_DEFINE(configOptionUpdate);
TW_JSON_DEFINE(AvailableCommandInput);
TW_JSON_DEFINE(AvailableCommand);
TW_JSON_DEFINE(availableCommandsUpdate);
TW_JSON_DEFINE(extensionSurfaceUpdate);
TW_JSON_DEFINE(PermissionToolCall);
TW_JSON_DEFINE(PermissionOption);
TW_JSON_DEFINE(PermissionRequestParams);
TW_JSON_DEFINE(PermissionOutcome);
TW_JSON_DEFINE(PermissionRequestResult);
TW_JSON_DEFINE(MCPInteractionParams);
TW_JSON_DEFINE(MCPInteractionResult);
TW_JSON_DEFINE(FSReadTextFileParams);
TW_JSON_DEFINE(FSReadTextFileResult);
TW_JSON_DEFINE(FSWriteTextFileParams);
TW_JSON_DEFINE(TerminalCreateParams);
TW_JSON_DEFINE(TerminalCreateResult);
TW_JSON_DEFINE(TerminalIDParams);
TW_JSON_DEFINE(TerminalExitStatus);
TW_JSON_DEFINE(TerminalOutputResult);

void WriteJson(json::Writer& w, const EmptyCapability&) {
  w.BeginObject().EndObject();
}

// Null and any object are accepted, and members of the object are not looked at; true or [] is a
// type mismatch.
Error ReadJson(const json::Value& v, EmptyCapability&) {
  if (!v.IsNull() && !v.IsObject()) return json::TypeMismatch(v, "object");
  return Error();
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

// Blocks of other types and empty texts are skipped before a separator is added, so they leave no
// gap: "a", an image, "" and a resource with "b" give "a\n\nb".
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  const auto add = [&](const std::string& text) {
    if (!first) out += "\n\n";
    out += text;
    first = false;
  };
  for (const ContentBlock& b : blocks) {
    if (b.type == "text") {
      if (!b.text.empty()) add(b.text);
    } else if (b.type == "resource") {
      // The type alone does not guarantee an embedded resource, so its presence is checked before
      // use.
      if (b.resource && !b.resource->text.empty()) add(b.resource->text);
    }
  }
  return std::string(TrimSpace(out));
}

namespace {

// The map's own order gives a stable, name-sorted array; an empty map gives [].
void writeEnvList(json::Writer& w, const std::map<std::string, std::string>& values) {
  w.BeginArray();
  for (const auto& [name, value] : values) {
    w.BeginObject();
    w.Key("name").String(name);
    w.Key("value").String(value);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

Error readEnvList(const json::Value& v, std::string_view member, std::map<std::string, std::string>& out) {
  // Cleared first, so null leaves no earlier entries behind. After a blank-name error, out still
  // holds the entries that came before it.
  out.clear();
  if (v.IsNull()) return Error();
  std::vector<EnvVariable> list;
  const auto fail = [](std::string text) {
    // The text is needed twice, in the typed error and as the error's own text, so it is copied
    // before either is moved.
    std::string message = text;
    return Error::Typed(EnvListError{std::move(message)}, std::move(text));
  };
  // The decoder's own error is dropped here, so an element of the wrong shape and a value that is
  // no array give the same message.
  if (!v.IsArray() || json::UnmarshalValue(v, list)) {
    return fail(Sprintf("%s must be an array of {name,value} objects", member));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // Trimming serves the test only: " A " is stored with its spaces. A blank second entry of env
    // reports env[1].name.
    if (TrimSpace(list[i].name).empty()) return fail(Sprintf("%s[%d].name is required", member, i));
    out.insert_or_assign(std::move(list[i].name), std::move(list[i].value));
  }
  return Error();
}

namespace internal {

// Other errors pass through unchanged. A list error is made anew from its message, which leaves
// behind whatever text the decoder put around it.
Error decodeError(const Error& err) {
  if (!err) return err;
  if (const EnvListError* e = As<EnvListError>(err)) return Error::New(e->message);
  return err;
}

}  // namespace internal

void WriteJson(json::Writer& w, const MCPEnv& env) {
  writeEnvList(w, env.values);
}
Error ReadJson(const json::Value& v, MCPEnv& env) {
  return readEnvList(v, "env", env.values);
}
// MCPServerSpec does not mark env or headers to be omitted, so there an empty map is still
// written, as [].
bool IsEmptyJson(const MCPEnv& env) {
  return env.values.empty();
}
void WriteJson(json::Writer& w, const MCPHeaders& headers) {
  writeEnvList(w, headers.values);
}
Error ReadJson(const json::Value& v, MCPHeaders& headers) {
  return readEnvList(v, "headers", headers.values);
}
bool IsEmptyJson(const MCPHeaders& headers) {
  return headers.values.empty();
}

}  // namespace tw::acp
