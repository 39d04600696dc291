// Stored crash reports: any file is read whole or refused; a report that
// reads is sanitised idempotently, its sanitised form keeps every limit and
// writes and reads back to the same report.

#include "crashreport/crashreport.h"
#include "crashreport/internal.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(crash_report) {
  Result<crashreport::Report> r = crashreport::DecodeReport(in.Text());
  if (!r.ok()) return;
  crashreport::Report once = *r;
  crashreport::sanitizeReport(once);
  crashreport::Report twice = once;
  crashreport::sanitizeReport(twice);
  TW_FUZZ_CHECK_EQ(twice.message, once.message, "message sanitised twice");
  TW_FUZZ_CHECK_EQ(twice.stack, once.stack, "stack sanitised twice");
  TW_FUZZ_CHECK_EQ(twice.top_frame, once.top_frame, "top frame sanitised twice");
  TW_FUZZ_CHECK(once.message.size() <= 16384 && once.stack.size() <= 8192 && once.top_frame.size() <= 300 &&
                    once.version.size() <= 64 && once.error_type.size() <= 128,
                "a limit exceeded");
  Result<std::string> text = crashreport::EncodeReport(once);
  TW_FUZZ_CHECK(text.ok(), "a sanitised report does not write");
  if (!text.ok()) return;
  Result<crashreport::Report> back = crashreport::DecodeReport(*text);
  TW_FUZZ_CHECK(back.ok(), "a written report does not read: " + Show(*text));
  if (back.ok()) TW_FUZZ_CHECK_EQ(back->stack, once.stack, "stack after a round trip");
}

}  // namespace
}  // namespace tw::fuzz
