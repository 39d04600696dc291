#pragma once

// The guardian of a runtime: with agent.guardian_model set, a reviewer of
// the calls that would need a person's approval, which may look around with
// the read-only tools only.

#include <memory>

#include "base/result.h"
#include "event/sink.h"
#include "netclient/proxy.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::guardian {
class Session;
}  // namespace tw::guardian
namespace tw::provider {
class Resolver;
}  // namespace tw::provider
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

struct guardianWiring {
  const config::Config* cfg = nullptr;
  std::shared_ptr<tool::Registry> tools;  // the runtime's registry
  event::SinkPtr sink;
  // The runtime's resolver: the guardian's model is looked up and its
  // provider made through it (none: the configuration alone).
  const provider::Resolver* resolver = nullptr;
  netclient::ProxySpec proxy;
};

// None without a guardian model; announced on the sink ("guardian enabled ·
// model=<model>"). Its model was checked by the preflight; one that still
// names no provider fails "guardian_model %q is not a configured provider".
Result<std::shared_ptr<guardian::Session>> buildGuardian(const guardianWiring& w);

}  // namespace tw::boot
