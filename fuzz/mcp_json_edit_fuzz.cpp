// Edits of a workspace's .mcp.json, through a real file. An edit either is
// refused, leaving the file byte for byte, or writes a file in which the
// servers sit under the member loading reads (spelled as before), the edited
// server is as asked, and every other server and top-level member keeps its
// bytes (only the layout follows the writer's indentation). A file that
// loaded before loads after the edit.
//
// Input: the file's text, then optional NUL-separated fields: the operation
// (its first byte), the server name and the command or URL.

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "config/mcp_json.h"
#include "fuzz.h"
#include "textenc/textenc.h"

namespace tw::fuzz {
namespace {

const std::string& ScratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tw-fuzz-mcp-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value in the writer's layout, its tokens as written.
std::string Layout(std::string_view raw) {
  json::WriteOptions opts;
  opts.indented = true;
  opts.indent = "  ";
  json::Writer w(opts);
  w.Raw(raw);
  return w.Take();
}

struct Servers {
  std::string key;  // the member's spelling; empty when there is none
  std::map<std::string, std::string> raw;
  std::map<std::string, std::string> others;  // other top-level members
};

// The members loading reads (the last spelling of "mcpServers" in any case).
std::optional<Servers> ServersOf(std::string_view text) {
  Result<json::Value> top = json::Value::Parse(text);
  if (!top.ok() || !top->IsObject()) return std::nullopt;
  Servers out;
  std::optional<json::Value> servers;
  for (const auto& [k, v] : top->Members()) {
    if (EqualFoldASCII(k, "mcpServers")) {
      out.key = std::string(k);
      servers = v;
    } else {
      out.others[std::string(k)] = Layout(v.Raw());
    }
  }
  if (servers && servers->IsObject()) {
    for (const auto& [k, v] : servers->Members()) out.raw[std::string(k)] = Layout(v.Raw());
  }
  return out;
}

TW_FUZZ_TARGET(mcp_json_edit) {
  const std::string text(in.Field());
  Rng rng(text);
  const size_t op = in.empty() ? rng.Below(3) : in.Byte() % 3;
  std::string name(in.Field());
  std::string target(in.Field());

  // Names and values are UTF-8 (the file is JSON); other bytes would be
  // replaced on the way.
  if (!ValidUTF8(name) || !ValidUTF8(target)) return;
  const std::string path = ScratchDir() + "/.mcp.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The edits read the file through its charset detection, as loading does.
  Result<std::string> decoded = textenc::ReadFileUTF8(path);
  std::optional<Servers> before = decoded.ok() ? ServersOf(*decoded) : std::nullopt;
  if (name.empty()) {
    std::vector<std::string> names = {"new"};
    if (before) {
      for (const auto& [k, v] : before->raw) names.push_back(k);
    }
    name = names[rng.Below(names.size())];
  }
  Result<std::vector<config::PluginEntry>> loaded_before = config::loadMCPJSON(path);

  config::PluginEntry entry;
  entry.name = name;
  if (HasPrefix(target, "http")) {
    entry.type = "HTTP";
    entry.url = target;
    entry.headers = {{"Authorization", "Bearer t&k"}};
  } else {
    entry.command = target.empty() ? "srv" : target;
    entry.args = {"a&b", "<c>"};
    entry.env = {{"TOKEN", "x"}};
  }
  Error err;
  switch (op) {
    case 0:
      if (Result<bool> r = config::UpsertMCPJSONPlugin(path, entry); !r.ok()) err = r.error();
      break;
    case 1:
      if (Result<bool> r = config::RemoveMCPJSONPlugin(path, name); !r.ok()) err = r.error();
      break;
    default:
      if (auto r = config::clearMCPJSONAuthentication(path, name); !r.ok()) err = r.error();
      break;
  }
  const std::string after_text = Read(path);
  if (err) {
    TW_FUZZ_CHECK(!err.Message().empty(), "a refusal without a reason");
    TW_FUZZ_CHECK(after_text == text, "a refused edit changed the file");
    return;
  }
  if (after_text == text) return;  // nothing to do (a removal of no server, nothing to clear)
  std::optional<Servers> after = ServersOf(after_text);
  TW_FUZZ_CHECK(after.has_value(), "the edit wrote no JSON object");
  // A null top level counts as an empty object: no bytes to compare.
  if (!before || !after) return;
  if (!before->key.empty()) TW_FUZZ_CHECK_EQ(after->key, before->key, "the servers moved to another member");
  TW_FUZZ_CHECK(after->others == before->others, "another top-level member changed");
  for (const auto& [k, v] : before->raw) {
    if (k == name) continue;
    auto it = after->raw.find(k);
    TW_FUZZ_CHECK(it != after->raw.end(), "an untouched server went: " + k);
    if (it != after->raw.end()) TW_FUZZ_CHECK_EQ(it->second, v, "an untouched server changed its bytes: " + k);
  }
  TW_FUZZ_CHECK_EQ(after->raw.size(),
                   before->raw.size() + (op == 0 && !before->raw.contains(name) ? 1 : 0) -
                       (op == 1 && before->raw.contains(name) ? 1 : 0),
                   "servers were added or lost");

  Result<std::vector<config::PluginEntry>> loaded = config::loadMCPJSON(path);
  if (loaded_before.ok()) {
    TW_FUZZ_CHECK(loaded.ok(),
                  "a file that loaded does not load after the edit: " + (loaded.ok() ? "" : loaded.error().Message()));
  }
  if (!loaded.ok() || op != 0) return;
  const config::PluginEntry* got = nullptr;
  for (const config::PluginEntry& e : *loaded) {
    if (e.name == name) got = &e;
  }
  if (got == nullptr) {
    std::string names;
    for (const config::PluginEntry& e : *loaded) names += " " + Show(e.name);
    TW_FUZZ_CHECK(false,
                  "the upserted server " + Show(name) + " does not load; loaded:" + names + "\n" + Show(after_text));
  }
  if (!got) return;
  if (entry.type.empty()) {
    TW_FUZZ_CHECK(got->type.empty() && got->url.empty() && got->headers.empty(), "a stdio server kept HTTP members");
    TW_FUZZ_CHECK(got->env == entry.env, "env");
  } else {
    TW_FUZZ_CHECK_EQ(got->type, std::string("http"), "type");
    TW_FUZZ_CHECK_EQ(got->url, TrimSpace(entry.url), "url");
    TW_FUZZ_CHECK(got->command.empty() && got->args.empty(), "an HTTP server kept stdio members");
    TW_FUZZ_CHECK(got->headers == entry.headers, "headers");
  }
}

}  // namespace
}  // namespace tw::fuzz
