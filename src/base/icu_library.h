#pragma once

// ICU, loaded by the first character classification or text conversion
// that needs it rather than when the program starts: its common library and
// the data library it brings are among the largest the program would map
// and relocate at each start, and most runs (completion, --version, a chat
// that has not yet searched or converted a file) never call it. The files
// that use ICU call it only through this table.

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

namespace tw {

struct IcuLibrary {
  decltype(&::u_charType) charType;
  decltype(&::u_tolower) tolower;
  decltype(&::u_isUWhiteSpace) isUWhiteSpace;
  decltype(&::uscript_getScript) getScript;
  decltype(&::ucnv_open) open;
  decltype(&::ucnv_close) close;
  decltype(&::ucnv_reset) reset;
  decltype(&::ucnv_setToUCallBack) setToUCallBack;
  decltype(&::ucnv_setFromUCallBack) setFromUCallBack;
  decltype(&::ucnv_toUnicode) toUnicode;
  decltype(&::ucnv_toUCountPending) toUCountPending;
  decltype(&::ucnv_fromUnicode) fromUnicode;
  decltype(&::ucnv_getInvalidUChars) getInvalidUChars;
  // UTF-8 to UTF-16 and back, and full case mapping to lower case.
  decltype(&::u_strFromUTF8WithSub) strFromUTF8WithSub;
  decltype(&::u_strToUTF8) strToUTF8;
  decltype(&::u_strToLower) strToLower;
  // The callbacks that stop a conversion at the first bad sequence.
  UConverterToUCallback toUCallbackStop;
  UConverterFromUCallback fromUCallbackStop;
};

// The table, loaded once (thread-safe). ICU is a hard dependency of the
// program: when the library or one of its functions is missing, the
// process ends with "fatal: Unicode support is unavailable: ...", as a
// failed digest does.
const IcuLibrary& Icu();

}  // namespace tw
