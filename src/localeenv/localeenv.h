#pragma once

// A UTF-8 locale for child processes whose environment names none, so that
// programs print and read non-ASCII text the way this program expects.

#include <string>
#include <string_view>
#include <vector>

namespace tw::localeenv {

// Returns env ("NAME=value" entries) unchanged when it holds a non-empty
// LANG, LC_ALL or LC_CTYPE, or when the system has no UTF-8 locale.
// Otherwise returns every entry except the LANG ones, in order, followed by
// "LANG=<the system's UTF-8 locale>". The locale is discovered once per
// process ("/usr/bin/locale -a", at most 1 s); concurrent first callers wait
// for that one discovery. Thread-safe.
std::vector<std::string> DefaultUTF8(std::vector<std::string> env);

// The UTF-8 locale chosen from the output of "locale -a" (names separated by
// white space): the first name that, lower-cased and without "-", is
// "c.utf8", else the first that is "en_us.utf8", else the first that ends
// with ".utf8"; empty when there is none. The name is returned as listed.
std::string selectUTF8(std::string_view listing);

}  // namespace tw::localeenv
