/*
 * Routes what a server sends during a session to the callbacks registered for it, and builds the
 * texts and root URI that go with it. Both routers follow one pattern: look up under the mutex,
 * copy the callback, release, then call. Progress reports pass through progressTokenKey to find
 * their callback and through formatMCPProgress to become its text. Unregister functions hold the
 * shared state weakly, so calling one after its router is gone does nothing.
 */
#include "plugin/notifications.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::plugin {

std::function<void()> notificationRouter::registerNotification(std::string_view method, callback cb) {
  const std::string m(TrimSpace(method));
  if (m.empty() || !cb) return [] {};
  uint64_t id;
  {
    std::lock_guard lock(st_->mu);
    // Ids grow and are not reused, so calling an old unregister function again cannot remove a
    // later listener.
    id = ++st_->next_id;
    st_->listeners[m][id] = std::move(cb);
  }
  return [weak = std::weak_ptr<state>(st_), m, id] {
    std::shared_ptr<state> st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    auto it = st->listeners.find(m);
    if (it == st->listeners.end()) return;
    it->second.erase(id);
    // Drops the method with its last listener, so that methods() counts only methods still
    // listened to.
    if (it->second.empty()) st->listeners.erase(it);
  };
}

void notificationRouter::dispatchNotification(std::string_view method, std::string_view params) {
  std::vector<callback> calls;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->listeners.find(std::string(method));
    if (it == st_->listeners.end()) return;
    // Copied in id order, which is registration order. A listener removed after this point still
    // receives the current notification.
    for (const auto& [id, cb] : it->second) calls.push_back(cb);
  }
  for (const callback& cb : calls) {
    const std::string copy(params);
    cb(copy);
  }
}

size_t notificationRouter::methods() const {
  std::lock_guard lock(st_->mu);
  return st_->listeners.size();
}

std::function<void()> progressRouter::registerProgress(std::string key, progressFunc cb) {
  if (key.empty() || !cb) return [] {};
  {
    std::lock_guard lock(st_->mu);
    st_->sinks[key] = std::move(cb);
  }
  return [weak = std::weak_ptr<state>(st_), key] {
    std::shared_ptr<state> st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    st->sinks.erase(key);
  };
}

bool progressRouter::dispatchProgress(std::string_view params) {
  Result<json::Value> v = json::Value::Parse(params);
  if (!v.ok() || !v->IsObject()) return false;
  std::optional<json::Value> token = v->Find("progressToken");
  // The key must match the registered one: the number 17 and the text "17" both give "17".
  const std::string key = token ? progressTokenKey(*token) : std::string();
  if (key.empty()) return false;
  progressFunc cb;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->sinks.find(key);
    if (it == st_->sinks.end()) return false;
    cb = it->second;
  }
  // A missing or non-numeric field counts as absent and is left out of the line, rather than
  // rejecting the report.
  auto number = [&](std::string_view name) -> std::optional<double> {
    std::optional<json::Value> m = v->Find(name);
    if (!m || !m->IsNumber()) return std::nullopt;
    Result<double> d = m->AsDouble();
    return d.ok() ? std::optional<double>(*d) : std::nullopt;
  };
  std::optional<json::Value> message = v->Find("message");
  cb(formatMCPProgress(message && message->IsString() ? message->AsString() : "", number("progress"), number("total")));
  return true;
}

void progressRouter::clear() {
  std::lock_guard lock(st_->mu);
  st_->sinks.clear();
}

std::string formatMCPNumber(double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // need over 320 after it.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return json::FormatDouble(v);
  return std::string(buf, r.ptr);
}

std::string progressTokenKey(const json::Value& token) {
  if (token.IsString()) return std::string(token.AsString());
  if (token.IsNumber()) {
    Result<double> d = token.AsDouble();
    // Going through a double makes 17 and 17.0 the same key, "17".
    return d.ok() ? formatMCPNumber(*d) : std::string(token.NumberText());
  }
  return "";
}

std::string formatMCPProgress(std::string_view message, std::optional<double> progress, std::optional<double> total) {
  std::string text(TrimSpace(message));
  if (text.empty()) text = "MCP progress";
  // A total without progress is dropped, so "Done" with only a total of 4 gives "Done\n".
  if (progress && total) return text + " (" + formatMCPNumber(*progress) + "/" + formatMCPNumber(*total) + ")\n";
  if (progress) return text + " (" + formatMCPNumber(*progress) + ")\n";
  return text + "\n";
}

std::vector<mcpRoot> mcpRoots(std::string_view workspace_root) {
  std::string root(TrimSpace(workspace_root));
  if (root.empty()) return {};
  // A relative root is taken from the process's current directory; if that cannot be read, no root
  // is offered.
  if (!IsAbs(root)) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    root = JoinPath(cwd, root);
  }
  root = CleanPath(root);
  std::string uri = "file://";
  // Works on bytes, so each byte of a UTF-8 character is escaped by itself: "é" becomes "%C3%A9".
  // Unsigned matters, as a negative char would print more than two hex digits. The slash is kept,
  // so the path keeps its structure.
  for (unsigned char c : root) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  std::string name = root == "/" ? "/" : Base(root);
  return {mcpRoot{std::move(uri), std::move(name)}};
}

}  // namespace tw::plugin
