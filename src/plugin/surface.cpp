// A Client's prompts and resources: "prompts/list", "prompts/get",
// "resources/list" and "resources/read" decoded into the host's records and
// into text.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "plugin/client.h"
#include "plugin/host.h"

namespace tw::plugin {

namespace {

// The structs below hold the parts of the answers that are decoded here. A TW_JSON_FIELDS line
// ties members to their JSON keys, so a new member is not filled until it is listed there.
struct surfacePromptArgument {
  std::string name, description;
  bool required = false;
};
TW_JSON_FIELDS(surfacePromptArgument, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(required, "required"));
struct surfacePromptEntry {
  std::string name, description;
  std::vector<surfacePromptArgument> arguments;
};
TW_JSON_FIELDS(surfacePromptEntry, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(arguments, "arguments"));
struct surfacePromptList {
  std::vector<surfacePromptEntry> prompts;
};
TW_JSON_FIELDS(surfacePromptList, TW_JSON_FIELD(prompts, "prompts"));

struct surfaceMessageContent {
  std::string type, text;
};
TW_JSON_FIELDS(surfaceMessageContent, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(text, "text"));
struct surfaceMessage {
  std::string role;
  surfaceMessageContent content;
};
TW_JSON_FIELDS(surfaceMessage, TW_JSON_FIELD(role, "role"), TW_JSON_FIELD(content, "content"));
struct surfacePromptGet {
  std::vector<surfaceMessage> messages;
};
TW_JSON_FIELDS(surfacePromptGet, TW_JSON_FIELD(messages, "messages"));

struct surfaceResourceEntry {
  std::string uri, name, description, mimeType;
};
TW_JSON_FIELDS(surfaceResourceEntry, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description"), TW_JSON_FIELD(mimeType, "mimeType"));
struct surfaceResourceList {
  std::vector<surfaceResourceEntry> resources;
};
TW_JSON_FIELDS(surfaceResourceList, TW_JSON_FIELD(resources, "resources"));

struct surfaceContent {
  std::string uri, mimeType, text, blob;
};
TW_JSON_FIELDS(surfaceContent, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(mimeType, "mimeType"),
               TW_JSON_FIELD(text, "text"), TW_JSON_FIELD(blob, "blob"));
struct surfaceRead {
  std::vector<surfaceContent> contents;
};
TW_JSON_FIELDS(surfaceRead, TW_JSON_FIELD(contents, "contents"));

using cspMap = std::map<std::string, std::vector<std::string>>;

// Reads an object of string lists. A value that is not a list still gives its key with an empty
// list, and elements that are not strings are dropped: {"a": ["x", 1], "b": "y"} becomes a with x
// and b with nothing. Input that is not an object gives an empty map.
cspMap surfaceCSPOf(const json::Value& v) {
  cspMap out;
  if (!v.IsObject()) return out;
  for (const auto& [k, list] : v.Members()) {
    std::vector<std::string>& dst = out[std::string(k)];
    if (!list.IsArray()) continue;
    for (const json::Value& e : list.Elements()) {
      if (e.IsString()) dst.emplace_back(e.AsString());
    }
  }
  return out;
}

}  // namespace

// The prompt holds its client weakly. Locking gives a reference that keeps the client alive until
// the request ends, or shows that it is gone. The server is asked by Raw, its own name for the
// prompt, not by the normalized Name.
Result<std::string> Prompt::Get(const Context& ctx, const std::map<std::string, std::string>& args) const {
  std::shared_ptr<Client> c = client.lock();
  if (!c) return Errorf("MCP server %q is closed", Server);
  return c->getPrompt(ctx, Raw, args);
}

Result<std::vector<Prompt>> Client::listPrompts(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::string raw, call(ctx, "prompts/list", "{}"));
  surfacePromptList list;
  if (Error err = json::UnmarshalInto(raw, list)) return Errorf("plugin %q: decode prompts/list: %w", name_, err);
  std::vector<Prompt> out;
  out.reserve(list.prompts.size());
  for (surfacePromptEntry& p : list.prompts) {
    Prompt pr;
    // If normalizeName leaves both parts as they are, server docs and prompt summary give
    // mcp__docs__summary. The server's own spelling stays in Raw, because the normalized form may
    // not lead back to it.
    pr.Name = "mcp__" + normalizeName(name_) + "__" + normalizeName(p.name);
    pr.Server = name_;
    pr.Raw = p.name;
    pr.Description = std::move(p.description);
    for (surfacePromptArgument& a : p.arguments) pr.Args.push_back({a.name, a.description, a.required});
    // A weak reference lets the client be destroyed while prompts are still held. The client has
    // to be owned by a shared_ptr, or this reference is empty and Get reports a closed server.
    pr.client = weak_from_this();
    out.push_back(std::move(pr));
  }
  return out;
}

Result<std::string> Client::getPrompt(const Context& ctx, std::string_view raw,
                                      const std::map<std::string, std::string>& args) {
  nlohmann::json params = {{"name", std::string(raw)}};
  if (!args.empty()) params["arguments"] = args;
  TW_ASSIGN_OR_RETURN(std::string answer, call(ctx, "prompts/get", params.dump()));
  surfacePromptGet got;
  if (Error err = json::UnmarshalInto(answer, got)) return Errorf("plugin %q: decode prompts/get: %w", name_, err);
  std::string out;
  for (const surfaceMessage& m : got.messages) {
    // Content without text is skipped before the separator is added, so "a", an image and "b" give
    // "a", a blank line and "b". The roles of the messages are not part of the result.
    if (m.content.type != "text" || m.content.text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += m.content.text;
  }
  return out;
}

Result<std::vector<Resource>> Client::listResources(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::string raw, call(ctx, "resources/list", "{}"));
  surfaceResourceList list;
  if (Error err = json::UnmarshalInto(raw, list)) return Errorf("plugin %q: decode resources/list: %w", name_, err);
  std::vector<Resource> out;
  out.reserve(list.resources.size());
  for (surfaceResourceEntry& r : list.resources) {
    // The values are positional and have to stay in the order of Resource's members. The entries
    // are moved out, as list is not used again.
    out.push_back({name_, std::move(r.uri), std::move(r.name), std::move(r.description), std::move(r.mimeType)});
  }
  return out;
}

Result<std::string> Client::readResource(const Context& ctx, std::string_view uri) {
  nlohmann::json params = {{"uri", std::string(uri)}};
  TW_ASSIGN_OR_RETURN(std::string raw, call(ctx, "resources/read", params.dump()));
  surfaceRead read;
  if (Error err = json::UnmarshalInto(raw, read)) return Errorf("plugin %q: decode resources/read: %w", name_, err);
  std::string out;
  for (const surfaceContent& c : read.contents) {
    if (!out.empty()) out += "\n\n";
    if (!c.text.empty()) {
      out += c.text;
    } else if (!c.blob.empty()) {
      // The size is the length of the base64 text, not of the decoded data: a blob of 8 characters
      // is reported as 8, though it holds at most 6 bytes.
      out += Sprintf("[binary resource %s, %s — %d base64 bytes omitted]",
                     {c.uri, c.mimeType, static_cast<int64_t>(c.blob.size())});
    }
  }
  return out;
}

// Works on the parsed value instead of surfaceRead because it also needs _meta. It returns the
// first content item alone and, unlike readResource, fails if there is none.
Result<AppResourceRead> Client::readResourceWithMime(const Context& ctx, std::string_view uri) {
  nlohmann::json params = {{"uri", std::string(uri)}};
  TW_ASSIGN_OR_RETURN(std::string raw, call(ctx, "resources/read", params.dump()));
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw));
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  std::optional<json::Value> contents = v.Find("contents");
  if (!contents || !contents->IsArray() || contents->size() == 0)
    return Errorf("resource %q returned no contents", std::string(uri));
  const json::Value first = contents->Elements().front();
  if (!first.IsObject()) return json::TypeMismatch(first, "object");
  auto text = [&](std::string_view k) {
    auto m = first.Find(k);
    return m && m->IsString() ? std::string(m->AsString()) : std::string();
  };
  const std::string got = text("uri");
  // An item without a URI is accepted, but one that names another resource is refused, so content
  // is not returned under the wrong address.
  if (!got.empty() && got != uri) return Errorf("resource %q returned mismatched URI %q", std::string(uri), got);
  AppResourceRead out;
  out.Content = text("text");
  out.MIME = text("mimeType");
  if (auto meta = first.Find("_meta"); meta && meta->IsObject()) {
    if (auto ui = meta->Find("ui"); ui && ui->IsObject()) {
      if (auto csp = ui->Find("csp")) out.CSP = surfaceCSPOf(*csp);
    }
    // The nested form, csp inside ui, comes first; the flat key "ui/csp" is read if that gave no
    // keys. A nested key with an empty list counts as found and stops the fallback.
    if (out.CSP.empty()) {
      if (auto flat = meta->Find("ui/csp")) out.CSP = surfaceCSPOf(*flat);
    }
  }
  return out;
}

}  // namespace tw::plugin
