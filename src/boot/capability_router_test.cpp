#include "boot/capability_router.h"

#include <gtest/gtest.h>

#include "boot/model_provider.h"
#include "config/config.h"
#include "provider/openai/client.h"
#include "provider/provider.h"

namespace tw::boot {
namespace {

TEST(CapabilityRouterTest, TheRouterTakesItsOwnModelWhenOneIsConfigured) {
  provider::openai::RegisterAdapter();
  config::ProviderEntry p;
  p.name = "p";
  p.kind = "openai";
  p.base_url = "http://127.0.0.1:9/v1";
  p.models = {"m", "m2"};
  p.model = "m";
  p.supported_efforts = {"low"};
  config::Config cfg;
  cfg.providers = {p};
  std::shared_ptr<provider::Provider> executor = NewProviderWithProxy(p, {}).value();

  struct Case {
    std::string model;
    std::string effort;
    std::string want;
    bool own;
  };
  for (const Case& c : std::vector<Case>{{"", "", "p/m", false},
                                         {"m2", "", "p/m2", true},
                                         {"p/m2", "max", "p/m", false},
                                         {"nowhere", "", "p/m", false}}) {
    cfg.agent.subagent_models.clear();
    cfg.agent.subagent_efforts.clear();
    if (!c.model.empty()) cfg.agent.subagent_models["capability-router"] = c.model;
    if (!c.effort.empty()) cfg.agent.subagent_efforts["capability-router"] = c.effort;
    routerModel r = capabilityRouterModel(cfg, p, executor, "p/m");
    EXPECT_EQ(r.model, c.want) << c.model << " " << c.effort;
    EXPECT_EQ(r.prov != executor, c.own) << c.model << " " << c.effort;
    // The runtime's resolver makes the same choice.
    auto resolver = NewLocalProviderResolver(std::make_shared<const config::Config>(cfg), {});
    routerModel through = capabilityRouterModel(cfg, p, executor, "p/m", resolver.get());
    EXPECT_EQ(through.model, c.want) << "resolver: " << c.model << " " << c.effort;
    EXPECT_EQ(through.prov != executor, c.own) << "resolver: " << c.model << " " << c.effort;
  }
}

}  // namespace
}  // namespace tw::boot
