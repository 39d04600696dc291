#include <set>

#include "base/json.h"
#include "mcpwire/session.h"
#include "plugin/session.h"

namespace tw::plugin {

namespace {

struct callToolParams {
  std::string name;
  json::RawMessage arguments;
  json::RawMessage meta;
};
TW_JSON_FIELDS(callToolParams, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty),
               TW_JSON_FIELD(meta, "_meta", json::OmitEmpty));

struct getPromptParams {
  std::string name;
  json::RawMessage arguments;
};
TW_JSON_FIELDS(getPromptParams, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty));

struct readResourceParams {
  std::string uri;
};
TW_JSON_FIELDS(readResourceParams, TW_JSON_FIELD(uri, "uri"));

struct listParams {
  std::string cursor;
};
TW_JSON_FIELDS(listParams, TW_JSON_FIELD(cursor, "cursor", json::OmitEmpty));

// The caller's parameters in the method's own record: what is sent is what
// the record holds.
template <class T>
Result<std::string> convert(std::string_view params) {
  T record{};
  if (!params.empty()) TW_TRY(json::UnmarshalInto(params, record));
  return json::Marshal(record);
}

Result<std::string> listAll(const Context& ctx, mcpwire::Session& session, std::string_view method,
                            std::string_view member) {
  std::string items;
  listParams page;
  // A server that hands back a cursor it gave before would page forever.
  std::set<std::string> seen;
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::string body, json::Marshal(page));
    TW_ASSIGN_OR_RETURN(std::string raw, session.Call(ctx, method, page.cursor.empty() ? "" : body));
    TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw));
    if (std::optional<json::Value> list = v.Find(member); list && list->IsArray()) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (!items.empty()) items += ',';
        items += list->At(i).Raw();
      }
    }
    std::optional<json::Value> next = v.Find("nextCursor");
    page.cursor = next && next->IsString() ? std::string(next->AsString()) : std::string();
    if (page.cursor.empty() || !seen.insert(page.cursor).second) break;
  }
  return "{" + json::Quote(member) + ":[" + items + "]}";
}

bool repeatable(std::string_view method) {
  for (std::string_view m :
       {"ping", "initialize", "tools/list", "prompts/get", "prompts/list", "resources/list", "resources/read"}) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

Result<std::string> invokeSDKMethod(const Context& ctx, mcpwire::Session& session, std::string_view method,
                                    std::string_view params) {
  if (method == "ping") {
    TW_TRY(session.Call(ctx, "ping", ""));
    return std::string("{}");
  }
  if (method == "initialize") return session.InitializeResult();
  if (method == "tools/list") return listAll(ctx, session, method, "tools");
  if (method == "prompts/list") return listAll(ctx, session, method, "prompts");
  if (method == "resources/list") return listAll(ctx, session, method, "resources");
  Result<std::string> body = Error();
  if (method == "tools/call") {
    body = convert<callToolParams>(params);
  } else if (method == "prompts/get") {
    body = convert<getPromptParams>(params);
  } else if (method == "resources/read") {
    body = convert<readResourceParams>(params);
  } else {
    return Errorf("unsupported MCP method %q", {method});
  }
  if (!body.ok()) return body.error();
  return session.Call(ctx, method, *body);
}

Result<std::string> sdkSessionTransport::call(const Context& ctx, std::string_view method, std::string_view params) {
  Result<sessionPtr> acquired = acquire(ctx);
  if (!acquired.ok()) return sanitizeError(spec_, acquired.error(), "");
  sessionPtr session = *acquired;
  Result<std::string> r = invokeSDKMethod(ctx, *session->session, method, params);
  if (r.ok()) {
    clearRuntimeError(session);
    return r;
  }
  const Error err = r.error();
  const std::string sid = sessionID(session);

  // Sends once more on a newly built session.
  auto again = [&](std::string_view rebuild_failed) -> Result<std::string> {
    Result<sessionPtr> fresh = acquire(ctx);
    if (!fresh.ok()) return sanitizeError(spec_, Errorf(rebuild_failed, {fresh.error()}), sid);
    Result<std::string> second = invokeSDKMethod(ctx, *(*fresh)->session, method, params);
    if (!second.ok()) return sanitizeError(spec_, second.error(), sessionID(*fresh));
    clearRuntimeError(*fresh);
    return second;
  };

  if (isExplicitMCPSessionMissing(err) || (sid.empty() && isStreamableHTTPNotFound(spec_, err))) {
    if (!sid.empty()) {
      // The server dropped a session that existed: it has not run the request.
      noteRuntimeError(session, "session_missing", err);
      invalidate(session);
      return again("MCP session expired; rebuild failed: %w");
    }
    const Error wrapped = Errorf("MCP endpoint returned HTTP 404 without an established session: %w", {err});
    noteRuntimeError(session, "protocol", wrapped);
    return sanitizeError(spec_, wrapped, sid);
  }
  if (Is(err, kErrDeadlineExceeded)) {
    // The server was told to stop this one request and nothing is sent
    // again. A server process that let a call run out may never answer
    // again, so it is ended (its whole process group) and the next call
    // starts a fresh one; a remote server's session goes on.
    noteRuntimeError(session, "timeout", err);
    if (session->kill) {
      // Out of service before the kill, so that the end of its stream the
      // kill causes is not recorded as the server's own.
      bool current = false;
      {
        std::lock_guard lock(mu_);
        if (current_ == session) {
          current_.reset();
          state_ = "reconnecting";
          current = true;
        }
      }
      session->kill();
      if (current) closeManagedSession(session);
    }
    return sanitizeError(spec_, err, sid);
  }
  const bool terminal = isTerminalSDKError(err);
  if (!terminal && !isAmbiguousTransportError(err)) {
    noteRuntimeError(session, classifySessionError(err), err);
    return sanitizeError(spec_, err, sid);
  }
  noteRuntimeError(session, terminal ? "stream_closed" : "transport", err);
  invalidate(session);
  if (repeatable(method)) return again("MCP connection closed; rebuild failed: %w");
  startAutoReconnect();
  return sanitizeError(
      spec_,
      Errorf("MCP tool connection closed after dispatch; execution result is unknown and the call was not retried: %w",
             {err}),
      sid);
}

}  // namespace tw::plugin
