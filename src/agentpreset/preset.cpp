/*
 * Turns markdown files with a frontmatter header into agent presets, and answers which tools a
 * preset lets an agent use and how its body joins the system prompt. Text goes through Parse,
 * which checks every field; load adds the file path, the scope and the check on links, and List
 * and Resolve call it for the user folder first and the project folder second. A project preset
 * wins over the user's of the same id, but its tool list is cut down to entries the user's list
 * also holds. Throughout, an unset tool list means no restriction, while an empty list is a
 * restriction, so the two must not be merged.
 */
#include "agentpreset/preset.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "frontmatter/frontmatter.h"
#include "imagecodec/imagecodec.h"
#include "secrets/host_paths.h"
#include "textenc/textenc.h"

namespace tw::agentpreset {

TW_JSON_DEFINE(Preset);

// Remove and Resolve wrap this value with %w, so a caller can tell an unknown id from other
// failures with Is.
const Error kErrNotFound = Error::New("agent preset not found");

namespace {

// Joined to the exact names in ToolAdmission, so even a preset with an empty tool list admits
// these.
constexpr std::string_view kAlwaysAdmitted[] = {"use_capability"};
// Limits the length of the whole data URL text, prefix included, not of the decoded picture.
constexpr size_t kMaxIconImage = 128 * 1024;
constexpr std::string_view kPNGPrefix = "data:image/png;base64,";

Error reservedErr() {
  return Error::New("the built-in default preset is read-only; copy it to a new id instead");
}

// Pairs the two shell tools both ways, so a preset listing "bash" also admits "pwsh" and the
// reverse. An empty result means the name has no counterpart.
std::string_view shellAlias(std::string_view name) {
  if (name == "bash") return "pwsh";
  if (name == "pwsh") return "bash";
  return {};
}

bool isGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

bool lowerDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The length test comes first, so s[0] is read only on nonempty text.
bool matchIcon(std::string_view s) {
  if (s.empty() || s.size() > 32 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerDigit(c) || c == '-'; });
}

bool matchColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// A shell-style pattern: every "[" class closed, no trailing escape.
Error checkGlob(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return Error::New("syntax error in pattern");
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      // A "]" directly after the opening, or after its negation sign, is a member of the class and
      // doesn't close it. So "[]a]" passes with the class ending at index 3, while "[]" is refused
      // as unclosed.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return Error::New("syntax error in pattern");
      i = j;
    }
  }
  return Error();
}

// With flags 0, "*" also matches "/" and a leading dot.
bool globMatch(const std::string& pattern, std::string_view name) {
  return ::fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

// Trims entries, drops blank ones and repeats, and keeps the order of first appearance: {" grep ",
// "", "grep"} becomes {"grep"}. One bad entry fails the whole list, so a typo can't silently
// change what a preset admits.
Result<std::vector<std::string>> normalizeTools(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    std::string e(TrimSpace(raw));
    if (e.empty()) continue;
    if (HasPrefix(e, "mcp__") || HasPrefix(e, "mcp-tool:")) {
      return Errorf("tools: %q names one MCP tool; presets admit whole servers only (use mcp:<server>)", e);
    }
    // Tested before the pattern case, because "mcp:*" contains a star but is a server entry and
    // not a pattern over tool names.
    if (HasPrefix(e, "mcp:")) {
      if (TrimSpace(std::string_view(e).substr(4)).empty()) return Errorf("tools: %q is missing a server name", e);
    } else if (isGlob(e)) {
      if (Error err = checkGlob(e)) return Errorf("tools: bad pattern %q: %w", e, err);
    }
    if (seen.insert(e).second) out.push_back(std::move(e));
  }
  return out;
}

// The preset file of the id in the folder.
Result<Preset> load(std::string_view dir, std::string_view id, std::string_view scope) {
  const std::string path = JoinPath(dir, std::string(id) + ".md");
  // Checked before the disk is touched: a valid id has no "/" or ".", so the joined path names an
  // entry directly in the folder.
  if (Error err = ValidID(id)) return Errorf("%s: %w", path, err);
  if (id == kDefaultID) return Errorf("%s: %w", path, reservedErr());
  // A preset file that links to a credential store is none.
  if (secrets::HostSecretPath(path)) return Errorf("open %s: file does not exist", path);
  // A link out of the folder would hand the model whatever it points at (a
  // cloned repository's preset linked to a file of the host).
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    const std::string file(real);
    std::free(real);
    std::string root = CleanPath(dir);
    // The folder is resolved too, since a folder that is itself reached through a link would
    // otherwise make every file in it look as if it lay outside.
    if (char* r = ::realpath(root.c_str(), nullptr)) {
      root = r;
      std::free(r);
    }
    Result<std::string> rel = RelPath(root, file);
    // Compares whole path parts: a target in the folder's parent gives "../x" and is refused,
    // while a file in the folder whose name merely begins with two dots is not.
    if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) {
      return Errorf("preset file %s leads outside %s (to %s); it is skipped", path, dir, file);
    }
  }
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
  Result<Preset> p = Parse(id, text);
  if (!p.ok()) return Errorf("%s: %w", path, p.error());
  p->scope = std::string(scope);
  p->path = path;
  return p;
}

// A project preset as it may run beside the user's preset of the same id:
// never more tools than the user's allows.
Preset narrowedBy(Preset project, const Preset& user) {
  // An unset user list sets no limit, so the project's list stands; in the opposite case the
  // project takes over the user's list whole.
  if (!user.tools) return project;
  if (!project.tools) {
    project.tools = user.tools;
    return project;
  }
  std::vector<std::string> both;
  // Entries are compared as text, not by what they match. With the user's {"*"} and the project's
  // {"grep"} nothing is shared, and the result is an empty list, which still restricts, rather
  // than an unset one.
  for (const std::string& e : *project.tools) {
    if (std::find(user.tools->begin(), user.tools->end(), e) != user.tools->end()) both.push_back(e);
  }
  project.tools = std::move(both);
  return project;
}

}  // namespace

Preset Default() {
  Preset p;
  p.id = std::string(kDefaultID);
  p.name = "Default";
  p.description = "The standard Tarnwick agent with every tool";
  p.keep_coding = true;
  p.include_runtime_context = true;
  p.scope = std::string(kScopeBuiltin);
  return p;
}

// Behaves like the default preset but carries the requested id as id and name, so the display
// shows which definition was wanted.
Preset Missing(std::string_view id) {
  Preset p;
  p.id = std::string(id);
  p.name = std::string(id);
  p.description = "definition not found; running the default agent";
  p.keep_coding = true;
  p.include_runtime_context = true;
  p.scope = std::string(kScopeBuiltin);
  return p;
}

// Trims and lowercases, and maps blank input to the default id; " Docs " becomes "docs". It
// doesn't validate, so Write, Remove and Resolve call ValidID after it.
std::string NormalizeID(std::string_view id) {
  std::string out = ToLowerASCII(TrimSpace(id));
  if (out.empty()) return std::string(kDefaultID);
  return out;
}

// The allowed characters matter beyond looks: callers append ".md" and join the id to a folder, so
// separators and dots must stay out.
Error ValidID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64 && lowerDigit(id[0]) &&
            std::all_of(id.begin(), id.end(), [](char c) { return lowerDigit(c) || c == '-'; });
  if (ok) return Error();
  return Errorf("invalid preset id %q: use 1-64 lowercase letters, digits or '-', starting with a letter or digit", id);
}

Error ValidateIconImage(std::string_view image) {
  if (image.empty()) return Error();
  if (image.size() > kMaxIconImage || !HasPrefix(image, kPNGPrefix) ||
      image.find_first_of("\r\n") != std::string_view::npos) {
    return Error::New("icon-image: expected an embedded PNG data URL up to 128 KiB");
  }
  std::string_view b64 = image.substr(kPNGPrefix.size());
  Result<std::string> data = Base64Decode(b64, Base64::kStd);
  // Strict: the decoded bytes must encode back to the very text, so that
  // non-zero trailing bits are refused.
  if (!data.ok() || Base64Encode(*data, Base64::kStd) != b64) return Error::New("icon-image: invalid base64 data");
  Result<imagecodec::Header> header = imagecodec::ReadHeader(*data);
  // The size is read from the header before the full decode, so an image claiming huge dimensions
  // is turned away without unpacking its pixels.
  if (!header.ok() || header->format != "png" || header->width < 1 || header->width > 128 ||
      header->width != header->height) {
    return Error::New("icon-image: expected a square PNG up to 128 by 128 pixels");
  }
  if (!imagecodec::Decode(*data, 128 * 128).ok()) return Error::New("icon-image: invalid PNG image");
  return Error();
}

Result<Preset> Parse(std::string_view id, std::string_view text) {
  std::string name, description, icon, icon_image, icon_color;
  // Optional, so that a key left out of the file can be told from one set to false; only keys
  // present override the defaults set below.
  std::optional<bool> keep_coding, complete, include_runtime_context;
  std::optional<std::vector<std::string>> tools;
  frontmatter::Fields fields;
  fields.Add("name", &name)
      .Add("description", &description)
      .Add("icon", &icon)
      .Add("icon-image", &icon_image)
      .Add("icon-color", &icon_color)
      .Add("keep-coding-instructions", &keep_coding)
      .Add("complete", &complete)
      .Add("include-runtime-context", &include_runtime_context)
      .Add("tools", &tools);
  // Line endings are unified first, so files saved with CRLF parse the same as those with LF.
  Result<std::string> body = frontmatter::Decode(ReplaceAll(text, "\r\n", "\n"), fields, true);
  if (!body.ok()) return Errorf("frontmatter: %w", body.error());
  Preset p;
  p.keep_coding = true;
  p.include_runtime_context = true;
  p.id = std::string(id);
  p.name = std::string(TrimSpace(name));
  if (p.name.empty()) p.name = p.id;
  p.description = std::string(TrimSpace(description));
  p.body = std::string(TrimSpace(*body));
  p.icon = std::string(TrimSpace(icon));
  if (!p.icon.empty() && !matchIcon(p.icon)) {
    return Errorf("icon: %q must be 1-32 lowercase letters, digits or hyphens, starting with a letter", p.icon);
  }
  TW_TRY(ValidateIconImage(icon_image));
  p.icon_image = icon_image;
  if (!icon_color.empty() && !matchColor(icon_color)) return Error::New("icon-color: expected a six-digit hex color");
  p.icon_color = icon_color;
  if (keep_coding) p.keep_coding = *keep_coding;
  if (complete) p.complete = *complete;
  if (include_runtime_context) p.include_runtime_context = *include_runtime_context;
  // Both body checks run after the switches are settled and the body is trimmed, so a body of
  // blank lines counts as empty. Without them such a preset would claim to replace the prompt
  // while Apply, given no body, returned the base unchanged.
  if (p.complete && p.body.empty()) return Error::New("complete: true needs a nonempty body for the system prompt");
  if (!p.keep_coding && p.body.empty()) {
    return Error::New("keep-coding-instructions: false needs a body to replace the prompt with");
  }
  if (tools) {
    TW_ASSIGN_OR_RETURN(std::vector<std::string> cleaned, normalizeTools(*tools));
    p.tools = std::move(cleaned);
  }
  return p;
}

namespace {

// A double-quoted YAML scalar: the %q quoting writes only escapes that
// YAML's double-quoted style reads back the same.
std::string yamlScalar(std::string_view v) {
  return Quote(v);
}

// Climbs to the nearest existing parent, then creates the folders on the way back down; the early
// return for "", "/" and "." ends the recursion.
Error mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return Error();
  TW_TRY(mkdirAll(Dir(dir)));
  // EEXIST counts as success because another process may create the folder between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Error();
}

}  // namespace

// Writes only what differs from the defaults in Parse; name is the exception and is written every
// time.
std::string Render(const Preset& p) {
  std::string out = "---\nname: " + yamlScalar(p.name) + "\n";
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"description", &p.description},
                            {"icon", &p.icon},
                            {"icon-image", &p.icon_image},
                            {"icon-color", &p.icon_color}}) {
    if (!value->empty()) out += std::string(key) + ": " + yamlScalar(*value) + "\n";
  }
  if (!p.keep_coding) out += "keep-coding-instructions: false\n";
  if (p.complete) out += "complete: true\n";
  if (!p.include_runtime_context) out += "include-runtime-context: false\n";
  // An empty list is still written, as "tools: []", because leaving the line out would mean no
  // restriction.
  if (p.tools) {
    std::vector<std::string> quoted;
    // Quoting is needed here: a bare "*" would start an alias in YAML, and "[" a nested list.
    for (const std::string& t : *p.tools) quoted.push_back(yamlScalar(t));
    out += "tools: [" + Join(quoted, ", ") + "]\n";
  }
  out += "---\n";
  if (!p.body.empty()) out += p.body + "\n";
  return out;
}

Result<Preset> Write(std::string_view dir, std::string_view id_in, std::string_view text) {
  const std::string id = NormalizeID(id_in);
  if (id == kDefaultID) return reservedErr();
  TW_TRY(ValidID(id));
  if (TrimSpace(dir).empty()) return Error::New("preset directory is unavailable");
  // Parsed before anything is created, so invalid text leaves the folder and an existing preset
  // untouched. The given text itself is stored, not a rendering of the parsed preset, which keeps
  // its layout and comments.
  TW_ASSIGN_OR_RETURN(Preset p, Parse(id, text));
  TW_TRY(mkdirAll(std::string(dir)));
  const std::string path = JoinPath(dir, id + ".md");
  TW_TRY(fileutil::AtomicWriteFile(path, text, 0644));
  p.path = path;
  return p;
}

Error Remove(std::string_view dir, std::string_view id_in) {
  const std::string id = NormalizeID(id_in);
  if (id == kDefaultID) return reservedErr();
  TW_TRY(ValidID(id));
  if (TrimSpace(dir).empty()) return Error::New("preset directory is unavailable");
  const std::string path = JoinPath(dir, id + ".md");
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Errorf("%w: %q", kErrNotFound, id);
    return ErrnoError("remove", path, errno);
  }
  return Error();
}

// Collects failures in problems instead of stopping, so one broken file doesn't hide the others.
// The default preset comes first, then the rest ordered by id.
ListResult List(std::string_view user_dir, std::string_view project_dir) {
  ListResult out;
  std::map<std::string, Preset> by_id;
  std::map<std::string, Preset> user_presets;
  // The user folder has to come first: the project pass looks up user_presets to narrow its own.
  for (auto [dir, scope] : {std::pair{user_dir, kScopeUser}, std::pair{project_dir, kScopeProject}}) {
    if (dir.empty()) continue;
    std::vector<std::string> names;
    DIR* d = ::opendir(std::string(dir).c_str());
    if (!d) {
      // A folder that doesn't exist is normal and goes unreported.
      if (errno != ENOENT) out.problems.push_back(ErrnoError("open", dir, errno));
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The length test skips a file named just ".md", which would give an empty id.
      if (n.size() > 3 && HasSuffix(n, ".md")) names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string id = n.substr(0, n.size() - 3);
      Result<Preset> p = load(dir, id, scope);
      if (!p.ok()) {
        out.problems.push_back(p.error());
        // A broken project file also takes the user's preset of that id off the list, in keeping
        // with Resolve, which returns the project's error instead of falling back.
        by_id.erase(id);
        continue;
      }
      if (scope == kScopeUser) user_presets[id] = *p;
      auto u = user_presets.find(id);
      by_id[id] = scope == kScopeProject && u != user_presets.end() ? narrowedBy(*p, u->second) : *p;
    }
  }
  out.presets.push_back(Default());
  for (auto& [id, p] : by_id) out.presets.push_back(std::move(p));
  return out;
}

Result<Preset> Resolve(std::string_view user_dir, std::string_view project_dir, std::string_view id_in) {
  const std::string id = NormalizeID(id_in);
  if (id == kDefaultID) return Default();
  TW_TRY(ValidID(id));
  // Three states: unset when the user has no such file, otherwise a preset or the error from
  // loading it. That error is returned only if the project has no file for the id.
  std::optional<Result<Preset>> user;
  if (!user_dir.empty()) {
    Result<Preset> u = load(user_dir, id, kScopeUser);
    if (u.ok() || !Is(u.error(), kErrNotExist)) user = std::move(u);
  }
  if (!project_dir.empty()) {
    Result<Preset> p = load(project_dir, id, kScopeProject);
    if (p.ok() || !Is(p.error(), kErrNotExist)) {
      if (p.ok() && user && user->ok()) return narrowedBy(*p, **user);
      return p;
    }
  }
  if (user) return std::move(*user);
  return Errorf("%w: %q", kErrNotFound, id);
}

std::string Preset::Apply(std::string_view base) const {
  if (body.empty()) return std::string(base);
  // The body is appended after a blank line, "A" and "B" giving "A\n\nB", only if the base has
  // content and the preset keeps it; otherwise the body stands alone.
  if (keep_coding && !complete && !TrimSpace(base).empty()) return std::string(base) + "\n\n" + body;
  return body;
}

bool Preset::AdmitsMCPServer(std::string_view server) const {
  if (!tools) return true;
  const std::string want = "mcp:" + std::string(TrimSpace(server));
  for (const std::string& e : *tools) {
    if (e == "mcp:*" || e == want) return true;
  }
  return false;
}

// Returns an empty function when the list is unset; test for that before calling, as calling an
// empty std::function throws.
std::function<bool(std::string_view)> Preset::ToolAdmission(const PrefixFunc& prefix) const {
  if (!tools) return nullptr;
  bool all_mcp = false;
  std::vector<std::string> mcp_prefixes, globs;
  std::set<std::string, std::less<>> exact;
  for (const std::string& e : *tools) {
    if (e == "mcp:*") {
      all_mcp = true;
    } else if (HasPrefix(e, "mcp:")) {
      // Without a prefix function, entries for single servers admit nothing; "mcp:*" still works.
      if (prefix) mcp_prefixes.push_back(prefix(TrimSpace(std::string_view(e).substr(4))));
    } else if (isGlob(e)) {
      globs.push_back(e);
    } else {
      exact.insert(e);
      if (std::string_view alias = shellAlias(e); !alias.empty()) exact.insert(std::string(alias));
    }
  }
  for (std::string_view a : kAlwaysAdmitted) exact.insert(std::string(a));
  // Captures copies, so the function stays usable after the preset is gone.
  return [all_mcp, mcp_prefixes, globs, exact](std::string_view name) {
    if (exact.count(name) != 0) return true;
    // Names with this prefix are settled here and never reach the patterns, so a "*" entry opens
    // the ordinary tools but no MCP tool.
    if (HasPrefix(name, "mcp__")) {
      if (all_mcp) return true;
      for (const std::string& p : mcp_prefixes) {
        // An empty prefix is skipped because it would match every MCP tool.
        if (!p.empty() && HasPrefix(name, p)) return true;
      }
      return false;
    }
    for (const std::string& g : globs) {
      if (globMatch(g, name)) return true;
    }
    return false;
  };
}

// Lists the plain entries that name no tool in names. Server entries and patterns are left out,
// and a shell entry counts as found if its counterpart is there: "bash" isn't reported when only
// "pwsh" exists.
std::vector<std::string> Preset::UnmatchedTools(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  if (!tools) return out;
  std::set<std::string_view> have(names.begin(), names.end());
  for (const std::string& e : *tools) {
    if (HasPrefix(e, "mcp:") || isGlob(e)) continue;
    std::string_view alias = shellAlias(e);
    if (have.count(e) == 0 && (alias.empty() || have.count(alias) == 0)) out.push_back(e);
  }
  return out;
}

}  // namespace tw::agentpreset
