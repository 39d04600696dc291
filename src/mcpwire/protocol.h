#pragma once

// The JSON records of the MCP messages the client reads and writes. Kept
// out of session.h so that only the files that encode or decode them pay
// for the JSON header.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::mcpwire {

// One received JSON-RPC message as written on the wire.
struct wireError {
  json::RawMessage code;  // an integer in any spelling ("-32000", "-3.2e4")
  std::string message;
  json::RawMessage data;
};
TW_JSON_RECORD(wireError, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(data, "data", json::OmitEmpty));

struct wireMessage {
  std::string jsonrpc;
  json::RawMessage id;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
  std::optional<wireError> error;
};
TW_JSON_RECORD(wireMessage, TW_JSON_FIELD(jsonrpc, "jsonrpc"), TW_JSON_FIELD(id, "id", json::OmitEmpty),
               TW_JSON_FIELD(method, "method", json::OmitEmpty), TW_JSON_FIELD(params, "params", json::OmitEmpty),
               TW_JSON_FIELD(result, "result", json::OmitEmpty), TW_JSON_FIELD(error, "error", json::OmitEmpty));

struct implementation {
  std::string name;
  std::string version;
};
TW_JSON_RECORD(implementation, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(version, "version"));

struct initializeParams {
  std::string protocolVersion;
  json::RawMessage capabilities;
  implementation clientInfo;
};
TW_JSON_RECORD(initializeParams, TW_JSON_FIELD(protocolVersion, "protocolVersion"),
               TW_JSON_FIELD(capabilities, "capabilities"), TW_JSON_FIELD(clientInfo, "clientInfo"));

struct initializeResult {
  std::string protocolVersion;
};
TW_JSON_RECORD(initializeResult, TW_JSON_FIELD(protocolVersion, "protocolVersion"));

struct cancelledParams {
  int64_t requestId = 0;
  std::string reason;
};
TW_JSON_RECORD(cancelledParams, TW_JSON_FIELD(requestId, "requestId"),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

struct root {
  std::string uri;
  std::string name;
};
TW_JSON_RECORD(root, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(name, "name", json::OmitEmpty));

struct listRootsResult {
  std::vector<root> roots;
};
TW_JSON_RECORD(listRootsResult, TW_JSON_FIELD(roots, "roots", json::AlwaysList));

}  // namespace tw::mcpwire
