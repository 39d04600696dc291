#pragma once

// URL parsing and escaping with the semantics of Go's net/url: the same
// accepted syntax, the same sets of characters left unescaped, and the same
// error texts ("parse \"x\": missing protocol scheme").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::url {

class Values;

// The user name and optional password of a URL's authority, unescaped.
struct Userinfo {
  std::string username;
  std::optional<std::string> password;

  // "user" or "user:password", escaped for an authority.
  std::string String() const;
};

// A parsed URL. Path and Fragment hold unescaped text; RawPath and
// RawFragment keep the original encoding only when it differs from the
// default one; RawQuery is kept encoded, without the "?".
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x@y" keeps "x@y" here
  std::optional<Userinfo> user;
  std::string host;  // "host" or "host:port", IPv6 in brackets
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "file:///x" style: scheme, empty authority omitted
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without ":", or "" when there is none.
  std::string Port() const;
  // The path in its encoded form (RawPath when it is a valid encoding of Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL reassembled in its encoded form.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx"; for logs.
  std::string Redacted() const;
  // The query parameters; malformed pairs are skipped.
  Values Query() const;
};

// Parses an absolute or relative URL. Errors read
// "parse \"<url>\": <reason>", e.g. "missing protocol scheme",
// "invalid URL escape \"%zz\"", "net/url: invalid control character in URL".
Result<URL> Parse(std::string_view raw);

// Query parameters: an ordered map from key to its values. Encode sorts by key.
class Values {
 public:
  // The first value under key, or "".
  std::string Get(std::string_view key) const;
  // Replaces the values under key with the one value.
  void Set(std::string_view key, std::string_view value);
  // Appends a value under key.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // "a=1&b=2&b=3": keys sorted, values in insertion order, query-escaped.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses "a=1&b=2". Fails with the first problem found ("invalid semicolon
// separator in query" or an escape error); use URL::Query for the lenient form.
Result<Values> ParseQuery(std::string_view query);

// Escaping for a query component: spaces become "+", everything except
// letters, digits and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape ("+" is a space). Fails with
// "invalid URL escape \"%zz\"" on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment: like QueryEscape but spaces become %20 and
// ":@&=+$" stay as they are.
std::string PathEscape(std::string_view s);
// The inverse of PathEscape ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

}  // namespace tw::url
