#include "base/icu_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// The loaded table answers as the linked library did: character classes,
// scripts, and a strict conversion that stops at the first bad sequence.
TEST(IcuLibrary, ClassifiesAndConvertsThroughTheLoadedLibrary) {
  const IcuLibrary& icu = Icu();
  EXPECT_EQ(icu.charType(U'Ä'), U_UPPERCASE_LETTER);
  EXPECT_EQ(icu.tolower(U'Ä'), static_cast<UChar32>(U'ä'));
  EXPECT_TRUE(icu.isUWhiteSpace(0x3000));
  UErrorCode st = U_ZERO_ERROR;
  EXPECT_EQ(icu.getScript(0x4E2D, &st), USCRIPT_HAN);
  EXPECT_TRUE(U_SUCCESS(st));

  st = U_ZERO_ERROR;
  UConverter* cnv = icu.open("gb18030", &st);
  ASSERT_TRUE(U_SUCCESS(st)) << static_cast<int>(st);
  icu.setToUCallBack(cnv, icu.toUCallbackStop, nullptr, nullptr, nullptr, &st);
  const std::string good = "\xd6\xd0";  // U+4E2D in GB18030
  UChar out[8];
  UChar* tgt = out;
  const char* src = good.data();
  icu.toUnicode(cnv, &tgt, out + 8, &src, src + good.size(), nullptr, true, &st);
  ASSERT_TRUE(U_SUCCESS(st)) << static_cast<int>(st);
  ASSERT_EQ(tgt - out, 1);
  EXPECT_EQ(out[0], 0x4E2D);

  icu.reset(cnv);
  st = U_ZERO_ERROR;
  const std::string bad = "\xd6\x7f";
  tgt = out;
  src = bad.data();
  icu.toUnicode(cnv, &tgt, out + 8, &src, src + bad.size(), nullptr, true, &st);
  EXPECT_TRUE(U_FAILURE(st));
  icu.close(cnv);
}

}  // namespace
}  // namespace tw
