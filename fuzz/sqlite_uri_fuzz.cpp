// "file:" URIs of SQLite databases: a blank path is refused with its one
// message; any other path gives "file://" and an escaped absolute path that
// decodes back to the cleaned path, with no raw "?" or "#" before the query;
// a "_pragma" value survives the query encoding unchanged.

#include <string>

#include "base/path.h"
#include "base/url.h"
#include "fuzz.h"
#include "sqliteuri/sqliteuri.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(sqlite_uri) {
  const std::string path(in.Field());
  const std::string pragma(in.Field());
  url::Values params;
  if (!pragma.empty()) params.Add("_pragma", pragma);
  auto uri = sqliteuri::Disk(path, params);
  if (!uri.ok()) {
    TW_FUZZ_CHECK_EQ(uri.error().Message(), std::string("sqlite disk path is empty"), "an unexpected error");
    return;
  }
  const std::string& u = *uri;
  TW_FUZZ_CHECK(u.rfind("file://", 0) == 0, "not a file URI");
  const size_t q = u.find('?');
  const std::string escaped = u.substr(7, q == std::string::npos ? std::string::npos : q - 7);
  TW_FUZZ_CHECK(escaped.find('#') == std::string::npos, "a raw fragment mark in the path");
  auto decoded = url::PathUnescape(escaped);
  TW_FUZZ_CHECK(decoded.ok(), "the path does not decode");
  if (IsAbs(path)) TW_FUZZ_CHECK_EQ(*decoded, CleanPath(path), "the path does not round-trip");
  if (pragma.empty()) {
    TW_FUZZ_CHECK(q == std::string::npos, "a query without parameters");
  } else {
    auto values = url::ParseQuery(u.substr(q + 1));
    TW_FUZZ_CHECK(values.ok(), "the query does not parse");
    TW_FUZZ_CHECK_EQ(values->Get("_pragma"), pragma, "the pragma does not round-trip");
  }
}

}  // namespace
}  // namespace tw::fuzz
