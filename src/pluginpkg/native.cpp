// The native manifest, "tarnwick-plugin.json": read strictly (a member that
// names no field is an error, names match regardless of letter case), with
// every failure labelled by the place in the file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/glob.h"
#include "base/path.h"
#include "base/strings.h"
#include "extensioncontract/extensioncontract.h"
#include "pluginpkg/internal.h"
#include "pluginpkg/package.h"
#include "textenc/textenc.h"

namespace tw::pluginpkg {

namespace fs = std::filesystem;

// Turns one element of contributes.hooks into a Hook, with label naming its place for error
// messages. It is declared outside the unnamed namespace below, because a declaration in there
// would name a different, file-local function.
Result<Hook> decodeNativeHook(const json::Value& v, std::string_view label);

namespace {

// Used to read apiVersion before anything else is judged. The member stays a raw value so that a
// wrong type gets its own message instead of a general decoding error.
struct sniffJSON {
  json::Value apiVersion;
};
TW_JSON_FIELDS(sniffJSON, TW_JSON_FIELD(apiVersion, "apiVersion"));

// The top level of the manifest. The four sections stay raw here, and parseNativeText decodes each
// in its own step, so a failure carries the label of its section.
struct v2Root {
  std::string apiVersion;
  std::string name;
  std::string version;
  std::string description;
  std::string homepage;
  std::string repository;
  // The underscore avoids the C++ keyword; the member is spelled "requires" in the file.
  json::Value requires_;
  json::Value provides;
  json::Value contributes;
  json::Value runtime;
};
TW_JSON_FIELDS(v2Root, TW_JSON_FIELD(apiVersion, "apiVersion"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(homepage, "homepage"), TW_JSON_FIELD(repository, "repository"),
               TW_JSON_FIELD(requires_, "requires"), TW_JSON_FIELD(provides, "provides"),
               TW_JSON_FIELD(contributes, "contributes"), TW_JSON_FIELD(runtime, "runtime"));

// The path lists stay raw because each may take one of three shapes, see parseNativePathList.
// Hooks and servers stay raw per element so that an error can name the event and index or the
// server.
struct nativeContributes {
  json::Value skills;
  json::Value agents;
  json::Value commands;
  json::Value prompts;
  json::Value themes;
  std::map<std::string, std::vector<json::Value>> hooks;
  std::map<std::string, json::Value> mcpServers;
};
TW_JSON_FIELDS(nativeContributes, TW_JSON_FIELD(skills, "skills"), TW_JSON_FIELD(agents, "agents"),
               TW_JSON_FIELD(commands, "commands"), TW_JSON_FIELD(prompts, "prompts"), TW_JSON_FIELD(themes, "themes"),
               TW_JSON_FIELD(hooks, "hooks"), TW_JSON_FIELD(mcpServers, "mcpServers"));

// The object form of one path list element, {"path": "..."}.
struct pathObject {
  std::string path;
};
TW_JSON_FIELDS(pathObject, TW_JSON_FIELD(path, "path"));

// Values are compared exactly, letter case included, unlike the member names of the manifest.
constexpr std::string_view kInterceptPoints[] = {
    "session.start",       "session.end",        "session.load",        "session.save",        "session.rotate",
    "input.receive",       "agent.before_start", "system_prompt.build", "context.prepare",     "provider.request",
    "provider.response",   "tool.before",        "tool.after",          "permission.decision", "compaction.prepare",
    "compaction.complete", "frontend.event"};
// Slots that are complete names. The "tool:" and "provider:" families carry a variable part and
// are handled by prefix in validateRuntimeSlot.
constexpr std::string_view kReplaceSlots[] = {"system_prompt",     "context",        "provider_request",
                                              "provider_response", "compaction",     "session_policy",
                                              "permission",        "frontend_events"};
// The error for an unknown capability prints this table in this order.
constexpr std::string_view kRuntimeCapabilityNames[] = {"interceptors", "strategies", "providers", "ui"};

template <size_t N>
bool inTable(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

// Decodes one part of the manifest under the file's strict rules and puts the label in front of a
// failure, as in "runtime: ...". Decoding a part without this helper would lose the refusal of
// unknown members.
template <class T>
Error strictDecode(const json::Value& v, T& out, std::string_view label) {
  json::DecodeOptions o;
  o.refuse_unknown = true;
  o.fold_case = true;
  if (Error err = json::UnmarshalValue(v, out, o)) return Errorf("%s: %w", label, err);
  return {};
}

// Accepts one string, an array of strings or an array of path objects, and brings all three to one
// list for cleanPathList. Null or absent gives an empty list.
Result<std::vector<std::string>> parseNativePathList(const json::Value& raw, std::string_view label) {
  std::vector<std::string> list;
  if (raw.IsNull()) return list;
  if (raw.IsString()) {
    list.emplace_back(raw.AsString());
  } else if (raw.IsArray()) {
    const std::vector<json::Value> elems = raw.Elements();
    // One element that is not a string sends the whole array to the object branch, where each
    // element is decoded as an object and errors carry its index. An empty array passes this test
    // and gives an empty list.
    if (std::all_of(elems.begin(), elems.end(), [](const json::Value& e) { return e.IsString(); })) {
      for (const json::Value& e : elems) list.emplace_back(e.AsString());
    } else {
      for (size_t i = 0; i < elems.size(); ++i) {
        pathObject p;
        TW_TRY(strictDecode(elems[i], p, Sprintf("%s[%d]", label, i)));
        list.push_back(std::move(p.path));
      }
    }
  } else {
    return Errorf("%s must be a path string, string array, or object array", label);
  }
  return cleanPathList(list);
}

bool hasBlank(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// Accepts "name/model" and "plugin/plugin-name/name/model". For "plugin/p/n/m" the first split
// leaves the model "p/n/m", which contains a slash, so the long form is tried: plugin "p", name
// "n", model "m". "a/b/c" fits neither form and is refused.
bool validRuntimeProviderRef(std::string_view ref) {
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const std::string_view name = ref.substr(0, slash);
    const std::string_view model = ref.substr(slash + 1);
    if (!name.empty() && !model.empty() && model.find('/') == std::string_view::npos) return true;
  }
  if (!HasPrefix(ref, "plugin/")) return false;
  // 7 is the length of "plugin/".
  const std::string_view rest = ref.substr(7);
  const size_t a = rest.find('/');
  if (a == std::string_view::npos) return false;
  const std::string_view plugin = rest.substr(0, a);
  if (plugin.empty() || hasBlank(plugin)) return false;
  const std::string_view remainder = rest.substr(a + 1);
  const size_t b = remainder.find('/');
  if (b == std::string_view::npos) return false;
  const std::string_view name = remainder.substr(0, b);
  const std::string_view model = remainder.substr(b + 1);
  return !name.empty() && !model.empty() && model.find('/') == std::string_view::npos;
}

// Tries the fixed names first, then the two prefixed families. "tool:grep" passes with the tool
// name "grep", while "tool:" alone fails with the message about an empty name. A slot with a known
// prefix never reaches the "unknown slot" error.
Error validateRuntimeSlot(std::string_view slot) {
  if (inTable(kReplaceSlots, slot)) return {};
  if (HasPrefix(slot, "tool:")) {
    const std::string_view tool = slot.substr(5);
    if (!tool.empty() && !hasBlank(tool)) return {};
    return Errorf("runtime.replaces: invalid tool slot %q: empty or whitespace tool name", slot);
  }
  if (HasPrefix(slot, "provider:")) {
    if (validRuntimeProviderRef(slot.substr(9))) return {};
    return Errorf(
        "runtime.replaces: invalid provider slot %q: want provider:<name>/<model> or "
        "provider:plugin/<plugin>/<name>/<model>",
        slot);
  }
  return Errorf("runtime.replaces: unknown slot %q", slot);
}

// An absent runtime gives an empty optional, which is not an error; a declared one must name a
// command. The checks run in a fixed order and the first failure is returned.
Result<std::optional<RuntimeSpec>> parseNativeRuntime(const json::Value& raw) {
  if (raw.IsNull()) return std::optional<RuntimeSpec>();
  RuntimeSpec r;
  TW_TRY(strictDecode(raw, r, "runtime"));
  // The command is stored trimmed. Arguments are trimmed only for the emptiness test below and
  // keep their blanks, which may matter to the program that gets them.
  r.command = std::string(TrimSpace(r.command));
  if (r.command.empty()) return Errorf("runtime.command is required when a runtime is declared");
  for (size_t i = 0; i < r.args.size(); ++i) {
    if (TrimSpace(r.args[i]).empty()) return Errorf("runtime.args[%d] must not be empty", i);
  }
  for (const auto& [k, v] : r.env) {
    if (TrimSpace(k).empty()) return Errorf("runtime.env contains an empty key");
  }
  // Both ends are allowed: 1000 passes and 1001 is refused.
  if (r.priority < -1000 || r.priority > 1000) {
    return Errorf("runtime.priority %d out of range [%d, %d]", r.priority, -1000, 1000);
  }
  // Zero is accepted, so it also stands for a timeout the manifest left out.
  if (r.timeout_millis < 0) return Errorf("runtime.timeoutMillis %d must not be negative", r.timeout_millis);
  for (const std::string& p : r.intercepts) {
    if (!inTable(kInterceptPoints, p)) return Errorf("runtime.intercepts: unknown interceptor point %q", p);
  }
  for (const std::string& s : r.replaces) TW_TRY(validateRuntimeSlot(s));
  for (const std::string& c : r.capabilities) {
    if (!inTable(kRuntimeCapabilityNames, c)) {
      return Errorf("runtime.capabilities: unknown capability %q (want one of: %s)", c,
                    Join(kRuntimeCapabilityNames, ", "));
    }
  }
  return std::optional<RuntimeSpec>(std::move(r));
}

// Reads "requires" or "provides", which share one element type; requirement selects the rules each
// element is validated by. The first bad element ends the parse with its index, and the order of
// the file is kept.
Result<std::vector<CapabilityRef>> parseCapabilityRefs(const json::Value& raw, std::string_view label,
                                                       bool requirement) {
  std::vector<CapabilityRef> out;
  if (raw.IsNull()) return out;
  if (!raw.IsArray()) return Errorf("%s must be an array", label);
  const std::vector<json::Value> elems = raw.Elements();
  for (size_t i = 0; i < elems.size(); ++i) {
    CapabilityRef c;
    TW_TRY(strictDecode(elems[i], c, Sprintf("%s[%d]", label, i)));
    // Trimmed in place, so that the stored reference is the same text that is validated next.
    for (std::string* s : {&c.namespace_, &c.kind, &c.id, &c.version, &c.version_range, &c.schema_hash}) {
      *s = std::string(TrimSpace(*s));
    }
    Error err = requirement ? c.ToRequirement().Validate() : c.ToCapability().Validate();
    if (err) return Errorf("%s[%d]: %w", label, i, err);
    out.push_back(std::move(c));
  }
  return out;
}

// Compares path text only and follows no links, so callers resolve both paths first. With root
// "/p", "/p/a" gives "a" and is inside, while "/q/a" gives "../q/a" and is not. The test for "../"
// with its slash keeps a file named "..a" inside.
bool pathWithinRoot(const std::string& root, const std::string& path) {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok()) return false;
  return *rel == "." || (*rel != ".." && !HasPrefix(*rel, "../"));
}

// Follows every link, so the path must exist. On failure ec is set and the result is empty; on
// success ec is cleared, which lets callers reuse one variable.
std::string resolved(const std::string& path, std::error_code& ec) {
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// A theme that is present must be a regular file inside the root, and any failure here rejects the
// package. root must already be resolved, or a root reached through a link would seem not to
// contain its own files. label is the path or pattern as the manifest wrote it.
Error checkThemeFile(const std::string& root, const std::string& file, std::string_view label) {
  std::error_code ec;
  const std::string real = resolved(file, ec);
  if (ec) return Errorf("theme %q cannot be resolved: %w", label, ErrnoError("realpath", file, ec.value()));
  // Containment is tested on the resolved path and before stat, so nothing outside the root is
  // examined further.
  if (!pathWithinRoot(root, real)) return Errorf("theme %q escapes the plugin root through a symlink", label);
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    return Errorf("theme %q is not readable: %w", label, ErrnoError("stat", real, errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("theme %q is not a regular file", label);
  return {};
}

// Checks the listed paths against the disk. A path that is missing or cannot be resolved becomes a
// warning and the package still loads; one that leads out of the root is an error.
Result<std::vector<std::string>> validateV1Paths(const std::string& root, const Manifest& m) {
  std::vector<std::string> warnings;
  std::error_code ec;
  std::string real_root = resolved(root, ec);
  // With a root that cannot be resolved, the cleaned text stands in, and the listed paths can
  // still be reported one by one.
  if (ec) real_root = CleanPath(root);
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"skills", &m.skills}, {"agents", &m.agents}, {"commands", &m.commands}, {"prompts", &m.prompts}};
  for (const auto& [kind, list] : lists) {
    for (const std::string& p : *list) {
      const std::string joined = JoinPath(root, p);
      struct stat st;
      // lstat looks at the link itself, so a dangling link counts as present here and is reported
      // by the resolve step below as one that cannot be resolved.
      if (::lstat(joined.c_str(), &st) != 0) {
        // Saved at once, because building the warning may change errno.
        const int code = errno;
        if (code == ENOENT) {
          warnings.push_back(Sprintf("%s path %q does not exist", kind, p));
        } else {
          warnings.push_back(Sprintf("%s path %q is not readable: %v", kind, p, ErrnoError("lstat", joined, code)));
        }
        continue;
      }
      const std::string real = resolved(joined, ec);
      if (ec) {
        warnings.push_back(
            Sprintf("%s path %q cannot be resolved: %v", kind, p, ErrnoError("realpath", joined, ec.value())));
        continue;
      }
      if (!pathWithinRoot(real_root, real))
        return Errorf("%s path %q escapes the plugin root through a symlink", kind, p);
    }
  }
  for (const std::string& t : m.themes) {
    // A theme without wildcards is a single file: absence is only a warning, but once present it
    // has to pass checkThemeFile.
    if (!hasGlobMeta(t)) {
      const std::string joined = JoinPath(root, t);
      struct stat st;
      if (::lstat(joined.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) {
          warnings.push_back(Sprintf("themes path %q does not exist", t));
        } else {
          warnings.push_back(Sprintf("themes path %q is not readable: %v", t, ErrnoError("lstat", joined, code)));
        }
        continue;
      }
      TW_TRY(checkThemeFile(real_root, joined, t));
      continue;
    }
    TW_ASSIGN_OR_RETURN(std::vector<std::string> matches, globThemePattern(root, t));
    // A pattern that matches nothing is a warning, whereas a malformed one has already been
    // returned as an error above.
    if (matches.empty()) warnings.push_back(Sprintf("theme glob %q matched no files", t));
    for (const std::string& f : matches) TW_TRY(checkThemeFile(real_root, f, t));
  }
  return warnings;
}

// The trimmed apiVersion of a parsed manifest; "" when absent or null.
Result<std::string> sniffManifestAPIVersion(const json::Value& doc) {
  sniffJSON s;
  json::DecodeOptions o;
  // refuse_unknown stays off on purpose: a manifest with other members must get as far as the
  // version check.
  o.fold_case = true;
  TW_TRY(json::UnmarshalValue(doc, s, o));
  if (s.apiVersion.IsNull()) return std::string();
  if (!s.apiVersion.IsString()) return Errorf("%s: apiVersion must be a string", kNativeManifestFile);
  return std::string(TrimSpace(s.apiVersion.AsString()));
}

// Expects the version already trimmed by sniffManifestAPIVersion. An empty one gets its own
// message, which tells the reader what to declare.
Error checkAPIVersionV2(std::string_view version) {
  if (version.empty()) {
    return Errorf("%s: missing apiVersion; native manifests must declare %s", kNativeManifestFile, kNativeAPIVersion);
  }
  if (version != kNativeAPIVersion) {
    return Errorf("%s: unsupported apiVersion %q: want exact %s", kNativeManifestFile, version, kNativeAPIVersion);
  }
  return {};
}

}  // namespace

// Only these three characters make a pattern. A lone "]" or a backslash leaves the text a literal
// path.
bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

Result<std::vector<std::string>> globThemePattern(std::string_view root, std::string_view pattern) {
  const std::vector<std::string> segments = Split(pattern, "/");
  // All elements are compiled before the walk, so a malformed one is reported even if no folder on
  // disk would have led to it. It also makes the unchecked dereference further down valid.
  for (const std::string& seg : segments) {
    if (!hasGlobMeta(seg)) continue;
    if (Result<glob::Pattern> ok = glob::Pattern::Compile(seg); !ok.ok())
      return Errorf("invalid theme glob %q: %w", pattern, ok.error());
  }
  std::vector<std::string> candidates{CleanPath(root)};
  for (const std::string& seg : segments) {
    std::vector<std::string> next;
    if (!hasGlobMeta(seg)) {
      // A literal element is appended without looking at the disk; validateV1Paths checks the
      // results afterwards.
      for (const std::string& c : candidates) next.push_back(JoinPath(c, seg));
    } else {
      const glob::Pattern compiled = *glob::Pattern::Compile(seg);
      for (const std::string& c : candidates) {
        std::error_code ec;
        fs::directory_iterator it(c, ec);
        // A candidate that is a plain file, is missing or cannot be opened adds no matches and is
        // not an error.
        if (ec) continue;
        std::vector<std::string> names;
        for (const fs::directory_entry& e : it) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
          if (compiled.Match(n)) next.push_back(JoinPath(c, n));
        }
      }
    }
    candidates = std::move(next);
  }
  // Order within each folder does not give order over full paths: folder "a" sorts before "a-b",
  // but "a-b/x" sorts before "a/x", because "-" comes before "/".
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// Replaces the placeholder only at the very start of the command and joins the rest to root. A
// command that has it further along is returned unchanged.
std::string ExpandRuntimeCommand(std::string_view command, std::string_view root) {
  constexpr std::string_view kPlaceholder = "${TARNWICK_PLUGIN_ROOT}";
  if (!HasPrefix(command, kPlaceholder)) return std::string(command);
  return JoinPath(root, command.substr(kPlaceholder.size()));
}

// Trims again although parseCapabilityRefs has done so, which gives the same key for a reference
// filled in by other means.
extensioncontract::Capability CapabilityRef::ToCapability() const {
  extensioncontract::Capability c;
  c.Key = {std::string(TrimSpace(namespace_)), std::string(TrimSpace(kind)), std::string(TrimSpace(id))};
  c.Version = std::string(TrimSpace(version));
  c.SchemaHash = std::string(TrimSpace(schema_hash));
  return c;
}

// Like ToCapability, but also carries the version range and the optional flag, which belong to a
// requirement.
extensioncontract::Requirement CapabilityRef::ToRequirement() const {
  extensioncontract::Requirement r;
  r.Key = {std::string(TrimSpace(namespace_)), std::string(TrimSpace(kind)), std::string(TrimSpace(id))};
  r.Version = std::string(TrimSpace(version));
  r.SchemaHash = std::string(TrimSpace(schema_hash));
  r.VersionRange = std::string(TrimSpace(version_range));
  r.Optional = optional;
  return r;
}

// Built anew from the manifest at each call, in manifest order.
std::vector<extensioncontract::Requirement> Package::Requires() const {
  std::vector<extensioncontract::Requirement> out;
  for (const CapabilityRef& c : manifest.requires_) out.push_back(c.ToRequirement());
  return out;
}

std::vector<extensioncontract::Capability> Package::ProvidesCapabilities() const {
  std::vector<extensioncontract::Capability> out;
  for (const CapabilityRef& c : manifest.provides) out.push_back(c.ToCapability());
  return out;
}

// Runs from text to a finished package: parse, check the version, decode the sections, validate
// the manifest, then compare its paths with the disk. Any error ends it without a package; only
// the path checks at the end add warnings.
Result<ParsedPackage> parseNativeText(std::string_view text, std::string_view root_in) {
  const std::string root(root_in);
  TW_ASSIGN_OR_RETURN(json::Value doc, json::ParseSingle(text));
  TW_ASSIGN_OR_RETURN(std::string version, sniffManifestAPIVersion(doc));
  // Comes before the strict decode, so a manifest for another version is told about its version
  // and not about a member this one does not know.
  TW_TRY(checkAPIVersionV2(version));
  v2Root top;
  TW_TRY(strictDecode(doc, top, kNativeManifestFile));
  nativeContributes contributes;
  if (!top.contributes.IsNull()) TW_TRY(strictDecode(top.contributes, contributes, "contributes"));

  Manifest m;
  m.api_version = std::string(kNativeAPIVersion);
  TW_ASSIGN_OR_RETURN(m.skills, parseNativePathList(contributes.skills, "contributes.skills"));
  TW_ASSIGN_OR_RETURN(m.agents, parseNativePathList(contributes.agents, "contributes.agents"));
  TW_ASSIGN_OR_RETURN(m.commands, parseNativePathList(contributes.commands, "contributes.commands"));
  TW_ASSIGN_OR_RETURN(m.prompts, parseNativePathList(contributes.prompts, "contributes.prompts"));
  TW_ASSIGN_OR_RETURN(m.themes, parseNativePathList(contributes.themes, "contributes.themes"));
  // Collected apart from m, since m.hooks takes only the normalized table made further down.
  // Within an event the hooks are added in file order.
  HookTable hooks;
  for (const auto& [event, list] : contributes.hooks) {
    for (size_t i = 0; i < list.size(); ++i) {
      TW_ASSIGN_OR_RETURN(Hook h, decodeNativeHook(list[i], Sprintf("contributes.hooks.%s[%d]", event, i)));
      hooks[event].push_back(std::move(h));
    }
  }
  for (const auto& [name, raw] : contributes.mcpServers) {
    MCPServer s;
    TW_TRY(strictDecode(raw, s, Sprintf("contributes.mcpServers.%s", name)));
    m.mcp_servers[name] = std::move(s);
  }
  TW_ASSIGN_OR_RETURN(m.runtime, parseNativeRuntime(top.runtime));
  TW_ASSIGN_OR_RETURN(m.requires_, parseCapabilityRefs(top.requires_, "requires", true));
  TW_ASSIGN_OR_RETURN(m.provides, parseCapabilityRefs(top.provides, "provides", false));
  m.name = std::string(TrimSpace(top.name));
  m.version = std::string(TrimSpace(top.version));
  m.description = std::string(TrimSpace(top.description));
  m.homepage = std::string(TrimSpace(top.homepage));
  m.repository = std::string(TrimSpace(top.repository));
  m.hooks = normalizeHooks(hooks);

  // Needs the trimmed names and normalized hooks, so it follows all the assignments above.
  TW_TRY(validateManifest(root, m));
  // The key is made of namespace, kind and id without the version, so offering one capability in
  // two versions counts as a duplicate. The index in the message is that of the later entry.
  std::set<std::string> seen;
  for (size_t i = 0; i < m.provides.size(); ++i) {
    const std::string key = m.provides[i].ToCapability().Key.String();
    if (!seen.insert(key).second) return Errorf("provides[%d]: duplicate capability %s", i, key);
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> warnings, validateV1Paths(root, m));

  ParsedPackage out;
  out.package.root = root;
  out.package.manifest_kind = std::string(kKindNative);
  // m is empty of its contents after this move, so every check that reads it has to come earlier.
  out.package.manifest = std::move(m);
  // Reads the package, so its kind and manifest must be filled in first. The empty list says that
  // no part of a native manifest was skipped.
  out.package.compatibility = compatibilityFor({}, out.package);
  out.warnings = std::move(warnings);
  return out;
}

// root is passed on as given and is not derived from manifest_path.
Result<ParsedPackage> parseNative(std::string_view manifest_path, std::string_view root) {
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(manifest_path));
  return parseNativeText(text, root);
}

}  // namespace tw::pluginpkg
