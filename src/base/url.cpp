#include "base/url.h"

#include <algorithm>

namespace tw::url {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether byte c must be %-escaped in the given part of a URL (RFC 3986 with
// Go's choices).
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims of reg-name, ":" and "[]" of host:port and [ipv6], and the
    // few characters a host could never %-encode anyway.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) {
  return Error::New("invalid URL escape " + Quote(s));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool has_escape = false;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      has_escape = true;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // A host may %-encode only non-ASCII bytes, and "%25" (a percent that
      // introduces an IPv6 zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        // Escapes in a zone may not introduce bytes a host could not hold.
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (!has_escape && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// Whether s is a valid %-encoded form of some text in the given mode; such
// raw forms are kept as the preferred encoding.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits an already parsed host into name and port.
void SplitHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port;
  std::string_view p;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
}

// Splits off a leading "scheme:". No scheme gives an empty scheme and the
// whole text.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal, optionally with an RFC 6874 zone: "[fe80::1%25en0]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + Quote(colon_port) + " after host");
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      TW_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      TW_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, close - zone), Mode::kZone));
      TW_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  TW_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    TW_ASSIGN_OR_RETURN(user.username, Unescape(userinfo, Mode::kUserPassword));
  } else {
    TW_ASSIGN_OR_RETURN(user.username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    TW_ASSIGN_OR_RETURN(std::string password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    user.password = std::move(password);
  }
  u.user = std::move(user);
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  TW_ASSIGN_OR_RETURN(u.path, Unescape(p, Mode::kPath));
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

Error SetFragment(URL& u, std::string_view f) {
  TW_ASSIGN_OR_RETURN(u.fragment, Unescape(f, Mode::kFragment));
  if (Escape(u.fragment, Mode::kFragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return {};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; })) {
    return Error::New("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  TW_ASSIGN_OR_RETURN(auto scheme_rest, GetScheme(raw));
  std::string scheme = std::move(scheme_rest.first);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  u.scheme = std::move(scheme);
  std::string_view rest = scheme_rest.second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds a colon would read as
    // a malformed scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TW_TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  TW_TRY(SetPath(u, rest));
  return u;
}

Error ParseError(std::string_view raw, const Error& cause) {
  return Error::WithCauses("parse " + Quote(raw) + ": " + cause.Message(), {cause});
}

void ParseQueryInto(std::string_view query, Values& values, Error* first_err) {
  while (!query.empty()) {
    std::string_view key;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      key = query;
      query = {};
    } else {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      if (first_err && !*first_err) *first_err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    Result<std::string> k = QueryUnescape(key);
    if (!k.ok()) {
      if (first_err && !*first_err) *first_err = k.error();
      continue;
    }
    Result<std::string> v = QueryUnescape(value);
    if (!v.ok()) {
      if (first_err && !*first_err) *first_err = v.error();
      continue;
    }
    values.Add(*k, *v);
  }
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (password) {
    out.push_back(':');
    out += Escape(*password, Mode::kUserPassword);
  }
  return out;
}

Result<URL> Parse(std::string_view raw) {
  std::string_view without_fragment = raw;
  std::string_view fragment;
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  Result<URL> u = ParseNoFragment(without_fragment);
  if (!u.ok()) return ParseError(without_fragment, u.error());
  if (fragment.empty()) return u;
  if (Error err = SetFragment(*u, fragment)) return ParseError(raw, err);
  return u;
}

std::string URL::Hostname() const {
  std::string h;
  SplitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  SplitHostPort(host, nullptr, &p);
  return p;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: RFC 3986 §4.2.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->password) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

Values URL::Query() const {
  Values v;
  ParseQueryInto(raw_query, v, nullptr);
  return v;
}

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string_view key, std::string_view value) {
  map_[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  Error err;
  ParseQueryInto(query, v, &err);
  if (err) return err;
  return v;
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Mode::kQueryComponent);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
std::string PathEscape(std::string_view s) {
  return Escape(s, Mode::kPathSegment);
}
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}

}  // namespace tw::url
