// Stored goal documents, read back from the session log: a document is
// restored or refused with a goal error, never both and never aborts; a
// refused document leaves the machine as it was; a restored goal is
// disarmed and its document, written again, restores to the same goal.

#include "fuzz.h"
#include "goal/machine.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(goal_state) {
  const std::string_view text = in.Text();
  goal::Machine m;
  Result<std::optional<goal::View>> v = m.Restore(text);
  if (!v.ok()) {
    TW_FUZZ_CHECK(As<goal::Error>(v.error()) != nullptr, "a refusal is not a goal error");
    TW_FUZZ_CHECK(!m.Get().has_value(), "a refused document changed the machine");
    return;
  }
  TW_FUZZ_CHECK(*v == m.Get(), "the restored view is not the machine's");
  if (*v) TW_FUZZ_CHECK((*v)->activation == "disarmed", "a restored goal is armed");
  Result<std::string> doc = m.Encode();
  TW_FUZZ_CHECK(doc.ok(), "a restored machine does not encode");
  if (!doc.ok()) return;
  goal::Machine again;
  Result<std::optional<goal::View>> back = again.Restore(*doc);
  TW_FUZZ_CHECK(back.ok(), "a written document is refused");
  if (!back.ok()) return;
  TW_FUZZ_CHECK(*back == *v, "a written document restores to another goal");
  Result<std::string> doc2 = again.Encode();
  TW_FUZZ_CHECK(doc2.ok() && *doc2 == *doc, "the document changes on a second write");
}

}  // namespace
}  // namespace tw::fuzz
