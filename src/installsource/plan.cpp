/*
 * Works out what one install source is and turns it into a Plan of actions and warnings. plan
 * tries the source as a URL, then as an existing local path, then as a package name, and passes
 * the first two to planURL and planLocal. Both try a plug-in package first when the kind allows it
 * and fall back to MCP servers and skills. With kind auto a failed attempt gives way to the next
 * one, while a fixed kind ends with its own error. Warnings travel in the Plan on success, and
 * through the caller's optional pointer on some failures.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "installsource/internal.h"

namespace tw::installsource {
namespace {

using Plan = InstallSourceTool::Plan;

// auto becomes copy here, so one skill is copied by default, while localSkillActions registers a
// scanned folder of skills under the same mode.
std::string modeForSingleSkill(std::string_view mode) {
  return mode == "link" ? "link" : "copy";
}

bool regularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The first reading that fits wins, so a local folder named like a package is planned as a folder.
// The request is copied because the source may be rewritten.
Result<Plan> InstallSourceTool::plan(const Context& ctx, const Request& in, std::vector<std::string>* warnings) const {
  Request req = in;
  const std::string git_prefix = "git:" + hosts_.web + "/";
  if (HasPrefix(req.source, git_prefix))
    req.source = "https://" + hosts_.web + "/" + req.source.substr(git_prefix.size());
  if (isURL(req.source)) return planURL(ctx, req, warnings);
  const std::string path = resolvePath(req.source);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    return planLocal(path, S_ISDIR(st.st_mode), isExecutableMode(S_ISREG(st.st_mode), st.st_mode), req, warnings);
  }
  // Only a source that is no URL and cannot be read by stat gets here; kinds skill and plugin have
  // no package-name form and go on to the error.
  if ((req.kind == "auto" || req.kind == "mcp") && looksLikePackage(req.source)) {
    return Plan{{packageMCPAction(req)}, {}};
  }
  return newErr(errSourceUnreadable,
                Sprintf("source %q is not a readable local path, URL, or supported package name", req.source));
}

Result<Plan> InstallSourceTool::planURL(const Context& ctx, const Request& req,
                                        std::vector<std::string>* warnings) const {
  const std::string download = rawGitHubBlobURL(req.source, hosts_);
  // A package found here ends the search. For auto, a failure and its warnings are dropped and the
  // address is tried in other ways; for plugin it is the final answer.
  if (req.kind == "auto" || req.kind == "plugin") {
    std::vector<std::string> pkg_warnings;
    auto pkg = planGitHubPluginPackage(ctx, req, &pkg_warnings);
    if (pkg.ok() && !pkg->actions.empty()) return pkg;
    if (req.kind == "plugin") {
      if (warnings) *warnings = pkg_warnings;
      return pkg;
    }
  }
  const bool md = looksLikeMarkdownURL(download);
  const bool mcpjson = looksLikeMCPJSONURL(download);
  if (req.kind == "mcp" && !md && !mcpjson) return Plan{{remoteMCPAction(download, req)}, {}};
  // A changed address means rawGitHubBlobURL mapped the source to another one, so it is fetched
  // even without a known ending. Only auto goes on after a failure.
  if (md || mcpjson || download != req.source) {
    auto got = planDownloadedURL(ctx, download, req);
    if (got.ok() && !got->actions.empty()) return got;
    if (req.kind != "auto") return got;
  }
  Plan repo = tryGitHubRepo(ctx, req);
  if (!repo.actions.empty()) return repo;
  if (req.kind == "skill") {
    return newErr(errKindMismatch,
                  Sprintf("URL %q is not a direct markdown skill file or GitHub SKILL.md", req.source));
  }
  if (req.kind == "auto" && !looksLikeRemoteMCPEndpoint(req.source)) {
    return newErr(errKindMismatch,
                  Sprintf("URL %q is not a direct MCP endpoint or skill manifest; provide a raw SKILL.md, "
                          ".mcp.json, or use kind='mcp' for a remote MCP endpoint",
                          req.source));
  }
  return Plan{{remoteMCPAction(req.source, req)}, {}};
}

// One download is read in up to two ways: auto tries it as MCP JSON and, if that fails or lists no
// server, as a skill.
Result<Plan> InstallSourceTool::planDownloadedURL(const Context& ctx, const std::string& url,
                                                  const Request& req) const {
  TW_ASSIGN_OR_RETURN(std::string text, fetchText(ctx, url));
  if (req.kind == "auto" || req.kind == "mcp") {
    auto parsed = parseMCPJSON(text);
    if (parsed.ok() && !parsed->entries.empty()) {
      Plan p;
      for (config::PluginEntry& e : parsed->entries) p.actions.push_back(mcpEntryAction(url, req, std::move(e)));
      p.warnings = std::move(parsed->warnings);
      return p;
    }
  }
  if (req.kind == "auto" || req.kind == "skill") {
    std::string default_name(TrimSpace(req.name));
    if (default_name.empty()) default_name = nameFromURL(url);
    TW_ASSIGN_OR_RETURN(SkillCandidate c, parseSkillContent(text, default_name, url, req.strict()));
    c.SourcePath = url;
    // The mode is fixed to copy whatever the request asked, since the skill came from a download
    // and has no local folder to link or register.
    return Plan{{skillAction("copy", req, c)}, {}};
  }
  return newErr(errKindMismatch, Sprintf("downloaded URL did not contain a requested %s install source", req.kind));
}

Result<Plan> InstallSourceTool::planLocal(const std::string& path, bool is_dir, bool executable, const Request& req,
                                          std::vector<std::string>* warnings_out) const {
  Plan p;
  if (is_dir && (req.kind == "auto" || req.kind == "plugin")) {
    std::vector<std::string> pkg_warnings;
    auto pkg = localPluginPackageAction(path, req, &pkg_warnings);
    if (pkg.ok()) return Plan{{std::move(*pkg)}, std::move(pkg_warnings)};
    if (req.kind == "plugin") {
      if (warnings_out) *warnings_out = pkg_warnings;
      return pkg.error();
    }
    // For auto the folder may still hold servers or skills, so the package error is kept as a
    // warning only.
    p.warnings.push_back(pkg.error().Message());
  }
  if (req.kind == "auto" || req.kind == "mcp") {
    const std::string file = is_dir ? JoinPath(path, ".mcp.json") : path;
    if (Base(file) == ".mcp.json") {
      std::vector<std::string> parse_warnings;
      auto parsed = readMCPJSON(file, &parse_warnings);
      if (parsed.ok()) {
        for (config::PluginEntry& e : parsed->entries) p.actions.push_back(mcpEntryAction(file, req, std::move(e)));
        p.warnings.insert(p.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
      } else if (req.kind == "mcp") {
        return parsed.error();
      }
    } else if (req.kind == "mcp" && is_dir) {
      return ErrnoError("open", file, ENOENT);
    }
    if (!is_dir && executable && Base(path) != ".mcp.json") p.actions.push_back(localExecutableMCPAction(path, req));
  }
  if (req.kind == "auto" || req.kind == "skill") {
    auto skills = localSkillActions(path, is_dir, req);
    if (!skills.ok()) {
      if (req.kind == "skill") return skills.error();
      p.warnings.push_back(skills.error().Message());
    } else {
      for (Action& a : *skills) p.actions.push_back(std::move(a));
    }
  }
  if (!p.actions.empty()) {
    // Actions of equal kind and name keep the order in which they were found.
    std::stable_sort(p.actions.begin(), p.actions.end(), [](const Action& a, const Action& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.name < b.name;
    });
    return p;
  }
  if (warnings_out) *warnings_out = p.warnings;
  return newErr(errNoInstallableManifest,
                Sprintf("no installable MCP server, skill, or plugin package found at %s", path));
}

// A folder with its own SKILL.md and a lone markdown file give one candidate, finished at the end;
// any other folder is scanned and returns its own list.
Result<std::vector<Action>> InstallSourceTool::localSkillActions(const std::string& path, bool is_dir,
                                                                 const Request& req) const {
  std::optional<SkillCandidate> single;
  if (is_dir && regularFile(JoinPath(path, "SKILL.md"))) {
    TW_ASSIGN_OR_RETURN(SkillCandidate c, readSkillFile(JoinPath(path, "SKILL.md"), Base(path), req.strict()));
    c.IsDir = true;
    c.SourcePath = path;
    // For /s/foo the skill is foo and its root /s, since registering records the folder that holds
    // the skill.
    c.RootPath = Dir(path);
    if (!req.name.empty()) c.Name = req.name;
    single = std::move(c);
  } else if (is_dir) {
    TW_ASSIGN_OR_RETURN(std::vector<SkillCandidate> found, scanSkillRoot(path, req.strict()));
    if (found.empty()) {
      return newErr(errNoInstallableManifest, Sprintf("no SKILL.md or <name>.md skills found under %s", path));
    }
    std::vector<Action> out;
    // One action per root carries all names found there. The map visits the roots in sorted order
    // and the names are sorted too, so the result does not depend on the order of the scan.
    if (req.mode == "auto" || req.mode == "register") {
      std::map<std::string, std::vector<std::string>> by_root;
      for (const SkillCandidate& c : found) by_root[c.RootPath.empty() ? path : c.RootPath].push_back(c.Name);
      for (auto& [root, names] : by_root) {
        std::sort(names.begin(), names.end());
        out.push_back(skillRootAction(root, std::move(names), req));
      }
    } else {
      for (const SkillCandidate& c : found) out.push_back(skillAction(req.mode, req, c));
    }
    return out;
  } else {
    if (ToLower(Ext(path)) != ".md") return newErr(errKindMismatch, Sprintf("not a markdown skill file: %s", path));
    const std::string base = Base(path);
    const bool is_skill_md = ToLower(base) == "skill.md";
    // /s/foo/SKILL.md gives the default name foo from its folder; notes.md loses its last three
    // characters and gives notes.
    const std::string default_name = is_skill_md ? Base(Dir(path)) : base.substr(0, base.size() - Ext(base).size());
    TW_ASSIGN_OR_RETURN(SkillCandidate c, readSkillFile(path, default_name, req.strict()));
    if (is_skill_md) {
      c.IsDir = true;
      c.SourcePath = Dir(path);
      c.RootPath = Dir(c.SourcePath);
    } else {
      c.RootPath = Dir(path);
    }
    if (!req.name.empty()) c.Name = req.name;
    single = std::move(c);
  }
  if (req.mode == "register") return std::vector<Action>{skillRootAction(single->RootPath, {single->Name}, req)};
  return std::vector<Action>{skillAction(modeForSingleSkill(req.mode), req, *single)};
}

}  // namespace tw::installsource
