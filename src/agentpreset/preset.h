#pragma once

// Agent presets: named shapes of an agent (its prompt body, whether the
// standard coding instructions stay, and which tools and MCP servers it may
// use). Besides the built-in "default" preset, presets are Markdown files
// with YAML front matter named "<id>.md", in the user's folder ("presets"
// in the data home) and the project's (".tarnwick/presets"). Every
// operation takes the folders as arguments; an empty folder stands for one
// that does not exist. Nothing here keeps state: all functions may run
// concurrently.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::agentpreset {

inline constexpr std::string_view kDefaultID = "default";
inline constexpr std::string_view kScopeBuiltin = "builtin";
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";

// "agent preset not found": the cause of Resolve's failure for an id that
// neither folder has.
extern const Error kErrNotFound;

// An agent preset.
struct Preset {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string icon_image;
  std::string icon_color;
  std::string body;
  bool keep_coding = false;
  bool complete = false;
  bool include_runtime_context = true;
  // The tools restriction; absent means unrestricted, empty admits only the
  // always-admitted tools and no MCP server.
  std::optional<std::vector<std::string>> tools;
  std::string scope;  // "builtin", "project" or "user"
  std::string path;

  bool IsDefault() const { return id == kDefaultID; }
  bool Unrestricted() const { return !tools.has_value(); }
  // The system prompt with the body appended ("\n\n" between) or, for a
  // complete preset, one that drops the coding instructions, or a blank
  // base, the body alone; an empty body leaves the base unchanged.
  std::string Apply(std::string_view base) const;
  // Whether the MCP server may connect: "mcp:*" or "mcp:<name>" in the list.
  bool AdmitsMCPServer(std::string_view server) const;
  // Whether a tool may be used; none when everything is admitted. prefix
  // gives the tool-name prefix of an MCP server's tools.
  using PrefixFunc = std::function<std::string(std::string_view server)>;
  std::function<bool(std::string_view)> ToolAdmission(const PrefixFunc& prefix) const;
  // The plain entries (not "mcp:", not globs) that name none of the tools,
  // a shell alias counting as a match, in list order.
  std::vector<std::string> UnmatchedTools(const std::vector<std::string>& names) const;
};
TW_JSON_RECORD(Preset, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(icon, "icon", json::OmitEmpty), TW_JSON_FIELD(icon_image, "iconImage", json::OmitEmpty),
               TW_JSON_FIELD(icon_color, "iconColor", json::OmitEmpty), TW_JSON_FIELD(body, "body"),
               TW_JSON_FIELD(keep_coding, "keepCoding"), TW_JSON_FIELD(complete, "complete"),
               TW_JSON_FIELD(include_runtime_context, "includeRuntimeContext"), TW_JSON_FIELD(tools, "tools"),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(path, "path"));

// The built-in default preset: id "default", name "Default", the coding
// instructions and the runtime context kept, every tool allowed.
Preset Default();
// The record a session runs when the preset it names no longer exists.
Preset Missing(std::string_view id);

// The trimmed, lower-cased identifier; an empty one becomes "default".
std::string NormalizeID(std::string_view id);
// 1 to 64 of lower-case letters, digits and "-", not starting with "-".
Error ValidID(std::string_view id);

// The preset of a file text (scope and path empty).
Result<Preset> Parse(std::string_view id, std::string_view text);
// An empty text, or a PNG data URL of a square image up to 128 pixels.
Error ValidateIconImage(std::string_view image);

// The file text of a preset: front matter with every text double-quoted,
// then the body; id, scope and path are not written. Parse reads it back.
std::string Render(const Preset& p);
// Parses the text under the (normalised) id and writes it unchanged,
// atomically, to <dir>/<id>.md; the parsed preset with its path, scope
// empty. Nothing is written when the text does not parse.
Result<Preset> Write(std::string_view dir, std::string_view id, std::string_view text);
// Deletes <dir>/<id>.md; "agent preset not found: <id>" when missing.
Error Remove(std::string_view dir, std::string_view id);

struct ListResult {
  std::vector<Preset> presets;  // the default first, then by id
  std::vector<Error> problems;
};
// Every preset of the two folders; a project preset hides the user's of the
// same id (its tools narrowed as Resolve does). Never fails as a whole.
ListResult List(std::string_view user_dir, std::string_view project_dir);
// The preset of the id: the project's file, else the user's; a broken
// project file fails. A project preset never widens the tools of the user's
// preset of the same id: its list is the entries of both.
Result<Preset> Resolve(std::string_view user_dir, std::string_view project_dir, std::string_view id);

}  // namespace tw::agentpreset
