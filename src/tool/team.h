#pragma once

// The team directory behind the team tools: the interface the session
// controller's team service implements, and the records the tools exchange
// with it. The tools reach it through a TeamLink (bindings.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::tool {

// Optional fields distinguish absent from empty.
struct TeamAgentSpec {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> instructions;
  std::optional<std::string> model;
  std::optional<std::string> folder;
  std::optional<std::string> glyph;
  std::optional<std::string> color;
};

struct TeamAgentView {
  std::string id;
  std::string name;
  std::string role;
  bool main = false;  // a main agent
};

struct TeamMessage {
  std::string to;
  std::string message;
  std::string reply_to;
  bool now = false;  // steer a running turn instead of queueing
  std::string request_id;
};

struct TeamReceipt {
  std::string exchange;
  std::string to;
  std::string to_name;
  std::string state;  // "duplicate" when an earlier identical request was found
};

struct TeamGroupSpec {
  std::string name;
  std::string notice;
  std::vector<std::string> members;
  std::string admin;
  std::string mode;
};

struct TeamGroupChange {
  std::optional<std::string> name;
  std::optional<std::string> notice;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::optional<std::string> admin;
  std::optional<std::string> mode;
};

struct TeamSharedMemoryRequest {
  std::string tier;
  std::string group;
  std::string operation;
  std::string id;
  int64_t expected_revision = 0;
  std::string name;
  std::string description;
  std::string type;
  std::string body;
};
TW_JSON_RECORD(TeamSharedMemoryRequest, TW_JSON_FIELD(tier, "tier"), TW_JSON_FIELD(group, "group", json::OmitEmpty),
               TW_JSON_FIELD(operation, "operation"), TW_JSON_FIELD(id, "id", json::OmitEmpty),
               TW_JSON_FIELD(expected_revision, "expected_revision", json::OmitEmpty),
               TW_JSON_FIELD(name, "name", json::OmitEmpty), TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(type, "type", json::OmitEmpty), TW_JSON_FIELD(body, "body", json::OmitEmpty));

class TeamDirectory {
 public:
  virtual ~TeamDirectory() = default;
  virtual Result<TeamAgentView> CreateAgent(const Context& ctx, const TeamAgentSpec& agent) = 0;
  virtual Result<std::string> CreateGroup(const Context& ctx, const TeamGroupSpec& group) = 0;
  virtual Error DeleteGroup(const Context& ctx, std::string_view group) = 0;
  virtual Error HandTurn(const Context& ctx, const std::vector<std::string>& members) = 0;
  virtual Result<std::string> ListAgents(const Context& ctx) = 0;
  virtual Result<TeamReceipt> MessageAgent(const Context& ctx, const TeamMessage& message) = 0;
  virtual Error PassTurn(const Context& ctx) = 0;
  virtual Error PostToGroup(const Context& ctx, std::string_view group, std::string_view message,
                            const std::vector<std::string>& mentions) = 0;
  virtual Result<std::string> ReadGroup(const Context& ctx, std::string_view group, int64_t before_seq,
                                        int64_t limit) = 0;
  // Whether something was running.
  virtual Result<bool> StopAgent(const Context& ctx, std::string_view agent) = 0;
  // An empty agent is the caller itself.
  virtual Result<TeamAgentView> UpdateAgent(const Context& ctx, std::string_view agent,
                                            const TeamAgentSpec& details) = 0;
  // The descriptions of what changed.
  virtual Result<std::vector<std::string>> UpdateGroup(const Context& ctx, std::string_view group,
                                                       const TeamGroupChange& change) = 0;
};

// Optional second face of a directory: the shared memories.
class TeamMemoryDirectory {
 public:
  virtual ~TeamMemoryDirectory() = default;
  virtual Result<std::string> ReadSharedMemory(const Context& ctx, std::string_view tier, std::string_view group,
                                               std::string_view raw_arguments) = 0;
  virtual Result<std::string> RememberShared(const Context& ctx, const TeamSharedMemoryRequest& request) = 0;
};

// Optional third face: requests for named team secrets.
class TeamSecretDirectory {
 public:
  virtual ~TeamSecretDirectory() = default;
  virtual Result<std::string> RequestTeamSecret(const Context& ctx, std::string_view name, std::string_view purpose,
                                                std::string_view request_id) = 0;
};

}  // namespace tw::tool
