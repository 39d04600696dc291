/*
 * Sends JSON requests to bot providers and sorts their failures into those worth retrying and
 * those that are final. HTTPClient builds the client that RequestJSON takes; RequestJSON marks
 * passing failures through NewTemporaryError, and IsTemporary recognises them later, even after
 * wrapping. SplitChunks cuts long texts by code point, and NewAdapter picks the adapter for a
 * saved connection.
 */
#include <chrono>

#include "base/error.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/botchannels/adapters.h"

namespace tw::desktop::botchannels {
namespace {

constexpr size_t kMaxResponseBytes = 2 << 20;

}  // namespace

// The message is copied first because the typed payload then takes the original by move.
Error NewTemporaryError(std::string message) {
  std::string text = message;
  return Error::Typed(TemporaryError{std::move(message)}, std::move(text));
}

bool IsTemporary(const Error& err) {
  return err && As<TemporaryError>(err) != nullptr;
}

// With redirects off, a 302 comes back to RequestJSON as a plain status and ends as an error. The
// proxy is kept beside the client for connections not made through it.
Result<BotClient> HTTPClient(const netclient::ProxySpec& proxy) {
  Result<netclient::Client> client = netclient::NewHTTPClient({}, proxy);
  if (!client.ok()) return Error::New("invalid bot proxy configuration");
  return BotClient{client->WithTimeout(std::chrono::seconds(45)).WithoutRedirects(), proxy};
}

Result<json::Value> RequestJSON(const Context& ctx, const netclient::Client& client, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::optional<std::string>& body) {
  Result<::tw::url::URL> parsed = ::tw::url::Parse(url);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    return Error::New("invalid provider request");
  }
  netclient::Request req;
  req.method = body ? "POST" : "GET";
  req.url = url;
  if (body) req.body = *body;
  req.header.Set("Content-Type", "application/json");
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  // The client's own texts may carry the URL, and so the token: none of
  // them is passed on.
  Result<netclient::Response> resp = client.Do(ctx, std::move(req));
  if (!resp.ok()) return NewTemporaryError("provider connection failed");
  if (resp->status < 200 || resp->status > 299) {
    const std::string text = "provider HTTP " + std::to_string(resp->status);
    // 429 and 5xx may pass with time, so they are temporary; a 302 or 404 is final.
    if (resp->status == 429 || resp->status >= 500) return NewTemporaryError(text);
    return Error::New(text);
  }
  // One byte beyond the limit is requested so that a body of exactly 2097152 bytes passes while a
  // longer one is noticed without reading it all.
  Result<std::string> data = resp->ReadAll(kMaxResponseBytes + 1);
  if (!data.ok()) return NewTemporaryError("provider response interrupted");
  if (data->size() > kMaxResponseBytes) return Error::New("provider response exceeded limit");
  Result<json::Value> v = json::Value::Parse(*data);
  if (!v.ok()) return Error::New("invalid provider response");
  return std::move(*v);
}

// The chunks are views into text, which must outlive them.
std::vector<std::string_view> SplitChunks(std::string_view text, size_t max) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Checked before the next code point is taken, so a text of exactly max code points stays one
    // chunk. With max 1800, 3601 code points give 1800, 1800 and 1.
    if (count == max) {
      out.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    i += DecodeRune(text.substr(i)).size;
    ++count;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace tw::desktop::botchannels

namespace tw::desktop::botchannels {

std::unique_ptr<Adapter> NewAdapter(const BotClient& client, const Saved& connection, const Endpoints& endpoints,
                                    Clock* clock) {
  Clock& c = clock ? *clock : RealClock();
  if (connection.config.provider == "weixin") return newWeixinAdapter(client, connection, endpoints.weixin, c);
  if (connection.config.provider == "telegram") return newTelegramAdapter(client, connection, endpoints.telegram);
  // Lark and Feishu share one adapter and differ in the base address alone.
  const std::string& base = connection.config.provider == "lark" ? endpoints.lark : endpoints.feishu;
  return newFeishuAdapter(client, connection, base, c);
}

}  // namespace tw::desktop::botchannels
