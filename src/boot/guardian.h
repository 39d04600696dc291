#pragma once

// The guardian of a runtime: with agent.guardian_model set, a reviewer of
// the calls that would need a person's approval, which may look around with
// the read-only tools only.

#include <memory>

#include "base/result.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::guardian {
class Session;
}  // namespace tw::guardian
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

struct guardianWiring {
  const config::Config* cfg = nullptr;
  std::shared_ptr<tool::Registry> tools;  // the runtime's registry
  event::SinkPtr sink;
};

// None without a guardian model; announced on the sink ("guardian enabled ·
// model=<model>"). Its model was checked by the preflight; one that still
// names no provider fails "guardian_model %q is not a configured provider".
Result<std::shared_ptr<guardian::Session>> buildGuardian(const guardianWiring& w);

}  // namespace tw::boot
