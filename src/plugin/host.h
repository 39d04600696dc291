#pragma once

// The MCP server host as its readers see it: the prompts and resources of
// the connected servers and their names. Readers take copies under the
// host's read lock; the connection manager publishes a server's surface with
// SetServer. Thread-safe.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw::plugin {

struct Prompt {
  // "mcp__" + normalised server name + "__" + normalised prompt name.
  std::string Name;
  std::string Server;
  std::string Raw;  // the prompt's own name on its server
  std::string Description;
  std::vector<std::string> Args;
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

// The name part of a prompt's "mcp__" name: lower-case ASCII letters, digits,
// "_" and "-" kept, every other byte becomes "_".
std::string NormalizeMCPName(std::string_view name);

class Host {
 public:
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  // The connected servers, in the order they connected.
  std::vector<std::string> ServerNames() const;

  // Publishes (or replaces) a connected server's prompts and resources.
  void SetServer(const std::string& server, std::vector<Prompt> prompts, std::vector<Resource> resources);
  // Forgets a server.
  void RemoveServer(std::string_view server);

 private:
  struct Server {
    std::string name;
    std::vector<Prompt> prompts;
    std::vector<Resource> resources;
  };
  mutable std::shared_mutex mu_;
  std::vector<Server> servers_;
};

}  // namespace tw::plugin
