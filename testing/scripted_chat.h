#pragma once

// The chat-completions adapter pointed at a scripted server on 127.0.0.1:
// provider "acme", model "m", key "k", no proxy. Header-only: the test
// binary that includes it links the provider itself.

#include <memory>
#include <string>

#include "base/result.h"
#include "netclient/proxy.h"
#include "provider/openai/client.h"

namespace tw::testing {

inline Result<std::shared_ptr<provider::Provider>> ScriptedChatProvider(const std::string& base_url) {
  provider::Config cfg;
  cfg.name = "acme";
  cfg.protocol = "openai";
  cfg.base_url = base_url;
  cfg.model = "m";
  cfg.api_key = "k";
  netclient::ProxySpec direct;
  direct.mode = "off";
  cfg.extra["proxy_spec"] = direct;
  return provider::openai::New(cfg);
}

}  // namespace tw::testing
