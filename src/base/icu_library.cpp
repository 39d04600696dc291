/*
 * Fills a table of ICU function pointers from the shared library on the first call of Icu and
 * hands out the same table afterwards. The soname and the symbol names both come from the ICU
 * headers of the build, so the pointers fit their declared types. A failure ends the process, so
 * callers need no check of their own.
 */
#include "base/icu_library.h"

#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sharedlib.h"

// ICU's headers rename each function to carry the library's major version
// (ucnv_open is ucnv_open_72): the symbol to look up is the renamed one.
#define TW_ICU_SYMBOL_TEXT(name) #name
// The extra step lets the preprocessor expand name before # makes it a string. Used directly,
// TW_ICU_SYMBOL_TEXT would give the plain name without the version suffix.
#define TW_ICU_SYMBOL(name) TW_ICU_SYMBOL_TEXT(name)

namespace tw {

namespace {

// The soname of the ABI the headers describe.
const std::string& icuSoname() {
  static const std::string name = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  return name;
}

// The && chain ends at the first symbol that fails, so the table counts as loaded only when each
// lookup succeeded. A field added to IcuLibrary needs its own lookup here.
bool resolveIcu(const SharedLibrary& so, IcuLibrary& t, Error& e) {
  return so.Resolve(TW_ICU_SYMBOL(u_charType), t.charType, e) && so.Resolve(TW_ICU_SYMBOL(u_tolower), t.tolower, e) &&
         so.Resolve(TW_ICU_SYMBOL(u_isUWhiteSpace), t.isUWhiteSpace, e) &&
         so.Resolve(TW_ICU_SYMBOL(uscript_getScript), t.getScript, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_open), t.open, e) && so.Resolve(TW_ICU_SYMBOL(ucnv_close), t.close, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_reset), t.reset, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_setToUCallBack), t.setToUCallBack, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_setFromUCallBack), t.setFromUCallBack, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_toUnicode), t.toUnicode, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_toUCountPending), t.toUCountPending, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_fromUnicode), t.fromUnicode, e) &&
         so.Resolve(TW_ICU_SYMBOL(ucnv_getInvalidUChars), t.getInvalidUChars, e) &&
         so.Resolve(TW_ICU_SYMBOL(u_strFromUTF8WithSub), t.strFromUTF8WithSub, e) &&
         so.Resolve(TW_ICU_SYMBOL(u_strToUTF8), t.strToUTF8, e) &&
         so.Resolve(TW_ICU_SYMBOL(u_strToLower), t.strToLower, e) &&
         so.Resolve(TW_ICU_SYMBOL(UCNV_TO_U_CALLBACK_STOP), t.toUCallbackStop, e) &&
         so.Resolve(TW_ICU_SYMBOL(UCNV_FROM_U_CALLBACK_STOP), t.fromUCallbackStop, e);
}

}  // namespace

const IcuLibrary& Icu() {
  static const LoadedTable<IcuLibrary> once = LoadTable<IcuLibrary>(icuSoname().c_str(), "Unicode support", resolveIcu);
  if (once.err) {
    std::fprintf(stderr, "fatal: %s\n", once.err.Message().c_str());
    std::abort();
  }
  return once.lib;
}

}  // namespace tw
