/*
 * Turns one provider entry into the settings an adapter is built with: the common values fill
 * fields of the result, the rest go into its extra map under string keys. Optional strings, maps
 * and limits are entered only when set, so their absence tells the adapter that the entry names
 * none.
 */
#include "boot/provider_config.h"

#include <map>

#include "config/capability.h"
#include "config/config.h"
#include "netclient/proxy.h"

namespace tw::boot {

provider::Config providerConfig(const config::ProviderEntry& e, bool images_without_describer) {
  provider::Config pc;
  pc.name = e.name;
  pc.display_name = e.display_name;
  pc.protocol = e.kind;
  pc.base_url = e.base_url;
  pc.model = e.model;
  pc.api_key = e.APIKey();
  if (!e.api_key_env.empty()) pc.extra["api_key_env"] = e.api_key_env;
  if (!e.request_url.empty()) pc.extra["request_url"] = e.request_url;
  if (!e.thinking.empty()) pc.extra["thinking"] = e.thinking;
  if (!e.effort.empty()) pc.extra["effort"] = e.effort;
  if (!e.reasoning_protocol.empty()) pc.extra["reasoning_protocol"] = e.reasoning_protocol;
  if (e.max_output_tokens > 0) pc.extra["max_output_tokens"] = e.max_output_tokens;
  if (!e.headers.empty()) pc.extra["headers"] = std::map<std::string, std::string>(e.headers.begin(), e.headers.end());
  if (!e.extra_body.empty()) pc.extra["extra_body"] = e.extra_body;
  if (e.auth_header) pc.extra["auth_header"] = true;
  // Without it the adapter sends no image the turn attaches.
  const std::string vision = config::VisionCapabilityForModel(&e);
  // With the flag at its default of false, a model whose capability is "unknown" gets no vision
  // key; with true it does.
  if (vision == "supported" || (vision == "unknown" && images_without_describer)) pc.extra["vision"] = true;
  if (!e.vision_detail.empty()) pc.extra["vision_detail"] = e.vision_detail;
  netclient::ProxySpec proxy;
  if (e.no_proxy) proxy.mode = "off";
  // Entered even when no_proxy is false; the spec is then a default-constructed one.
  pc.extra["proxy_spec"] = proxy;
  return pc;
}

}  // namespace tw::boot
