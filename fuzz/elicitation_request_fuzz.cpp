// A server's elicitation parameters: any bytes give either an error or an
// answer of one of the three actions, never both; an address in mode "url"
// reaches the person only when it may be offered; without a broker nobody
// is asked and the answer is "cancel".

#include "base/context.h"
#include "fuzz.h"
#include "mcpinteraction/broker.h"
#include "plugin/elicitation.h"

namespace tw::fuzz {
namespace {

class acceptingBroker : public mcpinteraction::Broker {
 public:
  std::pair<mcpinteraction::Result, Error> Interact(const Context&, const mcpinteraction::Request& r) override {
    ++asked;
    last = r;
    return {mcpinteraction::Result{"accept", {{"v", json::RawMessage("1")}}}, Error()};
  }
  int asked = 0;
  mcpinteraction::Request last;
};

TW_FUZZ_TARGET(elicitation_request) {
  const std::string params(in.Text());
  tw::Result<plugin::ElicitationResult> none = plugin::handleElicitation(Background(), "s", params);
  TW_FUZZ_CHECK(none.ok() && none->action == "cancel" && none->content.empty(), "no broker answers cancel");

  auto broker = std::make_shared<acceptingBroker>();
  tw::Result<plugin::ElicitationResult> got =
      plugin::handleElicitation(mcpinteraction::WithBroker(Background(), broker), "s", params);
  if (!got.ok()) {
    TW_FUZZ_CHECK(broker->asked == 0, "a refused request reaches nobody");
    return;
  }
  TW_FUZZ_CHECK(got->action == "accept" || got->action == "cancel", "action");
  if (broker->asked == 0) {
    TW_FUZZ_CHECK(got->action == "cancel", "an address that may not be offered is cancelled");
    return;
  }
  TW_FUZZ_CHECK(broker->asked == 1, "asked once");
  TW_FUZZ_CHECK(broker->last.Server == "s", "server name");
  TW_FUZZ_CHECK(mcpinteraction::SanitizeURLMode(broker->last), "only offerable addresses reach the person");
  TW_FUZZ_CHECK(got->action == "accept" && got->content.size() == 1, "the answer passes through");
}

}  // namespace
}  // namespace tw::fuzz
