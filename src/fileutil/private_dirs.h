#pragma once

// Making the private directories our stores keep their files in.

#include <string_view>

#include "base/error.h"

namespace tw::fileutil {

// Makes dir and each missing parent with mode 0700 (the umask applies); a
// directory that is there already is left as it is, its mode untouched. An
// element that exists but is no directory fails with "mkdir <element>: ..."
// (ENOTDIR), any other failure with the mkdir's error for the element it
// could not make. An empty dir, "/" and "." need nothing. The path is used
// as given: a caller that wants it cleaned cleans it first.
Error MakePrivateDirs(std::string_view dir);

}  // namespace tw::fileutil
