// A browser capability call: the arguments a model sends and the answer a
// browser host gives. The argument reader accepts only objects of the
// tool's fields (or null); an answer is passed on only as valid JSON
// without surrounding white space, and reading it again changes nothing.

#include "base/json.h"
#include "base/strings.h"
#include "browser/tools.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(browser_capability) {
  static const std::vector<std::string> fields = {"tabId", "operationId", "action", "width", "height"};
  Result<std::map<std::string, json::RawMessage>> args = browser::internal::capabilityFields(in.Text(), fields);
  if (args.ok()) {
    for (const auto& [name, raw] : *args) {
      TW_FUZZ_CHECK(std::find(fields.begin(), fields.end(), name) != fields.end(), "an unknown field was accepted");
      TW_FUZZ_CHECK(json::Valid(raw.str()), "a field's value is not JSON");
    }
  } else {
    TW_FUZZ_CHECK(!args.error().Message().empty(), "an error without a text");
  }

  Result<std::string> answer = browser::internal::capabilityAnswer(in.Text());
  if (!answer.ok()) {
    TW_FUZZ_CHECK(answer.error().Message() == "invalid browser capability response", "another error text");
    return;
  }
  TW_FUZZ_CHECK(json::Valid(*answer), "an answer that is not JSON was passed on");
  TW_FUZZ_CHECK(TrimSpace(*answer).size() == answer->size(), "white space around the answer");
  Result<std::string> again = browser::internal::capabilityAnswer(*answer);
  TW_FUZZ_CHECK(again.ok() && *again == *answer, "reading an answer again changed it");
}

}  // namespace
}  // namespace tw::fuzz
