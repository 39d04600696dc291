#pragma once

// "file:" URIs of on-disk SQLite databases, for connections opened with
// SQLITE_OPEN_URI. The path is made absolute and escaped as a URI path, so
// that "?", "#" and "%" in a directory or file name reach SQLite as part of
// the name and never as a query, a fragment or an escape.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace tw::sqliteuri {

// "file://<absolute escaped path>?<params>": parameter names sorted, each
// value query-escaped and repeated per value; no "?" without parameters.
// A blank path fails with "sqlite disk path is empty". The connection layer
// of package projectiondb runs every "_pragma" value as a pragma statement
// on each new connection, in the order given.
Result<std::string> Disk(std::string_view path, const url::Values& params = {});

}  // namespace tw::sqliteuri
