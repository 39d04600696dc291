#include "tool/builtin/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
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

// The canonical text of an IP literal (as sockets report it), or "".
std::string canonicalIP(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return "";
}

Result<std::vector<std::string>> systemResolve(const Context&, std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN] = {};
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const char* ip = nullptr;
    if (a->ai_family == AF_INET) {
      ip = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      ip = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    }
    if (ip != nullptr && std::find(out.begin(), out.end(), ip) == out.end()) out.emplace_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

// The refusal of host, which resolves to ip of the class `why`.
std::string refusal(std::string_view host, std::string_view ip, std::string_view why) {
  std::string_view article = "a ";
  if (HasPrefix(why, "not ")) {
    article = "";
  } else if (!why.empty() && std::string_view("aeiou").find(why[0]) != std::string_view::npos &&
             !HasPrefix(why, "uni")) {
    article = "an ";
  }
  return Sprintf("refusing to fetch internal address %s (resolves to %s, %s%s)", host, ip, article, why);
}

// Names that always mean this machine, whatever a resolver says.
bool loopbackName(std::string_view host) {
  std::string h = ToLowerASCII(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || HasSuffix(h, ".localhost");
}

bool looksLikeHTML(std::string_view body) {
  const std::string head = ToLowerASCII(body.substr(0, 512));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

std::string contentTypeShort(std::string_view value) {
  return std::string(TrimSpace(value.substr(0, value.find(';'))));
}

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions o) : o_(std::move(o)) {
    if (!o_.resolver) o_.resolver = systemResolve;
    if (!o_.address_class) o_.address_class = FetchAddressClass;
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

    auto [fetch_ctx, cancel] = WithTimeout(ctx, o_.timeout);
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
    if (text.empty()) return Sprintf("(empty body \xE2\x80\x94 status %s)", resp->status_text);
    return Sprintf("status %s \xC2\xB7 %s \xC2\xB7 %d bytes\n\n", resp->status_text, contentTypeShort(content_type),
                   static_cast<int64_t>(body->size())) +
           text;
  }

 private:
  // The class of ip that refuses it; "" when it may be connected to.
  std::string refused(std::string_view ip) const {
    const std::string canonical = canonicalIP(ip);
    if (canonical.empty()) return "not an IP address";
    return o_.address_class(canonical);
  }

  // The vetted addresses of a direct request's host.
  Result<std::vector<std::string>> vet(const Context& ctx, std::string_view host) const {
    if (loopbackName(host)) return Error::New(refusal(host, host, "loopback address"));
    std::vector<std::string> addrs;
    if (std::string literal = canonicalIP(host); !literal.empty()) {
      addrs.push_back(literal);
    } else {
      TW_ASSIGN_OR_RETURN(addrs, o_.resolver(ctx, host));
    }
    std::vector<std::string> allowed;
    std::string first_why;
    for (const std::string& a : addrs) {
      std::string why = refused(a);
      if (why.empty()) {
        allowed.push_back(canonicalIP(a));
      } else if (first_why.empty()) {
        first_why = why;
      }
    }
    if (!allowed.empty()) return allowed;
    if (!addrs.empty()) return Error::New(refusal(host, addrs.front(), first_why));
    return Errorf("no addresses for %s", host);
  }

  // The check of a proxied request's target, before the proxy hears of it:
  // an IP literal by its class, a name by what it resolves to here (a name
  // this machine cannot resolve is the proxy's to resolve).
  Error vetProxied(const Context& ctx, std::string_view host) const {
    if (loopbackName(host)) return Error::New(refusal(host, host, "loopback address"));
    if (std::string ip = canonicalIP(host); !ip.empty()) {
      if (std::string why = refused(ip); !why.empty()) return Error::New(refusal(host, ip, why));
      return {};
    }
    Result<std::vector<std::string>> addrs = o_.resolver(ctx, host);
    if (!addrs.ok()) return {};
    for (const std::string& a : *addrs) {
      if (std::string why = refused(a); !why.empty()) return Error::New(refusal(host, a, why));
    }
    return {};
  }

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
      if (*proxy) {
        // The target is judged here, before the proxy is contacted.
        if (Error err = vetProxied(ctx, hop_url->Hostname())) return Errorf("Get %q: %w", hop, err);
      }
      netclient::TransportOptions topts;
      topts.dial_timeout = o_.timeout;
      topts.tunnel_all = true;
      topts.vet_direct = [this](const Context& c, std::string_view host) { return vet(c, host); };
      // The socket's own address is judged once more where it is opened.
      topts.dial_check = [this](std::string_view ip) -> Error {
        if (std::string why = refused(ip); !why.empty()) return Error::New(refusal(ip, ip, why));
        return o_.dialer ? o_.dialer(ip) : Error();
      };
      TW_ASSIGN_OR_RETURN(std::shared_ptr<netclient::Transport> transport, netclient::NewTransport(topts, o_.proxy));
      netclient::Request req;
      req.method = "GET";
      req.url = hop;
      req.header.Set("User-Agent", "tarnwick-web-fetch/1.0");
      req.header.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
      auto resp = netclient::Client(transport).WithoutRedirects().Do(ctx, req);
      if (!resp.ok()) {
        if (const auto* pc = As<netclient::ProxyConnectError>(resp.error())) {
          return Errorf("Get %q: proxy CONNECT failed: %s", hop, pc->status);
        }
        return resp.error();
      }
      const int st = resp->status;
      const std::string location = resp->header.Get("Location");
      if (!((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.empty())) return resp;
      resp->Close();
      if (redirects + 1 >= kMaxRedirects) return Errorf("Get %q: stopped after %d redirects", hop, kMaxRedirects);
      auto next = netclient::ResolveLocation(*hop_url, location);
      if (!next.ok()) return Errorf("Get %q: failed to parse Location header %q: %w", hop, location, next.error());
      hop = *next;
    }
  }

  WebFetchOptions o_;
};

}  // namespace

std::string FetchAddressClass(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  uint8_t b[4] = {};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(b, &v4, 4);
  } else {
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "not an IP address";
    const uint8_t* a = v6.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) {
      std::memcpy(b, a + 12, 4);
    } else {
      static const uint8_t kZero[16] = {};
      if (std::memcmp(a, kZero, 15) == 0)
        return a[15] == 1 ? "loopback address" : a[15] == 0 ? "unspecified address" : "";
      if ((a[0] & 0xfe) == 0xfc) return "unique-local address";                          // fc00::/7
      if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local address";            // fe80::/10
      if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local address";            // fec0::/10
      if (a[0] == 0xff && (a[1] & 0x0f) <= 0x02) return "link-local multicast address";  // ff0X:: to ff02::
      return "";
    }
  }
  if (b[0] == 127) return "loopback address";
  if (b[0] == 0) return "unspecified address";  // 0.0.0.0/8: this host on this network
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return "private address";
  if (b[0] == 169 && b[1] == 254) return "link-local address";
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return "link-local multicast address";
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return "shared address (100.64.0.0/10)";
  return "";
}

bool blockedFetchIP(std::string_view ip) {
  return !FetchAddressClass(ip).empty();
}

ToolPtr NewWebFetch(WebFetchOptions options) {
  return std::make_shared<WebFetchTool>(std::move(options));
}

}  // namespace tw::tool::builtin
