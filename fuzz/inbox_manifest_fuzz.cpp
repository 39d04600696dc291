// The inbox manifest and prompt envelope readers: any bytes either decode or
// fail, and whatever decodes is written back (indented, as the store writes
// the manifest; compact, as bodies are stored) and reads back to the same
// record, still valid.

#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "sessioninbox/records.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(inbox_manifest) {
  const std::string_view text = in.Text();
  auto m = sessioninbox::decodeManifest(text);
  if (m.ok()) {
    auto written = json::MarshalIndent(*m, "", "  ");
    TW_FUZZ_CHECK(written.ok(), "a decoded manifest does not encode");
    auto back = sessioninbox::decodeManifest(*written + "\n");
    TW_FUZZ_CHECK(back.ok(), "a written manifest does not decode: " + Show(*written));
    TW_FUZZ_CHECK(*back == *m, "a manifest changed on its way through the file: " + Show(*written));
  }
  auto env = json::Unmarshal<sessioninbox::PromptEnvelope>(text);
  if (env.ok()) {
    auto body = json::Marshal(*env);
    TW_FUZZ_CHECK(body.ok(), "a decoded envelope does not encode");
    auto back = json::Unmarshal<sessioninbox::PromptEnvelope>(*body);
    TW_FUZZ_CHECK(back.ok(), "a written envelope does not decode: " + Show(*body));
    TW_FUZZ_CHECK(*back == *env, "an envelope changed on its way through its body file: " + Show(*body));
  }
}

}  // namespace
}  // namespace tw::fuzz
