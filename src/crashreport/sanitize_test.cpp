#include <gtest/gtest.h>

#include "base/strings.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"

namespace tw::crashreport {
namespace {

TEST(SanitizeTest, TenPassesInOrderAndIdempotent) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"open /Users/me/src/x", "open /Users/_/src/x"},
      {"at /home/alice/w and C:\\Users\\bob\\w", "at /home/_/w and C:\\Users\\_\\w"},
      {"mail me@example.com now", "mail [redacted-email] now"},
      {"Authorization Bearer abcdefghij0123456789", "Authorization Bearer [redacted]"},
      {"api_key=abc", "api_key=[redacted]"},
      {"password: \"hunter2\", next", "password=[redacted], next"},
      {"MY_API_KEY is set", "[redacted-env] is set"},
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl", "jwt [redacted-jwt]"},
      {"key sk-proj-abcdefghijklmnop1234", "key [redacted-key]"},
      {"sum 0123456789abcdef0123456789abcdef", "sum [redacted-hex]"},
      {"b64 QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq==", "b64 [redacted-token]"},
      {"id abc_defghijklmnopqrstuvwxyz_abcdefghijklmnopqrstuvwxyz", "id [redacted-token]"},
      {"  plain text stays  ", "plain text stays"},
      // The base64 pass takes the "/" after the user name's "_"; the marker
      // that then follows it is no user name on a second pass.
      {"/Users/m/wan" + std::string(35, 'y') + "storto4Z", "/Users/_"},
  };
  for (const Case& c : cases) {
    const std::string once = sanitizeText(c.in, 4096);
    EXPECT_EQ(once, c.want) << c.in;
    EXPECT_EQ(sanitizeText(once, 4096), once) << c.in;
  }
}

TEST(SanitizeTest, StackKeepsNamesAndFileBaseNames) {
  const std::string stack =
      "thread 12 [running]:\n"
      "store.Open(0x1, {0x2})\n"
      "\t/Users/me/w/x/store.cpp:89 +0x1f\n"
      "tw::x::Y::run(int, char const*)\n"
      "\tC:\\src\\y.h:7";
  const std::string want =
      "thread 12 [running]:\n"
      "store.Open(...)\n"
      "\t<path>/store.cpp:89\n"
      "tw::x::Y::run(...)\n"
      "\t<path>/y.h:7";
  const std::string got = sanitizeStack(stack);
  EXPECT_EQ(got, want);
  EXPECT_EQ(sanitizeStack(got), got);
  const std::string joined = "/Users/m/wan" + std::string(35, 'y') + "storto4Z";
  EXPECT_EQ(sanitizeStack(joined), "/Users/_");
}

TEST(SanitizeTest, TopFrameSkipsTheCapture) {
  const std::string stack =
      "thread 1 [running]:\n"
      "tw::crashreport::CurrentStack(...)\n\t<path>/fatal_linux.cpp:10\n"
      "std::terminate(...)\n\t<path>/eh_terminate.cpp:58\n"
      "tw::cli::runWithCrashCapture(...)\n\t<path>/entry.cpp:3\n"
      "tw::store::Open(...)\n\t<path>/store.cpp:89\n"
      "main(...)\n\t<path>/main.cpp:2";
  EXPECT_EQ(topFrame(stack), "tw::store::Open <path>/store.cpp:89");
  EXPECT_EQ(topFrame("tw::crashreport::X(...)\n\t<path>/a.cpp:1"), "tw::crashreport::X <path>/a.cpp:1");
  EXPECT_EQ(topFrame("no frames here"), "");
}

TEST(SanitizeTest, ClipNeverSplitsACharacter) {
  EXPECT_EQ(clip("aé", 2), "a");
  EXPECT_EQ(clip("aé", 3), "aé");
  EXPECT_EQ(clip("abc", 2), "ab");
}

TEST(SanitizeTest, ReportFieldsFixedAndClipped) {
  Report r;
  r.kind = "other";
  r.version = " ";
  r.os = "linux";
  r.arch = "amd64";
  r.message = Repeat("ab ", 7000) + " me@example.com";
  r.error_type = Repeat("t ", 200);
  sanitizeReport(r);
  EXPECT_EQ(r.kind, "crash");
  EXPECT_EQ(r.schema_version, 2);
  EXPECT_EQ(r.source, "cli");
  EXPECT_EQ(r.label, "panic");
  EXPECT_EQ(r.version, "unknown");
  EXPECT_EQ(r.message.size(), 16384u);
  // Clipped to 128 bytes, and the space the cut left at the end trimmed as
  // a second sanitising would.
  EXPECT_EQ(r.error_type, TrimSpace(Repeat("t ", 64)));
  Report again = r;
  sanitizeReport(again);
  EXPECT_EQ(again.message, r.message);
  EXPECT_EQ(again.error_type, r.error_type);
}

}  // namespace
}  // namespace tw::crashreport
