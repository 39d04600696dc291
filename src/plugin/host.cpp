#include "plugin/host.h"

#include <algorithm>

namespace tw::plugin {

std::string NormalizeMCPName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
    bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    out += keep ? static_cast<char>(u) : '_';
  }
  return out;
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  std::vector<Prompt> out;
  for (const Server& s : servers_) out.insert(out.end(), s.prompts.begin(), s.prompts.end());
  return out;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  std::vector<Resource> out;
  for (const Server& s : servers_) out.insert(out.end(), s.resources.begin(), s.resources.end());
  return out;
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(servers_.size());
  for (const Server& s : servers_) out.push_back(s.name);
  return out;
}

void Host::SetServer(const std::string& server, std::vector<Prompt> prompts, std::vector<Resource> resources) {
  std::unique_lock lock(mu_);
  for (Server& s : servers_) {
    if (s.name == server) {
      s.prompts = std::move(prompts);
      s.resources = std::move(resources);
      return;
    }
  }
  servers_.push_back(Server{server, std::move(prompts), std::move(resources)});
}

void Host::RemoveServer(std::string_view server) {
  std::unique_lock lock(mu_);
  std::erase_if(servers_, [&](const Server& s) { return s.name == server; });
}

}  // namespace tw::plugin
