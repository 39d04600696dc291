/*
 * Each record is a plain struct followed by a table tying its fields to wire names, and wire.cpp
 * holds the matching definition, so a new field needs its table entry and a new record needs all
 * three parts. Request text enters through DecodeParams, which fills a record and the records
 * nested in it, then cleans up list errors. Updates leave in two steps: one of the update records
 * is turned into JSON, and that text becomes the raw update member of SessionUpdateParams.
 * EmptyCapability, MCPEnv and MCPHeaders have no table and use hand-written functions instead.
 */
#pragma once

// The JSON records of the editor-facing server: what it reads as request
// params and writes as results, the payloads of "session/update", and the
// params and results of the requests it makes to the editor. Member names
// and order are those on the wire; a member marked omit is left out when
// empty. Reading ignores unknown members; a member of the wrong JSON type
// fails the whole record. Raw JSON members keep their text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw::acp {

// A capability that carries no data: written as {}.
struct EmptyCapability {
  // With no members, any two values are equal, so two optional capabilities differ only in whether
  // they are set.
  friend bool operator==(const EmptyCapability&, const EmptyCapability&) = default;
};
void WriteJson(json::Writer& w, const EmptyCapability& c);
Error ReadJson(const json::Value& v, EmptyCapability& c);

// ---------------------------------------------------------------------------
// Content.

struct ResourceContents {
  // The uri is written even when empty, unlike the two members after it.
  std::string uri;
  std::string mime_type;
  std::string text;
};
TW_JSON_RECORD(ResourceContents, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(mime_type, "mimeType", json::OmitEmpty),
               TW_JSON_FIELD(text, "text", json::OmitEmpty));

// One struct serves every kind of block: type tells which of the other fields matter, and the
// unused ones stay empty and so off the wire. The price is that a text block with empty text is
// written as just {"type":"text"}.
struct ContentBlock {
  std::string type;
  std::string text;
  std::optional<ResourceContents> resource;
  std::string mime_type;
  std::string data;
};
TW_JSON_RECORD(ContentBlock, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(resource, "resource", json::OmitEmpty),
               TW_JSON_FIELD(mime_type, "mimeType", json::OmitEmpty), TW_JSON_FIELD(data, "data", json::OmitEmpty));

// A block of type "text".
ContentBlock TextBlock(std::string text);

// The text of a prompt: the texts of text blocks and of embedded resources,
// joined by a blank line, the whole trimmed.
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks);

// ---------------------------------------------------------------------------
// MCP servers offered by the client.

struct EnvVariable {
  // Serves as the element of env and header lists while they are read, and directly in
  // TerminalCreateParams. Both members are written even when empty, so a variable set to nothing
  // keeps its value member.
  std::string name;
  std::string value;
};
TW_JSON_RECORD(EnvVariable, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(value, "value"));

// Maps from name to value, read from an array of {name,value} objects:
// null or an empty array is no map; anything else but such an array fails
// with "<member> must be an array of {name,value} objects", a blank name
// with "<member>[<i>].name is required"; a repeated name keeps its last
// value. Written back as the array, in name order.
struct MCPEnv {
  std::map<std::string, std::string> values;
};
// Same shape as MCPEnv but a type of its own, so that overloading picks the reader that says
// "headers" in its errors.
struct MCPHeaders {
  std::map<std::string, std::string> values;
};
// These overloads are chosen by type, so the MCPServerSpec table can list env and headers like
// ordinary fields.
void WriteJson(json::Writer& w, const MCPEnv& env);
Error ReadJson(const json::Value& v, MCPEnv& env);
bool IsEmptyJson(const MCPEnv& env);
void WriteJson(json::Writer& w, const MCPHeaders& headers);
Error ReadJson(const json::Value& v, MCPHeaders& headers);
bool IsEmptyJson(const MCPHeaders& headers);
// The shared reading routine; member is "env" or "headers". Its errors
// carry an EnvListError, whose text DecodeParams answers with as it is.
Error readEnvList(const json::Value& v, std::string_view member, std::map<std::string, std::string>& out);
// Carries the bare message as data, so decodeError can get it back after the error has come up
// through the decoders of the enclosing records.
struct EnvListError {
  std::string message;
};

// Decodes request params (empty text: no params, an error like null would
// not give) into out. The error's text is the decoder's, except that an
// env or headers list error is its own text alone.
template <class T>
Error DecodeParams(std::string_view params, T& out);

// No member is marked to be omitted, so a server written out shows every name, whether it is
// reached by command or by url. Here env and headers are arrays of {name,value} on the wire,
// although they are maps in memory.
struct MCPServerSpec {
  std::string name;
  std::string type;
  std::string command;
  std::vector<std::string> args;
  MCPEnv env;
  std::string url;
  MCPHeaders headers;
};
TW_JSON_RECORD(MCPServerSpec, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(type, "type"),
               TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(args, "args"), TW_JSON_FIELD(env, "env"),
               TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(headers, "headers"));

// ---------------------------------------------------------------------------
// Handshake.

struct Implementation {
  // Only the name is sure to be written; an empty title or version disappears.
  std::string name;
  std::string title;
  std::string version;
};
TW_JSON_RECORD(Implementation, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(version, "version", json::OmitEmpty));

// False and absent mean the same: both flags start as false, and a false flag is left out when
// written.
struct FSCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
};
TW_JSON_RECORD(FSCapabilities, TW_JSON_FIELD(read_text_file, "readTextFile", json::OmitEmpty),
               TW_JSON_FIELD(write_text_file, "writeTextFile", json::OmitEmpty));

// The fs member is written even if it grants nothing, so a record with no capabilities still
// contains "fs":{}.
struct ClientCapabilities {
  FSCapabilities fs;
  bool terminal = false;
  json::RawMessage meta;  // "_meta", a free object
};
TW_JSON_RECORD(ClientCapabilities, TW_JSON_FIELD(fs, "fs"), TW_JSON_FIELD(terminal, "terminal", json::OmitEmpty),
               TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

struct InitializeParams {
  int64_t protocol_version = 0;
  // Optional, so a client that sends no info can be told from one that sends empty fields.
  std::optional<Implementation> client_info;
  ClientCapabilities client_capabilities;
};
TW_JSON_RECORD(InitializeParams, TW_JSON_FIELD(protocol_version, "protocolVersion"),
               TW_JSON_FIELD(client_info, "clientInfo"), TW_JSON_FIELD(client_capabilities, "clientCapabilities"));

// Presence is the signal here, not a value: a set field is written as {}, as in {"list":{}}, and
// an unset one is missing altogether.
struct SessionCapabilities {
  std::optional<EmptyCapability> list;
  std::optional<EmptyCapability> resume;
  std::optional<EmptyCapability> close;
  // The C++ keyword delete can't name a field, so the table maps this one to its wire name.
  std::optional<EmptyCapability> del;  // "delete"
};
TW_JSON_RECORD(SessionCapabilities, TW_JSON_FIELD(list, "list", json::OmitEmpty),
               TW_JSON_FIELD(resume, "resume", json::OmitEmpty), TW_JSON_FIELD(close, "close", json::OmitEmpty),
               TW_JSON_FIELD(del, "delete", json::OmitEmpty));

// Unlike the flags in FSCapabilities, these are written when false, so the client sees an explicit
// answer for each one.
struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
};
TW_JSON_RECORD(PromptCapabilities, TW_JSON_FIELD(image, "image"), TW_JSON_FIELD(audio, "audio"),
               TW_JSON_FIELD(embedded_context, "embeddedContext"));

struct MCPCapabilities {
  bool http = false;
  bool sse = false;
};
TW_JSON_RECORD(MCPCapabilities, TW_JSON_FIELD(http, "http"), TW_JSON_FIELD(sse, "sse"));

// All members but _meta are written even when they hold only defaults, so the client finds false
// flags rather than gaps.
struct AgentCapabilities {
  bool load_session = false;
  SessionCapabilities session_capabilities;
  PromptCapabilities prompt_capabilities;
  MCPCapabilities mcp_capabilities;
  json::RawMessage meta;  // "_meta", a free object
};
TW_JSON_RECORD(AgentCapabilities, TW_JSON_FIELD(load_session, "loadSession"),
               TW_JSON_FIELD(session_capabilities, "sessionCapabilities"),
               TW_JSON_FIELD(prompt_capabilities, "promptCapabilities"),
               TW_JSON_FIELD(mcp_capabilities, "mcpCapabilities"), TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

struct AuthMethod {
  std::string id;
  std::string name;
  std::string description;
  std::string type;
  std::vector<std::string> args;
  // A plain string map, which travels as a JSON object; only MCPEnv and MCPHeaders use the array
  // form.
  std::map<std::string, std::string> env;
};
TW_JSON_RECORD(AuthMethod, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description", json::OmitEmpty), TW_JSON_FIELD(type, "type", json::OmitEmpty),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(env, "env", json::OmitEmpty));

// All four members are written. The protocol version starts at 0, so the code that builds the
// answer has to set it.
struct InitializeResult {
  int64_t protocol_version = 0;
  AgentCapabilities agent_capabilities;
  Implementation agent_info;
  std::vector<AuthMethod> auth_methods;
};
TW_JSON_RECORD(InitializeResult, TW_JSON_FIELD(protocol_version, "protocolVersion"),
               TW_JSON_FIELD(agent_capabilities, "agentCapabilities"), TW_JSON_FIELD(agent_info, "agentInfo"),
               TW_JSON_FIELD(auth_methods, "authMethods"));

// A record with supported false still writes that flag and the schema version; only an empty
// method is dropped.
struct MCPInteractionCapability {
  bool supported = false;
  int64_t schema_version = 0;
  std::string method;
};
TW_JSON_RECORD(MCPInteractionCapability, TW_JSON_FIELD(supported, "supported"),
               TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(method, "method", json::OmitEmpty));

struct SessionSteerCapability {
  std::string method;
};
TW_JSON_RECORD(SessionSteerCapability, TW_JSON_FIELD(method, "method"));

// The methods map is ordered by key, so its members come out in the same order whatever order they
// were added in.
struct SessionInboxCapability {
  int64_t schema_version = 0;
  std::map<std::string, std::string> methods;
};
TW_JSON_RECORD(SessionInboxCapability, TW_JSON_FIELD(schema_version, "schemaVersion"),
               TW_JSON_FIELD(methods, "methods"));

struct SessionReloadExtensionsCapability {
  std::string method;
};
TW_JSON_RECORD(SessionReloadExtensionsCapability, TW_JSON_FIELD(method, "method"));

struct ExtensionSurfaceCapability {
  bool supported = false;
  int64_t schema_version = 0;
};
TW_JSON_RECORD(ExtensionSurfaceCapability, TW_JSON_FIELD(supported, "supported"),
               TW_JSON_FIELD(schema_version, "schemaVersion"));

struct TarnwickSchemaCapability {
  int64_t schema_version = 0;
};
TW_JSON_RECORD(TarnwickSchemaCapability, TW_JSON_FIELD(schema_version, "schemaVersion"));

// An extension that is not set leaves no trace in the JSON, which differs from one that is set
// with supported false: that one is written with its flag.
struct TarnwickExtensionCapabilities {
  std::optional<MCPInteractionCapability> mcp_interaction;
  std::optional<SessionSteerCapability> session_steer;
  std::optional<SessionInboxCapability> session_inbox;
  std::optional<SessionReloadExtensionsCapability> session_reload_extensions;
  std::optional<ExtensionSurfaceCapability> extension_surface;
};
TW_JSON_RECORD(TarnwickExtensionCapabilities, TW_JSON_FIELD(mcp_interaction, "mcpInteraction", json::OmitEmpty),
               TW_JSON_FIELD(session_steer, "sessionSteer", json::OmitEmpty),
               TW_JSON_FIELD(session_inbox, "sessionInbox", json::OmitEmpty),
               TW_JSON_FIELD(session_reload_extensions, "sessionReloadExtensions", json::OmitEmpty),
               TW_JSON_FIELD(extension_surface, "extensionSurface", json::OmitEmpty));

struct AuthenticateParams {
  std::string method_id;
};
TW_JSON_RECORD(AuthenticateParams, TW_JSON_FIELD(method_id, "methodId"));

// ---------------------------------------------------------------------------
// Sessions.

struct SessionMode {
  std::string id;
  std::string name;
  std::string description;
};
TW_JSON_RECORD(SessionMode, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description", json::OmitEmpty));

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
};
TW_JSON_RECORD(SessionModeState, TW_JSON_FIELD(current_mode_id, "currentModeId"),
               TW_JSON_FIELD(available_modes, "availableModes"));

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::string description;
};
TW_JSON_RECORD(SessionConfigSelectOption, TW_JSON_FIELD(value, "value"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description", json::OmitEmpty));

// Shared by the results of new, load, resume and set-option requests and by configOptionUpdate, so
// a change of shape reaches all of them. The current value is written even when empty, while an
// empty description or category is dropped.
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string type;
  std::string current_value;
  std::vector<SessionConfigSelectOption> options;
};
TW_JSON_RECORD(SessionConfigOption, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(category, "category", json::OmitEmpty), TW_JSON_FIELD(type, "type"),
               TW_JSON_FIELD(current_value, "currentValue"), TW_JSON_FIELD(options, "options"));

// One bad env list in any server fails the whole request, with a text such as "env[0].name is
// required". That text doesn't say which server it was.
struct SessionNewParams {
  std::string cwd;
  std::vector<MCPServerSpec> mcp_servers;
};
TW_JSON_RECORD(SessionNewParams, TW_JSON_FIELD(cwd, "cwd", json::OmitEmpty),
               TW_JSON_FIELD(mcp_servers, "mcpServers", json::OmitEmpty));

// Modes and options are left out when there are none, so a minimal answer is {"sessionId":"..."}.
struct SessionNewResult {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::vector<SessionConfigOption> config_options;
};
TW_JSON_RECORD(SessionNewResult, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(modes, "modes", json::OmitEmpty),
               TW_JSON_FIELD(config_options, "configOptions", json::OmitEmpty));

// Also the params of "session/resume".
struct SessionLoadParams {
  // Written even when empty, whereas cwd and mcpServers are then left out. Since the resume name
  // is an alias, a field added here is accepted by both requests.
  std::string session_id;
  std::string cwd;
  std::vector<MCPServerSpec> mcp_servers;
};
TW_JSON_RECORD(SessionLoadParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(cwd, "cwd", json::OmitEmpty),
               TW_JSON_FIELD(mcp_servers, "mcpServers", json::OmitEmpty));
using SessionResumeParams = SessionLoadParams;

// Also the result of "session/resume".
struct SessionLoadResult {
  // No session id comes back, as the request already named the session. With neither modes nor
  // options the result is an empty object.
  std::optional<SessionModeState> modes;
  std::vector<SessionConfigOption> config_options;
};
TW_JSON_RECORD(SessionLoadResult, TW_JSON_FIELD(modes, "modes", json::OmitEmpty),
               TW_JSON_FIELD(config_options, "configOptions", json::OmitEmpty));
using SessionResumeResult = SessionLoadResult;

struct SetSessionConfigOptionParams {
  std::string session_id;
  std::string config_id;
  // The value is a string whatever the option's type says; a JSON number or boolean here fails the
  // whole record.
  std::string value;
};
TW_JSON_RECORD(SetSessionConfigOptionParams, TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(config_id, "configId"), TW_JSON_FIELD(value, "value"));

// AlwaysList makes an empty set of options appear as [], where SessionNewResult and
// SessionLoadResult leave the member out.
struct SetSessionConfigOptionResult {
  std::vector<SessionConfigOption> config_options;
};
TW_JSON_RECORD(SetSessionConfigOptionResult, TW_JSON_FIELD(config_options, "configOptions", json::AlwaysList));

struct SessionSetModeParams {
  std::string session_id;
  std::string mode_id;
};
TW_JSON_RECORD(SessionSetModeParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(mode_id, "modeId"));

// The params of every request that names only a session: close, delete,
// cancel, status and reloadExtensions.
struct SessionIDParams {
  std::string session_id;
};
TW_JSON_RECORD(SessionIDParams, TW_JSON_FIELD(session_id, "sessionId"));

// Both fields may be empty, which gives {}; once decoded, an empty cwd or cursor can't be told
// from a missing one.
struct SessionListParams {
  std::string cwd;
  std::string cursor;
};
TW_JSON_RECORD(SessionListParams, TW_JSON_FIELD(cwd, "cwd", json::OmitEmpty),
               TW_JSON_FIELD(cursor, "cursor", json::OmitEmpty));

struct SessionInfo {
  std::string session_id;
  std::string cwd;
  std::string title;
  // Carried as text; decoding does not check that it is a well-formed time.
  std::string updated_at;
  json::RawMessage meta;  // "_meta"
};
TW_JSON_RECORD(SessionInfo, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(cwd, "cwd"),
               TW_JSON_FIELD(title, "title", json::OmitEmpty), TW_JSON_FIELD(updated_at, "updatedAt", json::OmitEmpty),
               TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

// Having no sessions still gives "sessions":[]. An empty next_cursor is left out, so the client
// then has nothing to send back as cursor.
struct SessionListResult {
  std::vector<SessionInfo> sessions;
  std::string next_cursor;
};
TW_JSON_RECORD(SessionListResult, TW_JSON_FIELD(sessions, "sessions", json::AlwaysList),
               TW_JSON_FIELD(next_cursor, "nextCursor", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Runtime state of a session.

struct SessionSandboxState {
  std::string mode;
  std::string engine;
  bool available = false;
  std::string workspace_root;
  std::vector<std::string> write_roots;
  bool network_enabled = false;
};
TW_JSON_RECORD(SessionSandboxState, TW_JSON_FIELD(mode, "mode"), TW_JSON_FIELD(engine, "engine"),
               TW_JSON_FIELD(available, "available"), TW_JSON_FIELD(workspace_root, "workspaceRoot"),
               TW_JSON_FIELD(write_roots, "writeRoots", json::AlwaysList),
               TW_JSON_FIELD(network_enabled, "networkEnabled"));

struct SessionRuntimeState {
  std::string planner_mode;
  SessionSandboxState sandbox;
};
TW_JSON_RECORD(SessionRuntimeState, TW_JSON_FIELD(planner_mode, "plannerMode"), TW_JSON_FIELD(sandbox, "sandbox"));

// ---------------------------------------------------------------------------
// Prompts and extension requests.

struct SessionPromptParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  std::string action;
  std::string recovery_id;
};
TW_JSON_RECORD(SessionPromptParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(prompt, "prompt"),
               TW_JSON_FIELD(action, "action", json::OmitEmpty),
               TW_JSON_FIELD(recovery_id, "recoveryId", json::OmitEmpty));

// The wire values for stopReason. Decoding does not hold the field to this set: stop_reason takes
// any string. As these are views, putting one in a record's string needs an explicit conversion.
inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopMaxTurnRequests = "max_turn_requests";
inline constexpr std::string_view kStopCancelled = "cancelled";

struct SessionPromptResult {
  std::string stop_reason;
};
TW_JSON_RECORD(SessionPromptResult, TW_JSON_FIELD(stop_reason, "stopReason"));

// The prompt has the same block form as in SessionPromptParams, so FlattenPrompt works on it as
// well.
struct SessionSteerParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
};
TW_JSON_RECORD(SessionSteerParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(prompt, "prompt"));

// Both members are dropped when empty, so a default result is {}.
struct SessionSteerResult {
  std::string item_id;
  std::string disposition;
};
TW_JSON_RECORD(SessionSteerResult, TW_JSON_FIELD(item_id, "itemId", json::OmitEmpty),
               TW_JSON_FIELD(disposition, "disposition", json::OmitEmpty));

struct SessionReloadExtensionsResult {
  // False is not written, so a reader must take {} as not queued.
  bool queued = false;
};
TW_JSON_RECORD(SessionReloadExtensionsResult, TW_JSON_FIELD(queued, "queued", json::OmitEmpty));

// Session id and text are written even when empty; intent and idempotency key vanish when empty,
// so an empty key is the same as none.
struct SessionInboxEnqueueParams {
  std::string session_id;
  std::string text;
  std::string intent;
  std::string idempotency_key;
};
TW_JSON_RECORD(SessionInboxEnqueueParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(text, "text"),
               TW_JSON_FIELD(intent, "intent", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_key, "idempotencyKey", json::OmitEmpty));

struct SessionInboxItemParams {
  std::string session_id;
  std::string item_id;
};
TW_JSON_RECORD(SessionInboxItemParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(item_id, "itemId"));

struct SessionInboxUpdateParams {
  std::string session_id;
  std::string item_id;
  std::string text;
};
TW_JSON_RECORD(SessionInboxUpdateParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(item_id, "itemId"),
               TW_JSON_FIELD(text, "text"));

struct SessionInboxMoveParams {
  std::string session_id;
  std::string item_id;
  // A missing toIndex and an explicit 0 read alike. Decoding checks the JSON type only, so
  // negative values arrive here and the range is for the code using the record to check.
  int64_t to_index = 0;
};
TW_JSON_RECORD(SessionInboxMoveParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(item_id, "itemId"),
               TW_JSON_FIELD(to_index, "toIndex"));

struct SessionInboxPauseParams {
  std::string session_id;
  // A request without this member reads as false, which is the same as an explicit request not to
  // pause.
  bool paused = false;
};
TW_JSON_RECORD(SessionInboxPauseParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(paused, "paused"));

// ---------------------------------------------------------------------------
// Session updates.

struct SessionUpdateParams {
  std::string session_id;
  json::RawMessage update;  // one of the update records below
};
TW_JSON_RECORD(SessionUpdateParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(update, "update"));

struct MessageChunkErrorInfo {
  std::string name;
  std::string message;
};
TW_JSON_RECORD(MessageChunkErrorInfo, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(message, "message"));

// Adds one level of nesting: an error appears in a chunk as
// "metadata":{"error":{"name":...,"message":...}}.
struct MessageChunkMetadata {
  MessageChunkErrorInfo error;
};
TW_JSON_RECORD(MessageChunkMetadata, TW_JSON_FIELD(error, "error"));

// "agent_message_chunk", "agent_thought_chunk", "user_message_chunk".
struct messageChunk {
  // No default here, unlike the other update records: three kinds share this one, so the sender
  // has to set it.
  std::string session_update;
  ContentBlock content;
  std::optional<MessageChunkMetadata> metadata;
};
TW_JSON_RECORD(messageChunk, TW_JSON_FIELD(session_update, "sessionUpdate"), TW_JSON_FIELD(content, "content"),
               TW_JSON_FIELD(metadata, "metadata", json::OmitEmpty));

struct ToolCallLocation {
  std::string path;
  std::optional<int64_t> line;
};
TW_JSON_RECORD(ToolCallLocation, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(line, "line", json::OmitEmpty));

// The two types belong to different levels: this one stays "content" while the inner block has its
// own, as in {"type":"content","content":{"type":"text","text":"body"}}.
struct toolContent {
  std::string type = "content";
  ContentBlock content;
};
TW_JSON_RECORD(toolContent, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(content, "content"));

// "tool_call".
struct toolCall {
  // The default fills in the name by which the client tells updates apart, so code building a call
  // sets only the other fields.
  std::string session_update = "tool_call";
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::string status;
  // Raw, so the tool's arguments keep their own structure. The sink leaves it empty for arguments
  // that are not valid JSON, and the member is then omitted.
  json::RawMessage raw_input;
  std::vector<ToolCallLocation> locations;
};
TW_JSON_RECORD(toolCall, TW_JSON_FIELD(session_update, "sessionUpdate"), TW_JSON_FIELD(tool_call_id, "toolCallId"),
               TW_JSON_FIELD(title, "title", json::OmitEmpty), TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(raw_input, "rawInput", json::OmitEmpty),
               TW_JSON_FIELD(locations, "locations", json::OmitEmpty));

// "tool_call_update".
struct toolCallUpdateMsg {
  // The tool_call_id has to repeat that of the earlier tool_call, as it is the only link between
  // the two. Empty status and content are left out, so an update can carry just what changed.
  std::string session_update = "tool_call_update";
  std::string tool_call_id;
  std::string status;
  std::vector<toolContent> content;
};
TW_JSON_RECORD(toolCallUpdateMsg, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(tool_call_id, "toolCallId"), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(content, "content", json::OmitEmpty));

// All three members are plain strings and are written even when empty; limiting the status to
// known values is done by the code that fills the record.
struct PlanEntry {
  std::string content;
  std::string priority;
  std::string status;
};
TW_JSON_RECORD(PlanEntry, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(priority, "priority"),
               TW_JSON_FIELD(status, "status"));

// "plan"; the entries are always a list.
struct planUpdate {
  std::string session_update = "plan";
  std::vector<PlanEntry> entries;
};
TW_JSON_RECORD(planUpdate, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(entries, "entries", json::AlwaysList));

// "current_mode_update".
struct currentModeUpdate {
  std::string session_update = "current_mode_update";
  std::string current_mode_id;
};
TW_JSON_RECORD(currentModeUpdate, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(current_mode_id, "currentModeId"));

// "config_option_update".
struct configOptionUpdate {
  // Carries complete option records, the same ones the session results use, not just the value
  // that changed.
  std::string session_update = "config_option_update";
  std::vector<SessionConfigOption> config_options;
};
TW_JSON_RECORD(configOptionUpdate, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(config_options, "configOptions", json::AlwaysList));

struct AvailableCommandInput {
  std::string hint;
};
TW_JSON_RECORD(AvailableCommandInput, TW_JSON_FIELD(hint, "hint"));

// An unset input is left out, while one with an empty hint is still written as
// "input":{"hint":""}, so the two cases stay distinct for the client.
struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<AvailableCommandInput> input;
};
TW_JSON_RECORD(AvailableCommand, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(input, "input", json::OmitEmpty));

// "available_commands_update".
struct availableCommandsUpdate {
  // An empty list goes out as [], which lets the client tell "no commands" from a malformed
  // update.
  std::string session_update = "available_commands_update";
  std::vector<AvailableCommand> available_commands;
};
TW_JSON_RECORD(availableCommandsUpdate, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(available_commands, "availableCommands", json::AlwaysList));

// "_tarnwick/extension_surface".
struct extensionSurfaceUpdate {
  // The leading underscore marks a name outside the standard protocol. For sinks built with the
  // extension flag, this update goes ahead of the plain text line for the same event.
  std::string session_update = "_tarnwick/extension_surface";
  json::RawMessage meta;  // "_meta": {"tarnwick":{"extensionSurface":...}}
};
TW_JSON_RECORD(extensionSurfaceUpdate, TW_JSON_FIELD(session_update, "sessionUpdate"),
               TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Permission requests.

struct PermissionToolCall {
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::string status;
  std::vector<toolContent> content;
  json::RawMessage raw_input;
  std::vector<ToolCallLocation> locations;
  json::RawMessage meta;  // "_meta"
};
TW_JSON_RECORD(PermissionToolCall, TW_JSON_FIELD(tool_call_id, "toolCallId"),
               TW_JSON_FIELD(title, "title", json::OmitEmpty), TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(content, "content", json::OmitEmpty),
               TW_JSON_FIELD(raw_input, "rawInput", json::OmitEmpty),
               TW_JSON_FIELD(locations, "locations", json::OmitEmpty), TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

// The option_id is what the answer refers to, coming back in PermissionOutcome; the name and kind
// are not repeated there.
struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;  // "allow_once", "allow_always", "reject_once"
};
TW_JSON_RECORD(PermissionOption, TW_JSON_FIELD(option_id, "optionId"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(kind, "kind"));

struct PermissionRequestParams {
  std::string session_id;
  PermissionToolCall tool_call;
  // A vector, so the options reach the client in the order they were added.
  std::vector<PermissionOption> options;
};
TW_JSON_RECORD(PermissionRequestParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(tool_call, "toolCall"),
               TW_JSON_FIELD(options, "options"));

// The option id is dropped when empty, so an answer that picks no option is the outcome alone.
struct PermissionOutcome {
  std::string outcome;
  std::string option_id;
};
TW_JSON_RECORD(PermissionOutcome, TW_JSON_FIELD(outcome, "outcome"),
               TW_JSON_FIELD(option_id, "optionId", json::OmitEmpty));

// The wire form really nests the same name twice, as in {"outcome":{"outcome":"cancelled"}}, hence
// a record with a single member.
struct PermissionRequestResult {
  PermissionOutcome outcome;
};
TW_JSON_RECORD(PermissionRequestResult, TW_JSON_FIELD(outcome, "outcome"));

// ---------------------------------------------------------------------------
// MCP interactions.

// The method of the server's MCP interaction request.
inline constexpr std::string_view kMCPInteractionMethod = "_tarnwick/mcp/request_interaction";

// The members up to message are written even when empty. The schema, url and elicitation id depend
// on the kind of interaction and are left out when not used.
struct MCPInteractionParams {
  std::string session_id;
  std::string prompt_id;
  std::string turn_id;
  std::string server;
  std::string mode;
  std::string message;
  json::RawMessage requested_schema;
  std::string url;
  std::string elicitation_id;
};
TW_JSON_RECORD(MCPInteractionParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(prompt_id, "promptId"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(server, "server"), TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(requested_schema, "requestedSchema", json::OmitEmpty),
               TW_JSON_FIELD(url, "url", json::OmitEmpty),
               TW_JSON_FIELD(elicitation_id, "elicitationId", json::OmitEmpty));

struct MCPInteractionResult {
  std::string action;
  // Values stay raw JSON because their types depend on the schema that was asked for; whoever uses
  // a value has to decode it. An answer without content gives an empty map.
  std::map<std::string, json::RawMessage> content;
};
TW_JSON_RECORD(MCPInteractionResult, TW_JSON_FIELD(action, "action"),
               TW_JSON_FIELD(content, "content", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Client files and terminals.

struct FSReadTextFileParams {
  std::string session_id;
  std::string path;
  // Optional, so that an unset line or limit is missing from the request instead of being sent as
  // 0.
  std::optional<int64_t> line;
  std::optional<int64_t> limit;
};
TW_JSON_RECORD(FSReadTextFileParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(line, "line", json::OmitEmpty), TW_JSON_FIELD(limit, "limit", json::OmitEmpty));

struct FSReadTextFileResult {
  std::string content;
};
TW_JSON_RECORD(FSReadTextFileResult, TW_JSON_FIELD(content, "content"));

// The content is written even when empty, which is what makes it possible to ask for an empty
// file.
struct FSWriteTextFileParams {
  std::string session_id;
  std::string path;
  std::string content;
};
TW_JSON_RECORD(FSWriteTextFileParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(content, "content"));

// The size limit every terminal is created with: 1 MiB.
inline constexpr int64_t kTerminalOutputByteLimit = 1048576;

struct TerminalCreateParams {
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  // A list, not an MCPEnv: order and repeated names are kept, and blank names are not rejected.
  std::vector<EnvVariable> env;
  // The default 0 is left out of the JSON, so the limit reaches the editor only if the creator
  // sets it, for which kTerminalOutputByteLimit is meant.
  int64_t output_byte_limit = 0;
};
TW_JSON_RECORD(TerminalCreateParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(cwd, "cwd", json::OmitEmpty),
               TW_JSON_FIELD(env, "env", json::OmitEmpty),
               TW_JSON_FIELD(output_byte_limit, "outputByteLimit", json::OmitEmpty));

struct TerminalCreateResult {
  std::string terminal_id;
};
TW_JSON_RECORD(TerminalCreateResult, TW_JSON_FIELD(terminal_id, "terminalId"));

struct TerminalIDParams {
  std::string session_id;
  std::string terminal_id;
};
TW_JSON_RECORD(TerminalIDParams, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(terminal_id, "terminalId"));

// Optional members keep exit code 0, a real result, apart from no exit code at all, as when a
// signal ended the process.
struct TerminalExitStatus {
  std::optional<int64_t> exit_code;
  std::optional<std::string> signal;
};
TW_JSON_RECORD(TerminalExitStatus, TW_JSON_FIELD(exit_code, "exitCode", json::OmitEmpty),
               TW_JSON_FIELD(signal, "signal", json::OmitEmpty));

// An exit status is present only once there is one to report, so its absence has to be checked
// before reading the code. The truncated flag is written even when false.
struct TerminalOutputResult {
  std::string output;
  bool truncated = false;
  std::optional<TerminalExitStatus> exit_status;
};
TW_JSON_RECORD(TerminalOutputResult, TW_JSON_FIELD(output, "output"), TW_JSON_FIELD(truncated, "truncated"),
               TW_JSON_FIELD(exit_status, "exitStatus", json::OmitEmpty));

namespace internal {
// Declared here because the template below calls it from every file that uses DecodeParams, while
// its body stays in wire.cpp.
Error decodeError(const Error& err);
}  // namespace internal

// Use out only on success: a failed read can leave it partly filled, as readEnvList keeps the
// entries before a blank name. For example, an env given as {"A":"1"} fails with just "env must be
// an array of {name,value} objects".
template <class T>
Error DecodeParams(std::string_view params, T& out) {
  // Missing params are refused before the decoder runs, so a request without them is told apart
  // from one that sends null.
  if (params.empty()) return Error::New("unexpected end of JSON input");
  return internal::decodeError(json::UnmarshalInto(params, out));
}

}  // namespace tw::acp
