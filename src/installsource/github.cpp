// Looking into a GitHub repository without cloning it: a .mcp.json at the
// addressed folder, or the Markdown skills of the folder tree below it,
// listed through the contents API and downloaded from the addresses the
// listing gives. Every request goes through fetchText and its guard.

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "installsource/internal.h"

namespace tw::installsource {
namespace {

// The addressed folder is depth 0, so for "a" the scan lists a/b/c/d but nothing in folders below
// that.
constexpr int kMaxSkillDepth = 3;
// Tested before each entry is handled: with 200 skills found, one more entry of any type ends the
// scan with an error instead of a shortened list.
constexpr size_t kMaxRepoSkills = 200;

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

TW_JSON_DEFINE(GitHubContentEntry);

// Compares without regard to case or surrounding spaces, so "Assets" is skipped too. An empty name
// is skipped as well.
bool skipSkillRepoDir(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" || n == "references" ||
         n == "node_modules";
}

// The contents API answers with an array for a folder and a single object for a file. The array is
// tried first, and if neither form fits, the error comes from the object attempt.
Result<std::vector<GitHubContentEntry>> decodeGitHubContents(std::string_view body) {
  std::vector<GitHubContentEntry> list;
  if (!json::UnmarshalInto(body, list)) return list;
  GitHubContentEntry one;
  if (Error err = json::UnmarshalInto(body, one)) return err;
  return std::vector<GitHubContentEntry>{std::move(one)};
}

Result<std::vector<GitHubContentEntry>> InstallSourceTool::fetchGitHubContents(const Context& ctx,
                                                                               const std::string& ref,
                                                                               const std::string& dir,
                                                                               const GitHubRepoSource& src) const {
  TW_ASSIGN_OR_RETURN(url::URL u, url::Parse(trimTrailingSlashes(hosts_.api)));
  // An API address with its own path keeps it: "/api/v3/" and the folder "skills" give
  // "/api/v3/repos/<owner>/<repo>/contents/skills".
  std::string path = trimTrailingSlashes(u.path) + "/" + joinURLPath({"repos", src.owner, src.repo, "contents", dir});
  u.path = path;
  // The escaped form belongs to the path before the join, so it is dropped to keep it from
  // disagreeing with the new one.
  u.raw_path.clear();
  // Query values already in the configured address are kept; only ref is set.
  url::Values q = u.Query();
  q.Set("ref", ref);
  u.raw_query = q.Encode();
  const std::string address = u.String();
  TW_ASSIGN_OR_RETURN(std::string body, fetchText(ctx, address));
  auto entries = decodeGitHubContents(body);
  if (!entries.ok()) {
    return newErr(errManifestInvalid,
                  Sprintf("%s: invalid GitHub contents response: %s", address, entries.error().Message()));
  }
  return entries;
}

// An empty result has two meanings: with a warning, a skill could not be used; without one, the
// entry was not a skill at all.
std::optional<SkillCandidate> InstallSourceTool::githubSkillCandidate(const Context& ctx, const std::string& repo,
                                                                      const Request& req, const GitHubContentEntry& e,
                                                                      std::string* warning) const {
  if (e.download_url.empty() || ToLower(Ext(e.name)) != ".md") return std::nullopt;
  const bool is_skill_md = ToLower(e.name) == "skill.md";
  std::string default_name = e.name.substr(0, e.name.size() - Ext(e.name).size());
  // SKILL.md takes its default name from its folder, so skills/foo/SKILL.md gives "foo", and one
  // at the top of the repository gives the repository's name. Another file such as notes.md gives
  // "notes".
  if (is_skill_md) {
    const std::string parent = Dir(e.path);
    default_name = parent.empty() || parent == "." || parent == "/" ? repo : Base(parent);
  }
  auto text = fetchText(ctx, e.download_url);
  if (!text.ok()) {
    *warning = Sprintf("%s: %s", e.download_url, text.error().Message());
    return std::nullopt;
  }
  auto parsed = parseSkillContent(*text, default_name, e.download_url, req.strict());
  if (!parsed.ok()) {
    // A plain Markdown file that does not parse as a skill may be a readme, so only a bad SKILL.md
    // is reported. A failed download is reported for both.
    if (is_skill_md) *warning = parsed.error().Message();
    return std::nullopt;
  }
  // Content stays the normalised text, as for a skill file installed from
  // anywhere else: LF line ends, no byte-order mark.
  SkillCandidate c = std::move(*parsed);
  c.SourcePath = e.download_url;
  // There is no local folder to copy from, so the install writes the downloaded content as a
  // single file.
  c.IsDir = false;
  c.RootPath.clear();
  return c;
}

Result<std::vector<SkillCandidate>> InstallSourceTool::scanGitHubSkills(const Context& ctx, const std::string& ref,
                                                                        const Request& req, const GitHubRepoSource& src,
                                                                        std::vector<std::string>* warnings) const {
  std::vector<SkillCandidate> found;
  // Held in a std::function so that the lambda can call itself. An error from a nested folder ends
  // the whole scan, and what was found so far is not returned.
  std::function<Error(const std::string&, int)> walk = [&](const std::string& dir, int depth) -> Error {
    if (depth > kMaxSkillDepth) return {};
    TW_ASSIGN_OR_RETURN(std::vector<GitHubContentEntry> entries, fetchGitHubContents(ctx, ref, dir, src));
    // Sorting by path makes the visiting order, and with it the order of warnings, independent of
    // the order in the response.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const GitHubContentEntry& a, const GitHubContentEntry& b) { return a.path < b.path; });
    for (const GitHubContentEntry& e : entries) {
      if (found.size() >= kMaxRepoSkills) {
        return newErr(errManifestInvalid,
                      Sprintf("too many skills under GitHub repo; limit is %d", static_cast<int64_t>(kMaxRepoSkills)));
      }
      if (e.type == "dir") {
        if (skipSkillRepoDir(e.name)) continue;
        TW_TRY(walk(e.path, depth + 1));
      } else if (e.type == "file") {
        std::string warning;
        std::optional<SkillCandidate> c = githubSkillCandidate(ctx, src.repo, req, e, &warning);
        if (!warning.empty()) warnings->push_back(std::move(warning));
        if (c) found.push_back(std::move(*c));
      }
    }
    return {};
  };
  TW_TRY(walk(src.path, 0));
  // The sort is stable, so skills of the same name stay in the order in which they were visited.
  std::stable_sort(found.begin(), found.end(),
                   [](const SkillCandidate& a, const SkillCandidate& b) { return a.Name < b.Name; });
  return found;
}

Result<InstallSourceTool::Plan> InstallSourceTool::planGitHubSkillRepo(const Context& ctx, const std::string& ref,
                                                                       const Request& req, const GitHubRepoSource& src,
                                                                       std::vector<std::string>* warnings) const {
  TW_ASSIGN_OR_RETURN(std::vector<SkillCandidate> found, scanGitHubSkills(ctx, ref, req, src, warnings));
  // Finding nothing is an error here, which the caller turns into a warning before it tries the
  // next branch.
  if (found.empty()) {
    return newErr(errNoInstallableManifest, Sprintf("no SKILL.md or <name>.md skills found under GitHub repo path %s",
                                                    src.path.empty() ? std::string(".") : src.path));
  }
  Plan p;
  for (const SkillCandidate& c : found) p.actions.push_back(skillAction("copy", req, c));
  std::stable_sort(p.actions.begin(), p.actions.end(),
                   [](const Action& a, const Action& b) { return a.name < b.name; });
  return p;
}

// Returns a plan and not an error: a source that is not a GitHub repository gives an empty plan,
// and failed attempts become warnings beside it.
InstallSourceTool::Plan InstallSourceTool::tryGitHubRepo(const Context& ctx, const Request& req) const {
  Plan out;
  if (req.kind != "auto" && req.kind != "skill" && req.kind != "mcp") return out;
  std::optional<GitHubRepoSource> src = parseGitHubRepoSource(req.source, hosts_.web);
  if (!src) return out;
  // Branches are tried in order and the first to yield actions wins. Within one branch, "auto"
  // looks for the .mcp.json before the skills, so a repository with both gives the MCP plan.
  for (const std::string& ref : src->branches()) {
    if (req.kind == "auto" || req.kind == "mcp") {
      const std::string address = Sprintf("%s/%s/%s/%s/%s", trimTrailingSlashes(hosts_.raw), src->owner, src->repo, ref,
                                          joinURLPath({src->path, ".mcp.json"}));
      auto got = planDownloadedURL(ctx, address, req);
      if (got.ok() && !got->actions.empty()) {
        // Only the actions are taken over, so warnings from branches tried earlier stay in the
        // plan.
        out.actions = std::move(got->actions);
        return out;
      }
      if (!got.ok()) out.warnings.push_back(Sprintf("%s: %s", address, got.error().Message()));
    }
    if (req.kind == "auto" || req.kind == "skill") {
      std::vector<std::string> scan_warnings;
      auto got = planGitHubSkillRepo(ctx, ref, req, *src, &scan_warnings);
      // Added before the result is looked at, so warnings about single files survive even when the
      // scan as a whole fails.
      out.warnings.insert(out.warnings.end(), scan_warnings.begin(), scan_warnings.end());
      if (got.ok() && !got->actions.empty()) {
        out.actions = std::move(got->actions);
        return out;
      }
      if (!got.ok()) {
        out.warnings.push_back(Sprintf("github repo %s/%s@%s: %s", src->owner, src->repo, ref, got.error().Message()));
      }
    }
  }
  return out;
}

}  // namespace tw::installsource
