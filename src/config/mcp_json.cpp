/*
 * Loads the MCP servers of a .mcp.json file and edits them in place. Loading decodes each server
 * into a PluginEntry, and mergeMCPJSON then fits the list into a Config. Editing works on raw JSON
 * text instead: readMCPJSONRaw splits the file into its top-level members and its servers, one
 * server is changed, and writeMCPJSONServers joins the parts and replaces the file, so members
 * unknown to this code survive. No edit here takes a lock between its read and its write, so the
 * caller must hold the edit locks throughout. Checks on an entry and the redaction of URLs for
 * display stand at the end.
 */
#include "config/mcp_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "fileutil/atomic_write.h"
#include "mcpdiag/clear_auth.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

// kKinds is indexed by the number of the value's kind, so its order must follow that enum. A
// number is shown with its text: 5 for field s.command gives "json: cannot unmarshal number 5 into
// field s.command of type string".
Error Mismatch(const json::Value& v, std::string_view field, std::string_view want) {
  static constexpr std::string_view kKinds[] = {"null", "bool", "number", "string", "array", "object"};
  std::string got(kKinds[static_cast<int>(v.kind())]);
  if (v.IsNumber()) got = "number " + std::string(v.NumberText());
  if (field.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", got, want);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", got, field, want);
}

// A null succeeds and leaves out as it was, so a null inside a list or map ends up as the empty
// string its caller started with.
Error ReadStr(const json::Value& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Mismatch(v, field, "string");
  out = std::string(v.AsString());
  return {};
}

Error ReadInt(const json::Value& v, std::string_view field, int64_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return Mismatch(v, field, "int");
  // A number that does not convert to int64 is reported just like a value of the wrong kind.
  Result<int64_t> n = v.AsInt64();
  if (!n.ok()) return Mismatch(v, field, "int");
  out = *n;
  return {};
}

// Null empties the map, but an object is merged into it: a server with both "env" and "ENV" gets
// the keys of both, and for a shared key the value read later.
Error ReadStrMap(const json::Value& v, std::string_view field, StringMap& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsObject()) return Mismatch(v, field, "map[string]string");
  for (const auto& [k, e] : v.Members()) {
    std::string s;
    TW_TRY(ReadStr(e, std::string(field) + "." + std::string(k), s));
    out.insert_or_assign(std::string(k), std::move(s));
  }
  return {};
}

// One server object onto an entry; member names match without regard to case.
Error DecodeServer(const json::Value& v, std::string_view name, PluginEntry& e) {
  // The name is set before the null check, so a server given as null still yields an entry with
  // nothing but its name. Members with other names than those below are passed over without an
  // error.
  e.name = std::string(name);
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Mismatch(v, name, "object");
  for (const auto& [raw_key, m] : v.Members()) {
    const std::string key = ToLowerASCII(raw_key);
    const std::string field = std::string(name) + "." + std::string(raw_key);
    if (key == "type") {
      TW_TRY(ReadStr(m, field, e.type));
    } else if (key == "command") {
      TW_TRY(ReadStr(m, field, e.command));
    } else if (key == "url") {
      TW_TRY(ReadStr(m, field, e.url));
    } else if (key == "args") {
      if (m.IsNull()) {
        e.args.clear();
        continue;
      }
      if (!m.IsArray()) return Mismatch(m, field, "[]string");
      // Clearing first makes a second spelling such as "Args" replace the list instead of adding
      // to it.
      e.args.clear();
      for (const json::Value& a : m.Elements()) {
        std::string s;
        TW_TRY(ReadStr(a, field, s));
        e.args.push_back(std::move(s));
      }
    } else if (key == "env") {
      TW_TRY(ReadStrMap(m, field, e.env));
    } else if (key == "headers") {
      TW_TRY(ReadStrMap(m, field, e.headers));
    } else if (key == "startup_timeout_seconds") {
      TW_TRY(ReadInt(m, field, e.startup_timeout_seconds));
    } else if (key == "call_timeout_seconds") {
      TW_TRY(ReadInt(m, field, e.call_timeout_seconds));
    } else if (key == "tool_timeout_seconds") {
      if (m.IsNull()) {
        e.tool_timeout_seconds.clear();
        continue;
      }
      if (!m.IsObject()) return Mismatch(m, field, "map[string]int");
      for (const auto& [tool, n] : m.Members()) {
        // A null timeout is kept as 0 for the tool, since ReadInt leaves secs alone.
        int64_t secs = 0;
        TW_TRY(ReadInt(n, field, secs));
        e.tool_timeout_seconds.insert_or_assign(std::string(tool), secs);
      }
    } else if (key == "auto_start") {
      // Three states are kept apart: true, false and not set; null means not set.
      if (m.IsNull()) {
        e.auto_start.reset();
      } else if (m.IsBool()) {
        e.auto_start = m.AsBool();
      } else {
        return Mismatch(m, field, "bool");
      }
    }
  }
  return {};
}

// Normalizing can move arguments written inside the command string into args. The source set here
// is what mergeMCPJSON later goes by.
PluginEntry pluginEntryFromMCPSpec(PluginEntry decoded) {
  PluginEntry e = NormalizePluginCommandLine(decoded).entry;
  e.source = std::string(kSourceProjectMCPJSON);
  return e;
}

// Reads the file as UTF-8; nothing for a missing file.
Result<std::optional<std::string>> ReadMCPFile(std::string_view path) {
  Result<std::string> resolved = resolveConfigAccessPath(path, false);
  if (!resolved.ok()) return Errorf("mcp config %s: %w", path, resolved.error());
  Result<std::string> text = textenc::ReadFileUTF8(*resolved);
  if (!text.ok()) {
    // A missing file gives nullopt and counts as having no servers. An empty file is different:
    // its empty text goes on to the JSON parser.
    if (Is(text.error(), kErrNotExist)) return std::optional<std::string>();
    return Errorf("mcp config %s: %w", path, text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Values stay as the JSON text they had, which lets an edit write back members it does not
// understand. A null document decodes to an empty object without an error, so a caller that must
// refuse null has to compare the text itself.
Result<RawObject> DecodeRawObject(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(text));
  RawObject out;
  if (v.IsNull()) return out;
  if (!v.IsObject()) return Mismatch(v, "", "map[string]json.RawMessage");
  for (const auto& [k, m] : v.Members()) out.insert_or_assign(std::string(k), std::string(m.Raw()));
  return out;
}

std::string Encode(const std::function<void(json::Writer&)>& fn) {
  json::Writer w;
  fn(w);
  return w.Take();
}

// Removes every spelling of the member: loading matches member names
// without regard to letter case.
void eraseMCPJSONMember(RawObject& o, std::string_view key) {
  for (auto it = o.begin(); it != o.end();) {
    // erase returns the next position, so the iterator is advanced by hand only when the member
    // stays.
    it = EqualFoldASCII(it->first, key) ? o.erase(it) : std::next(it);
  }
}

// Erasing every spelling before the write leaves a single one: a file with "Command" ends up with
// "command" alone. An empty value just drops the member.
void setMCPJSONString(RawObject& o, const std::string& key, std::string_view value) {
  eraseMCPJSONMember(o, key);
  if (value.empty()) return;
  o[key] = json::Quote(value);
}

void setMCPJSONStringArray(RawObject& o, const std::string& key, const std::vector<std::string>& value) {
  eraseMCPJSONMember(o, key);
  if (value.empty()) return;
  o[key] = Encode([&](json::Writer& w) { w.Write(value); });
}

void setMCPJSONStringMap(RawObject& o, const std::string& key, const StringMap& value) {
  eraseMCPJSONMember(o, key);
  if (value.empty()) return;
  o[key] = Encode([&](json::Writer& w) { w.Write(value); });
}

// Zero and negative values drop the member, and a later load then leaves the field at its default.
void setMCPJSONInt(RawObject& o, const std::string& key, int64_t value) {
  eraseMCPJSONMember(o, key);
  if (value <= 0) return;
  o[key] = std::to_string(value);
}

void setMCPJSONIntMap(RawObject& o, const std::string& key, const std::map<std::string, int64_t>& value) {
  // Filtering comes first because the emptiness test below must look at what is left: a=30 and b=0
  // write only a, while b=0 alone removes the whole member.
  std::map<std::string, int64_t> kept;
  for (const auto& [k, v] : value) {
    if (!TrimSpace(k).empty() && v > 0) kept.emplace(k, v);
  }
  eraseMCPJSONMember(o, key);
  if (kept.empty()) return;
  o[key] = Encode([&](json::Writer& w) { w.Write(kept); });
}

// Only an unset value drops the member; false is written out, since it differs from not set.
void setMCPJSONBool(RawObject& o, const std::string& key, const std::optional<bool>& value) {
  eraseMCPJSONMember(o, key);
  if (!value) return;
  o[key] = *value ? "true" : "false";
}

std::string EncodeObject(const RawObject& o) {
  return Encode([&](json::Writer& w) {
    w.BeginObject();
    // The values are already JSON and are copied through as they are, so a plain string must have
    // been quoted before it is put into the object.
    for (const auto& [k, v] : o) w.Key(k).Raw(v);
    w.EndObject();
  });
}

// The target itself is not opened for writing. The full text goes into a temporary file in the
// same directory, and ReplaceFile puts that in place at the end, so a failed write leaves the old
// content. Each failure after the temporary file exists removes it again.
Error writeMCPJSON(std::string_view path, const RawObject& top) {
  json::WriteOptions opts;
  opts.indented = true;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  w.BeginObject();
  for (const auto& [k, v] : top) w.Key(k).Raw(v);
  w.EndObject();
  std::string bytes = w.Take();
  // Checked before the disk is touched, so text the writer found faulty never replaces the file.
  if (w.error()) return Errorf("mcp config %s: %w", path, w.error());

  Result<std::string> resolved = resolveConfigAccessPath(path, false);
  if (!resolved.ok()) return Errorf("mcp config %s: %w", path, resolved.error());
  const std::string dir = Dir(*resolved);
  {
    // Missing directories are created 0755, like a project directory.
    std::vector<std::string> missing;
    // Climbs until a directory exists. With only /p present and /p/a/b wanted, this collects
    // /p/a/b and then /p/a, so the loop below runs backwards to create parents first.
    for (std::string d = dir; ::access(d.c_str(), F_OK) != 0; d = Dir(d)) {
      missing.push_back(d);
      // The root is its own parent; without this stop the climb would not end there.
      if (Dir(d) == d) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is fine: another process may have created the directory since the check.
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
        return Errorf("mcp config %s: create dir: %w", path, ErrnoError("mkdir", *it, errno));
      }
    }
  }
  std::string tmp = JoinPath(dir, ".mcp.XXXXXX.json.tmp");
  // The 9 is the length of ".json.tmp", the part after the XXXXXX, and must change with the
  // pattern. mkstemps writes the chosen name into tmp, which the later unlink and replace calls
  // rely on.
  const int fd = ::mkstemps(tmp.data(), 9);
  if (fd < 0) return Errorf("mcp config %s: create temp: %w", path, ErrnoError("mkstemps", tmp, errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may take fewer bytes than asked, so off advances by what was taken; an interrupted call
  // is simply repeated.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, as close and unlink may overwrite it.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("mcp config %s: write: %w", path, ErrnoError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  (void)::fsync(fd);
  // Some file systems report a failed write only on close, so the file is not put in place unless
  // close succeeds.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("mcp config %s: close temp: %w", path, ErrnoError("close", tmp, e));
  }
  if (Error err = fileutil::ReplaceFile(tmp, *resolved)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading.

Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadMCPFile(path));
  std::vector<PluginEntry> out;
  // A missing file, a null document and an absent or null mcpServers member all give an empty
  // list, not an error.
  if (!text) return out;
  Result<json::Value> top = json::Value::Parse(*text);
  if (!top.ok()) return Errorf("mcp config %s: %w", path, top.error());
  if (top->IsNull()) return out;
  if (!top->IsObject()) return Errorf("mcp config %s: %w", path, Mismatch(*top, "", "object"));
  std::optional<json::Value> servers;
  for (const auto& [k, v] : top->Members()) {
    // With several spellings of the member the last one read counts; readMCPJSONRaw refuses to
    // edit such a file.
    if (EqualFoldASCII(k, "mcpServers")) servers = v;
  }
  if (!servers || servers->IsNull()) return out;
  if (!servers->IsObject()) return Errorf("mcp config %s: %w", path, Mismatch(*servers, "mcpServers", "object"));
  // Going through a map returns the entries sorted by name, and a name given twice keeps its later
  // declaration.
  std::map<std::string, PluginEntry> decoded;
  for (const auto& [name, v] : servers->Members()) {
    PluginEntry e;
    // One bad server fails the whole file; the servers decoded before it are not returned.
    if (Error err = DecodeServer(v, name, e)) return Errorf("mcp config %s: %w", path, err);
    decoded.insert_or_assign(std::string(name), std::move(e));
  }
  for (auto& [name, e] : decoded) out.push_back(pluginEntryFromMCPSpec(std::move(e)));
  return out;
}

// The whole file is decoded first, so a bad server elsewhere in it fails this lookup too. Names
// are compared with regard to case, unlike member names.
Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path, std::string_view name) {
  TW_ASSIGN_OR_RETURN(std::vector<PluginEntry> entries, loadMCPJSON(path));
  for (PluginEntry& e : entries) {
    if (e.name == name) return std::optional<PluginEntry>(std::move(e));
  }
  return std::optional<PluginEntry>();
}

// An entry from a project source keeps its place against one of the same name from .mcp.json. An
// entry from elsewhere, such as the user's file, is overwritten where it stands, so the order of
// the list does not change; new names go to the end.
void mergeMCPJSON(Config& cfg, std::vector<PluginEntry> entries) {
  // Positions are stored rather than pointers, because push_back below may move the vector's
  // storage.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < cfg.plugins.size(); ++i) index[cfg.plugins[i].name] = i;
  for (PluginEntry& e : entries) {
    auto it = index.find(e.name);
    if (it == index.end()) {
      // Taken before the push, the size is the position the new entry will have; a repeated name
      // in entries then finds it.
      index[e.name] = cfg.plugins.size();
      cfg.plugins.push_back(std::move(e));
      continue;
    }
    PluginEntry& existing = cfg.plugins[it->second];
    if (existing.source == kSourceProjectConfig || existing.source == kSourceProjectMCPJSON) continue;
    existing = std::move(e);
  }
}

// ---------------------------------------------------------------------------
// Editing.

Result<RawMCPJSON> readMCPJSONRaw(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadMCPFile(path));
  RawMCPJSON out;
  // A missing file reads as an empty one, which lets an upsert create it.
  if (!text) return out;
  // Kept members are written back with their own bytes; bytes that are no
  // UTF-8 next to the rewritten ones could make the file read in another
  // charset afterwards, and its servers with other names.
  if (!ValidUTF8(*text)) return Errorf("mcp config %s: the file is not valid UTF-8; fix it before editing", path);
  Result<RawObject> top = DecodeRawObject(*text);
  if (!top.ok()) return Errorf("mcp config %s: %w", path, top.error());
  out.top = std::move(*top);
  // The member loading reads: "mcpServers" in any letter case.
  std::vector<std::string> spellings;
  for (const auto& [k, v] : out.top) {
    if (EqualFoldASCII(k, "mcpServers")) spellings.push_back(k);
  }
  // Two spellings, such as "mcpServers" and "mcpservers", are refused: loading uses just one of
  // them, and an edit could land in the other and have no effect.
  if (spellings.size() > 1) {
    return Errorf("mcp config %s: more than one mcpServers member (%q and %q); keep one", path, spellings[0],
                  spellings[1]);
  }
  // The file's own spelling is kept, so writing back replaces that member instead of adding a
  // second one beside it.
  if (!spellings.empty()) out.servers_key = spellings[0];
  auto it = out.top.find(out.servers_key);
  // An absent or null member means no servers yet. Any other value that is not an object is an
  // error, so that an edit does not overwrite it.
  if (it != out.top.end() && !it->second.empty() && it->second != "null") {
    Result<json::Value> v = json::Value::Parse(it->second);
    if (!v.ok() || !v->IsObject()) return Errorf("mcp config %s: %s must be an object", path, out.servers_key);
    for (const auto& [k, m] : v->Members()) out.servers.insert_or_assign(std::string(k), std::string(m.Raw()));
  }
  return out;
}

// Touches only the members a PluginEntry covers and leaves the server's other members alone. The
// transport decides which set is written, and the members of the other set are erased: a server
// changed from stdio to http keeps no old command or args.
void applyPluginEntryToMCPJSONServer(RawObject& server, const PluginEntry& entry) {
  std::string transport = ToLowerASCII(TrimSpace(entry.type));
  if (transport.empty()) transport = "stdio";
  if (transport == "stdio") {
    // Left out for stdio because an entry without a type is taken as stdio.
    eraseMCPJSONMember(server, "type");
    setMCPJSONString(server, "command", TrimSpace(entry.command));
    setMCPJSONStringArray(server, "args", entry.args);
    setMCPJSONStringMap(server, "env", entry.env);
    eraseMCPJSONMember(server, "url");
    eraseMCPJSONMember(server, "headers");
  } else {
    setMCPJSONString(server, "type", transport);
    setMCPJSONString(server, "url", TrimSpace(entry.url));
    setMCPJSONStringMap(server, "headers", entry.headers);
    setMCPJSONStringMap(server, "env", entry.env);
    eraseMCPJSONMember(server, "command");
    eraseMCPJSONMember(server, "args");
  }
  setMCPJSONInt(server, "startup_timeout_seconds", entry.startup_timeout_seconds);
  setMCPJSONInt(server, "call_timeout_seconds", entry.call_timeout_seconds);
  setMCPJSONIntMap(server, "tool_timeout_seconds", entry.tool_timeout_seconds);
  setMCPJSONBool(server, "auto_start", entry.auto_start);
}

// When the last server has been removed, the member stays in the file as an empty object.
Error writeMCPJSONServers(std::string_view path, RawMCPJSON file) {
  file.top[file.servers_key] = EncodeObject(file.servers);
  return writeMCPJSON(path, file.top);
}

// True means the server was added, false that an existing one was changed. The entry is validated
// after normalizing and before the file is read, so an invalid one leaves the file untouched.
Result<bool> UpsertMCPJSONPlugin(std::string_view path, const PluginEntry& raw_entry) {
  const PluginEntry entry = NormalizePluginCommandLine(raw_entry).entry;
  TW_TRY(validatePlugin(entry));
  TW_ASSIGN_OR_RETURN(RawMCPJSON file, readMCPJSONRaw(path));
  RawObject server;
  auto it = file.servers.find(entry.name);
  const bool existed = it != file.servers.end();
  if (existed && !it->second.empty()) {
    Result<RawObject> decoded = DecodeRawObject(it->second);
    // The extra test for "null" is needed because DecodeRawObject accepts null as an empty object.
    if (!decoded.ok() || it->second == "null") {
      return Errorf("mcp config %s: server %q is not an object", path, entry.name);
    }
    // Starting from the server's present members is what preserves those that the entry has no
    // field for.
    server = std::move(*decoded);
  }
  applyPluginEntryToMCPJSONServer(server, entry);
  file.servers[entry.name] = EncodeObject(server);
  TW_TRY(writeMCPJSONServers(path, std::move(file)));
  return !existed;
}

Result<bool> RemoveMCPJSONPlugin(std::string_view path, std::string_view name) {
  TW_ASSIGN_OR_RETURN(RawMCPJSON file, readMCPJSONRaw(path));
  auto it = file.servers.find(std::string(name));
  // An unknown name returns before any write, so the file keeps its exact bytes and formatting.
  if (it == file.servers.end()) return false;
  file.servers.erase(it);
  TW_TRY(writeMCPJSONServers(path, std::move(file)));
  return true;
}

// Returns whether something was cleared, with the entry as it stands afterwards. The server is
// decoded twice: into a PluginEntry to find what to clear, and into raw members to apply it
// without losing the others.
Result<std::pair<bool, PluginEntry>> clearMCPJSONAuthentication(std::string_view path, std::string_view name) {
  TW_ASSIGN_OR_RETURN(RawMCPJSON file, readMCPJSONRaw(path));
  auto it = file.servers.find(std::string(name));
  if (it == file.servers.end()) return Errorf("clear plugin authentication: no plugin %q", name);
  PluginEntry decoded;
  Result<json::Value> v = json::Value::Parse(it->second);
  if (!v.ok()) return Errorf("mcp config %s: server %q: %w", path, name, v.error());
  if (Error err = DecodeServer(*v, name, decoded)) return Errorf("mcp config %s: server %q: %w", path, name, err);
  mcpdiag::ClearedAuth cleared = mcpdiag::ClearAuthConfig(decoded.headers, decoded.env, decoded.url);
  // With nothing to clear, the file is not rewritten.
  if (!cleared.changed) return std::make_pair(false, pluginEntryFromMCPSpec(decoded));
  Result<RawObject> server = DecodeRawObject(it->second);
  if (!server.ok() || it->second == "null") return Errorf("mcp config %s: server %q is not an object", path, name);
  // A map or URL left empty by the clearing drops its member altogether.
  setMCPJSONStringMap(*server, "headers", cleared.headers);
  setMCPJSONStringMap(*server, "env", cleared.env);
  setMCPJSONString(*server, "url", cleared.url);
  it->second = EncodeObject(*server);
  TW_TRY(writeMCPJSONServers(path, std::move(file)));
  // The cleared values are moved into the returned entry only now, after they have been encoded
  // and the write has succeeded.
  decoded.headers = std::move(cleared.headers);
  decoded.env = std::move(cleared.env);
  decoded.url = std::move(cleared.url);
  return std::make_pair(true, pluginEntryFromMCPSpec(std::move(decoded)));
}

// Stops at the first problem found. Timeouts of 0 pass here and are simply left out when the entry
// is written to .mcp.json.
Error validatePlugin(const PluginEntry& e) {
  if (TrimSpace(e.name).empty()) return Error::New("plugin: name is required");
  if (e.startup_timeout_seconds < 0) return Errorf("plugin %q: startup_timeout_seconds must be >= 0", e.name);
  if (e.call_timeout_seconds < 0) return Errorf("plugin %q: call_timeout_seconds must be >= 0", e.name);
  for (const auto& [tool, secs] : e.tool_timeout_seconds) {
    if (TrimSpace(tool).empty()) return Errorf("plugin %q: tool_timeout_seconds contains an empty tool name", e.name);
    if (secs < 0) return Errorf("plugin %q: tool_timeout_seconds[%q] must be >= 0", e.name, tool);
  }
  // Case and outer spaces do not matter for the choice, so " HTTP " counts as http, while the
  // messages show the type as it was given.
  const std::string type = ToLowerASCII(TrimSpace(e.type));
  if (type.empty() || type == "stdio") {
    if (TrimSpace(e.command).empty()) return Errorf("plugin %q: command is required for a stdio server", e.name);
    return {};
  }
  if (type == "http" || type == "streamable-http") {
    if (TrimSpace(e.url).empty()) return Errorf("plugin %q: url is required for a %s server", e.name, e.type);
    return {};
  }
  return Errorf("plugin %q: unknown type %q (want stdio|http)", e.name, e.type);
}

// ---------------------------------------------------------------------------
// Redaction for display.

bool looksSensitiveMCPKey(std::string_view key) {
  // Matches anywhere in the name, so "X-Auth-Token" and "Authorization" count, and so does a
  // harmless "author".
  return ContainsAny(ToLowerASCII(TrimSpace(key)),
                     {"auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "cookie"});
}

bool looksSensitiveMCPQueryKey(std::string_view key) {
  // A bare "key" counts only as the whole name; as a part it would also catch "monkey".
  return EqualFoldASCII(TrimSpace(key), "key") || looksSensitiveMCPKey(key);
}

bool looksSensitiveMCPValue(std::string_view value) {
  return ContainsAny(ToLowerASCII(value),
                     {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

// Hides credentials in the query and the user part for display. For a query of api_key=k&x=1 the
// value of api_key becomes <redacted> and x=1 stays.
std::string RedactMCPURL(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string(text);
  Result<url::URL> u = url::Parse(trimmed);
  // Text that does not parse cannot be redacted in parts, so it is hidden whole if it contains a
  // known marker and returned as it is otherwise.
  if (!u.ok()) return looksSensitiveMCPValue(text) ? "<redacted>" : std::string(text);
  bool replaced = false;
  url::Values query = u->Query();
  url::Values redacted;
  for (const auto& [k, values] : query.Map()) {
    if (looksSensitiveMCPQueryKey(k)) {
      // Set leaves a single placeholder even when the key had several values, while other keys
      // keep each of theirs.
      redacted.Set(k, "<redacted>");
      replaced = true;
    } else {
      for (const std::string& v : values) redacted.Add(k, v);
    }
  }
  if (u->user) {
    // A user name alone is where a token usually sits: it is hidden too.
    if (u->user->password) {
      // When there is a password, only that is hidden and the user name remains visible.
      u->user->password = "<redacted>";
    } else {
      u->user->username = "<redacted>";
    }
    replaced = true;
  }
  // Without a replacement the caller gets the original text, outer spaces included, not a version
  // encoded anew.
  if (!replaced) return std::string(text);
  if (!redacted.empty() || !u->raw_query.empty()) u->raw_query = redacted.Encode();
  return u->String();
}

}  // namespace tw::config
