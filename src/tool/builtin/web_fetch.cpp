/*
 * Implements the web_fetch tool: one URL in, a status line and readable text out. Execute checks
 * the arguments and the network switch, lets send obtain the final response, then reads, converts
 * and trims the body. send handles one hop per loop turn, so proxy choice and address guard apply
 * anew after each redirect. Both work under one deadline set in Execute.
 */
#include "tool/builtin/web_fetch.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "netclient/guard.h"
#include "netclient/http.h"
#include "tool/builtin/html_text.h"

namespace tw::tool::builtin {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxRedirects = 10;
constexpr Duration kDefaultTimeout = std::chrono::seconds(15);

struct webFetchArgs {
  std::string url;
};
TW_JSON_FIELDS(webFetchArgs, TW_JSON_FIELD(url, "url"));

// Looks only at the first 512 bytes, ignoring case, so that a page served with a missing or wrong
// media type is still reduced to text.
bool looksLikeHTML(std::string_view body) {
  const std::string head = ToLowerASCII(body.substr(0, 512));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

// Drops parameters: "text/html; charset=utf-8" becomes "text/html". Without a semicolon find gives
// npos and substr keeps the whole value.
std::string contentTypeShort(std::string_view value) {
  return std::string(TrimSpace(value.substr(0, value.find(';'))));
}

class WebFetchTool final : public Tool {
 public:
  // The guard is built from o_, not from o, which has already been moved from. This relies on o_
  // being declared before guard_, since members are initialized in declaration order.
  explicit WebFetchTool(WebFetchOptions o)
      : o_(std::move(o)), guard_({.address_class = o_.address_class, .resolver = o_.resolver, .dialer = o_.dialer}) {
    if (o_.timeout <= Duration::zero()) o_.timeout = kDefaultTimeout;
  }
  std::string Name() const override { return "web_fetch"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable text "
           "(scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown bodies come back "
           "verbatim. Use to read documentation pages, API responses, or source files hosted somewhere the local "
           "filesystem can't reach.";
  }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"url":{"type":"string","description":"Absolute URL beginning with http:// or https://"}},"required":["url"]})";
  }

  // An HTTP error status is not a failure of the tool: a 404 page comes back as text with its
  // status in the first line. Errors are kept for bad arguments, a refused or failed request and a
  // body that could not be read.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    webFetchArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.url.empty()) return Error::New("url is required");
    auto parsed = url::Parse(args.url);
    if (!parsed.ok()) return Error::New("url must be an absolute http(s) address");
    const std::string scheme = ToLowerASCII(parsed->scheme);
    if (scheme != "http" && scheme != "https") return Error::New("url must be an absolute http(s) address");
    if (!o_.network) {
      return Errorf("fetch %s: the network is off for this session ([sandbox] network = false)", args.url);
    }

    // The one deadline covers all redirect hops and the reading of the body, so a server that
    // stalls halfway through ends in a "read body" error.
    auto [fetch_ctx, cancel] = WithTimeout(ctx, o_.timeout);
    // Cancels the context on every return path. It must live until the body has been read, because
    // the read still depends on that context.
    struct Cancel {
      std::function<void()> fn;
      ~Cancel() { fn(); }
    } release{cancel};

    auto resp = send(fetch_ctx, args.url);
    if (!resp.ok()) return Errorf("fetch %s: %w", args.url, resp.error());
    auto body = resp->ReadAll(kMaxBody);
    resp->Close();
    if (!body.ok()) return Errorf("read body: %w", body.error());
    const std::string content_type = ToLowerASCII(resp->header.Get("Content-Type"));
    std::string text;
    if (content_type.find("text/html") != std::string::npos || looksLikeHTML(*body)) {
      text = htmlToText(*body);
    } else {
      text = *body;
    }
    text = std::string(TrimSpace(text));
    // Also reached when a body had bytes but nothing is left after conversion and trimming.
    if (text.empty()) return Sprintf("(empty body \xE2\x80\x94 status %s)", resp->status_text);
    // The size is that of the body as read, before conversion and trimming: a 5120-byte page says
    // 5120 however short its text is. A longer body counts as the 1048576 bytes kept.
    return Sprintf("status %s \xC2\xB7 %s \xC2\xB7 %d bytes\n\n", resp->status_text, contentTypeShort(content_type),
                   static_cast<int64_t>(body->size())) +
           text;
  }

 private:
  // Sends the GET and follows redirects by hand; every hop gets its own
  // transport, proxy choice and address guard.
  Result<netclient::Response> send(const Context& ctx, const std::string& first_url) const {
    TW_ASSIGN_OR_RETURN(netclient::ProxySelector select, netclient::ProxyFunc(o_.proxy));
    std::string hop = first_url;
    for (int redirects = 0;; ++redirects) {
      auto hop_url = url::Parse(hop);
      if (!hop_url.ok()) return Errorf("Get %q: %w", hop, hop_url.error());
      auto proxy = select(*hop_url);
      if (!proxy.ok()) return Errorf("Get %q: resolve proxy: %w", hop, proxy.error());
      // An empty choice means a direct connection, whose addresses are vetted by the guard armed
      // on the transport below.
      if (*proxy) {
        // The target is judged here, before the proxy is contacted.
        if (Error err = guard_.VetProxied(ctx, hop_url->Hostname())) return Errorf("Get %q: %w", hop, err);
      }
      netclient::TransportOptions topts;
      topts.dial_timeout = o_.timeout;
      // Makes plain http requests use a CONNECT tunnel through the proxy as well, not just https
      // ones.
      topts.tunnel_all = true;
      // The socket's own address is judged once more where it is opened.
      guard_.Arm(topts);
      TW_ASSIGN_OR_RETURN(std::shared_ptr<netclient::Transport> transport, netclient::NewTransport(topts, o_.proxy));
      netclient::Request req;
      req.method = "GET";
      req.url = hop;
      req.header.Set("User-Agent", "tarnwick-web-fetch/1.0");
      req.header.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
      // The client must not follow redirects itself, or the next target would skip the checks at
      // the top of this loop.
      auto resp = netclient::Client(transport).WithoutRedirects().Do(ctx, req);
      if (!resp.ok()) {
        if (const auto* pc = As<netclient::ProxyConnectError>(resp.error())) {
          return Errorf("Get %q: proxy CONNECT failed: %s", hop, pc->status);
        }
        return resp.error();
      }
      const int st = resp->status;
      const std::string location = resp->header.Get("Location");
      // A redirect status without a Location is handed back as the final answer.
      if (!((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.empty())) return resp;
      resp->Close();
      // The count starts at 0, so the tenth redirect arrives with redirects at 9 and ends the
      // fetch: at most nine are followed, which makes ten requests.
      if (redirects + 1 >= kMaxRedirects) return Errorf("Get %q: stopped after %d redirects", hop, kMaxRedirects);
      // A relative Location is resolved against the current hop, not the first URL.
      auto next = netclient::ResolveLocation(*hop_url, location);
      if (!next.ok()) return Errorf("Get %q: failed to parse Location header %q: %w", hop, location, next.error());
      hop = *next;
    }
  }

  WebFetchOptions o_;
  netclient::AddressGuard guard_;
};

}  // namespace

std::string FetchAddressClass(std::string_view ip) {
  return netclient::AddressClass(ip);
}

bool blockedFetchIP(std::string_view ip) {
  return !FetchAddressClass(ip).empty();
}

ToolPtr NewWebFetch(WebFetchOptions options) {
  return std::make_shared<WebFetchTool>(std::move(options));
}

}  // namespace tw::tool::builtin
