/*
 * Maps vendor labels to hosts from one table that is built on first use and lives until the
 * program exits. PresetHost looks labels up in the very map that PresetHostLabels returns, so both
 * answer from the same data. The views it hands out point into that map and own no text.
 */
#include "provider/preset_hosts.h"

namespace tw::provider {

const std::map<std::string, std::string, std::less<>>& PresetHostLabels() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build one
  // map. Labels must be unique: one entered twice still compiles, but the map keeps just one of
  // its entries.
  static const std::map<std::string, std::string, std::less<>> kHosts = {
      {"deepseek", "api.deepseek.com"},
      {"longcat", "api.longcat.chat"},
      {"tokenrhythm", "api.tokenrhythm.com"},
      {"kimi-cn", "api.moonshot.cn"},
      {"kimi-intl", "api.moonshot.ai"},
      {"kimi-coding", "api.kimi.com"},
      {"mimo", "api.xiaomimimo.com"},
      {"mimo-tp-cn", "token-plan-cn.xiaomimimo.com"},
      {"mimo-tp-sgp", "token-plan-sgp.xiaomimimo.com"},
      {"mimo-tp-ams", "token-plan-ams.xiaomimimo.com"},
      {"minimax-cn", "api.minimaxi.com"},
      {"minimax-intl", "api.minimax.io"},
      {"zhipu-cn", "open.bigmodel.cn"},
      {"zhipu-intl", "api.z.ai"},
      {"opencode", "opencode.ai"},
      {"dashscope-cn", "dashscope.aliyuncs.com"},
      {"dashscope-intl", "dashscope-intl.aliyuncs.com"},
      {"qwen-coding-cn", "coding.dashscope.aliyuncs.com"},
      {"qwen-coding-intl", "coding-intl.dashscope.aliyuncs.com"},
      {"stepfun", "api.stepfun.com"},
      {"novita", "api.novita.ai"},
      {"gmi", "api.gmi-serving.com"},
      {"vercel", "ai-gateway.vercel.sh"},
      {"huggingface", "router.huggingface.co"},
      {"nvidia", "integrate.api.nvidia.com"},
      {"kilocode", "api.kilo.ai"},
      {"ollama-cloud", "ollama.com"},
      {"modelscope", "api-inference.modelscope.cn"},
      {"ark", "ark.cn-beijing.volces.com"},
      {"qianfan", "qianfan.baidubce.com"},
      {"ppio", "api.ppinfra.com"},
      {"qiniu", "api.qnaigc.com"},
      {"xai", "api.x.ai"},
      {"cerebras", "api.cerebras.ai"},
      {"together", "api.together.xyz"},
      {"fireworks", "api.fireworks.ai"},
      {"amd", "api.amdgpucloud.cn"},
      {"openai", "api.openai.com"},
      {"anthropic", "api.anthropic.com"},
      {"gemini", "generativelanguage.googleapis.com"},
      {"siliconflow", "api.siliconflow.cn"},
      {"openrouter", "openrouter.ai"},
      {"groq", "api.groq.com"},
      {"mistral", "api.mistral.ai"},
      {"scnet", "api.scnet.cn"},
      {"ollama-local", "localhost:11434"},
      {"lmstudio", "localhost:1234"},
      {"zidavi", "127.0.0.1:3425"},
  };
  return kHosts;
}

std::string_view PresetHost(std::string_view label) {
  const auto& hosts = PresetHostLabels();
  // std::less<> lets find compare the view directly, without building a std::string. The match is
  // exact and case-sensitive: "lmstudio" gives "localhost:1234", "LMStudio" gives nothing.
  auto it = hosts.find(label);
  // The mapped string outlives the call, so its view stays valid; the view for an unknown label
  // has a null data().
  return it == hosts.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace tw::provider
