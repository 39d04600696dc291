#pragma once

// The public hosts and domains of the model vendors whose endpoints need
// special handling. Vendors are recognised by URL host only. The table is
// process-wide and read-only in the program; tests point entries at
// 127.0.0.1 with ScopedVendorHostsForTesting.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::provider {

struct VendorHosts {
  std::string deepseek_api_host = "api.deepseek.com";
  std::string deepseek_domain = "deepseek.com";
  std::string zhipu_cn_api_host = "open.bigmodel.cn";
  std::string zhipu_cn_domain = "bigmodel.cn";
  std::string zhipu_intl_api_host = "api.z.ai";
  std::string zhipu_intl_domain = "z.ai";
  std::string minimax_api_host = "api.minimax.io";
  std::string minimax_domain = "minimax.io";
  std::string longcat_api_host = "api.longcat.chat";
  std::string longcat_domain = "longcat.chat";
  std::string ollama_cloud_domain = "ollama.com";
  std::string mimo_domain = "xiaomimimo.com";  // a MiMo endpoint is a host under it, never the bare domain
  std::string openai_api_host = "api.openai.com";
  std::string gemini_api_host = "generativelanguage.googleapis.com";
  std::string tokenrhythm_api_host = "api.tokenrhythm.com";
  std::string kimi_intl_api_host = "api.moonshot.ai";
  std::string kimi_cn_api_host = "api.moonshot.cn";
  std::vector<std::string> stepfun_api_hosts = {"api.stepfun.com", "api.stepfun.ai"};
  std::string modelscope_inference_host = "api-inference.modelscope.cn";
  std::string opencode_go_host = "opencode.ai";
};

// The current table. The pointer stays valid for as long as the caller keeps it.
std::shared_ptr<const VendorHosts> CurrentVendorHosts();

// Replaces the table for its lifetime and restores the previous one after.
// For tests only; not meant to overlap with requests in flight.
class ScopedVendorHostsForTesting {
 public:
  explicit ScopedVendorHostsForTesting(VendorHosts hosts);
  ~ScopedVendorHostsForTesting();
  ScopedVendorHostsForTesting(const ScopedVendorHostsForTesting&) = delete;
  ScopedVendorHostsForTesting& operator=(const ScopedVendorHostsForTesting&) = delete;

 private:
  std::shared_ptr<const VendorHosts> previous_;
};

// Whether the URL's host (parsed as given, without its port, lower-cased)
// equals one of hosts or ends with "." followed by domain. A URL that does not
// parse or has no host matches nothing. An empty domain matches by hosts only.
bool MatchesVendorHost(std::string_view raw_url, std::string_view domain, const std::vector<std::string>& hosts);

// The lower-cased host name (no port, no brackets) of a URL parsed as given;
// empty when it does not parse or has none.
std::string URLHostname(std::string_view raw_url);

}  // namespace tw::provider
