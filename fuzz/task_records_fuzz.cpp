// The task monitor's record readers (a task's snapshot, an audit event
// line, an idempotency record): any bytes either decode or fail, and what
// decodes is written back and reads back to the same record.

#include <string>

#include "fuzz.h"
#include "taskmonitor/model.h"
#include "taskmonitor/store.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(task_records) {
  const std::string_view text = in.Text();
  if (auto s = taskmonitor::DecodeSnapshot(text); s.ok()) {
    const std::string written = taskmonitor::EncodeSnapshot(*s);
    auto back = taskmonitor::DecodeSnapshot(written);
    TW_FUZZ_CHECK(back.ok(), "a written snapshot does not decode: " + Show(written));
    TW_FUZZ_CHECK(*back == *s, "a snapshot changed on its way through its file: " + Show(written));
    TW_FUZZ_CHECK(taskmonitor::EncodeSnapshot(*back) == written, "a snapshot encodes two ways");
    (void)s->Validate();
  } else {
    TW_FUZZ_CHECK(!s.error().Message().empty(), "a snapshot error without a message");
  }
  if (auto e = taskmonitor::DecodeEvent(text); e.ok()) {
    const std::string written = taskmonitor::EncodeEvent(*e);
    auto back = taskmonitor::DecodeEvent(written);
    TW_FUZZ_CHECK(back.ok(), "a written event does not decode: " + Show(written));
    TW_FUZZ_CHECK(*back == *e, "an event changed on its way through the log: " + Show(written));
    TW_FUZZ_CHECK(written.find('\n') == std::string::npos, "an encoded event spans lines");
  }
  if (auto r = taskmonitor::DecodeIdempotencyRecord(text); r.ok()) {
    const std::string written = taskmonitor::EncodeIdempotencyRecord(*r);
    auto back = taskmonitor::DecodeIdempotencyRecord(written);
    TW_FUZZ_CHECK(back.ok(), "a written idempotency record does not decode: " + Show(written));
    TW_FUZZ_CHECK(*back == *r, "an idempotency record changed on its way: " + Show(written));
  }
}

}  // namespace
}  // namespace tw::fuzz
