// URL parsing and escaping: a parsed URL written back reads again to the
// same URL; every escape is undone by its unescape; a strictly parsed query
// written back reads again to the same parameters.

#include "base/url.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

TW_FUZZ_TARGET(url) {
  const std::string_view text = in.Text();

  Result<url::URL> u = url::Parse(text);
  if (u.ok()) {
    const std::string s = u->String();
    Result<url::URL> again = url::Parse(s);
    // As in Go, a zone of an IPv6 host may hold raw bytes above 0x7F but not
    // their escapes, which is how such a host is written: no round trip.
    const bool zone_bytes = u->host.find('%') != std::string::npos && !IsAscii(u->host);
    TW_FUZZ_CHECK(again.ok() || zone_bytes, "a written URL does not parse: " + Show(s) + " from " + Show(text));
    if (again.ok()) TW_FUZZ_CHECK_EQ(again->String(), s, "a written URL reads back changed");
    (void)u->Hostname();
    (void)u->Port();
    (void)u->Redacted();
    (void)u->Query().Encode();
    if (u->user && u->user->password && !u->user->password->empty()) {
      const std::string redacted = u->Redacted();
      TW_FUZZ_CHECK(redacted.find("xxxxx") != std::string::npos, "Redacted kept the password: " + Show(redacted));
    }
  } else {
    TW_FUZZ_CHECK(u.error().Message().starts_with("parse "), "error text: " + u.error().Message());
  }

  Result<std::string> q = url::QueryUnescape(url::QueryEscape(text));
  TW_FUZZ_CHECK(q.ok() && *q == text, "QueryUnescape does not undo QueryEscape");
  Result<std::string> p = url::PathUnescape(url::PathEscape(text));
  TW_FUZZ_CHECK(p.ok() && *p == text, "PathUnescape does not undo PathEscape");

  Result<url::Values> values = url::ParseQuery(text);
  if (values.ok()) {
    const std::string encoded = values->Encode();
    Result<url::Values> again = url::ParseQuery(encoded);
    TW_FUZZ_CHECK(again.ok(), "an encoded query does not parse: " + Show(encoded));
    if (again.ok()) TW_FUZZ_CHECK(again->Map() == values->Map(), "an encoded query reads back changed");
  }
}

}  // namespace
}  // namespace tw::fuzz
