// The stored conversation message, the record that session files and
// events keep: a text reads into a Message or is refused with an error;
// what the writer writes of a message that was read reads back, and writes
// again to the same bytes.

#include "base/json.h"
#include "fuzz.h"
#include "provider/message.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(stored_message) {
  const std::string_view text = in.Text();
  provider::Message m;
  const Error err = json::UnmarshalInto(text, m);
  if (err) {
    TW_FUZZ_CHECK(!err.Message().empty(), "a refusal without a message");
    return;
  }
  Result<std::string> written = json::Marshal(m);
  TW_FUZZ_CHECK(written.ok(),
                "a message that was read does not write: " + (written.ok() ? "" : written.error().Message()));
  if (!written.ok()) return;
  provider::Message again;
  const Error reread = json::UnmarshalInto(*written, again);
  TW_FUZZ_CHECK(!reread, "a written message does not read: " + reread.Message() + " text " + Show(*written));
  if (reread) return;
  Result<std::string> rewritten = json::Marshal(again);
  TW_FUZZ_CHECK(rewritten.ok(), "a message read back does not write");
  if (rewritten.ok()) TW_FUZZ_CHECK_EQ(*rewritten, *written, "a message written, read and written again changed");
}

}  // namespace
}  // namespace tw::fuzz
