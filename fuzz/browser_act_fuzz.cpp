// The arguments of a browser element action, as the model sends them: the
// decoder accepts them or gives an error with a text, and what it accepts
// holds a valid operation id, a tab and a document token and no field the
// action does not allow.

#include <re2/re2.h>

#include "base/strings.h"
#include "browser/tools.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(browser_act) {
  static const std::vector<std::string> allowed = {"operationId", "tabId", "documentToken", "ref", "text", "submit"};
  static const RE2 id{std::string(browser::internal::kOperationIDPattern)};
  Result<browser::internal::actArgs> a = browser::internal::decodeAct(in.Text(), allowed);
  if (!a.ok()) {
    TW_FUZZ_CHECK(!a.error().Message().empty(), "an error without a text");
    return;
  }
  TW_FUZZ_CHECK(RE2::FullMatch(a->operation_id, id), "an operation id outside the pattern was accepted");
  TW_FUZZ_CHECK(!TrimSpace(a->tab_id).empty(), "a blank tab was accepted");
  TW_FUZZ_CHECK(!TrimSpace(a->document_token).empty(), "a blank document token was accepted");
  TW_FUZZ_CHECK(a->keys.empty() && a->options.empty() && a->files.empty() && a->delta_x == 0 && a->delta_y == 0,
                "a field the action does not allow was read");
}

}  // namespace
}  // namespace tw::fuzz
