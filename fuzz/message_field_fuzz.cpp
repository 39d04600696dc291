// Field reads of stored message records: the first field of the input names
// the field, the rest is the record. Extraction accepts or refuses without
// aborting; an extracted member is valid JSON; reading it in ranges of any
// limit always advances and joins to the whole text.

#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "session/message_field.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(message_field) {
  const int64_t limit = static_cast<int64_t>(in.Byte() % 9);
  const std::string field(in.Field());
  const std::string_view record = in.TakeRest();
  auto text = session::extractMessageField(record, field.empty() ? "content" : field);
  if (!text.ok()) return;
  if (field != "canonicalMessage") TW_FUZZ_CHECK(json::Valid(*text), "an extracted member is not JSON");
  std::string joined;
  int64_t offset = 0;
  for (;;) {
    session::MessageFieldPage page;
    session::fillMessageFieldPage(page, *text, offset, limit);
    joined += page.data;
    if (page.next_offset == 0) break;
    TW_FUZZ_CHECK(page.next_offset > offset, "a range that does not advance");
    offset = page.next_offset;
  }
  TW_FUZZ_CHECK(joined == *text, "the ranges do not join to the field");
}

}  // namespace
}  // namespace tw::fuzz
