// A frame a browser sends over the DevTools connection: the decoder gives a
// frame or an error with a text, never both; what it gives holds raw JSON
// members that are themselves valid JSON.

#include "base/json.h"
#include "browser/cdp/conn.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(cdp_frame) {
  Result<browser::cdp::Message> m = browser::cdp::DecodeMessage(in.Text());
  if (!m.ok()) {
    TW_FUZZ_CHECK(!m.error().Message().empty(), "an error without a text");
    return;
  }
  TW_FUZZ_CHECK(m->params.empty() || json::Valid(m->params.str()), "params that are not JSON");
  TW_FUZZ_CHECK(m->result.empty() || json::Valid(m->result.str()), "a result that is not JSON");
  if (m->error) {
    const Error err = browser::cdp::ProtocolErrorOf(*m->error);
    TW_FUZZ_CHECK(err.Message().rfind("cdp: ", 0) == 0, "a protocol error without its prefix");
  }
}

}  // namespace
}  // namespace tw::fuzz
