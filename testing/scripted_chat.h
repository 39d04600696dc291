#pragma once

// The chat-completions adapter pointed at a scripted server on 127.0.0.1:
// provider "acme", model "m", key "k", no proxy. Header-only: the test
// binary that includes it links the provider itself.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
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

// One streamed chat-completions chunk: the whole answer text, its finish
// reason and a small usage record.
inline std::string ChatAnswer(const std::string& text, const std::string& finish = "stop") {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(},"finish_reason":")" + finish +
         R"("}],"usage":{"prompt_tokens":20,"completion_tokens":2,"total_tokens":22}})";
}

// (role, content) of every member of a request body's "messages".
inline std::vector<std::pair<std::string, std::string>> ChatRequestMessages(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  Result<json::Value> v = json::Value::Parse(body);
  if (!v.ok()) return out;
  for (const auto& [name, value] : v->Members()) {
    if (name != "messages") continue;
    for (const json::Value& item : value.Elements()) {
      std::string role, content;
      for (const auto& [k, field] : item.Members()) {
        if (k == "role") role = std::string(field.AsString());
        if (k == "content") content = std::string(field.AsString());
      }
      out.emplace_back(role, content);
    }
  }
  return out;
}

}  // namespace tw::testing
