// Claude plug-in marketplaces: ".claude-plugin/marketplace.json" in a cloned
// repository lists plug-ins that live in folders of the same repository or
// in other GitHub repositories pinned to a full commit. Each usable entry
// becomes one install action; the rest are skipped with a warning, or fail
// when the request names that entry.

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "installsource/internal.h"

namespace tw::installsource {
namespace {

constexpr std::string_view kCatalog = ".claude-plugin/marketplace.json";
// The limit counts catalog entries before any filtering, so 65 entries fail even when the request
// names just one of them.
constexpr size_t kMaxEntries = 64;

// Accepts exactly 40 hex digits in either letter case and does no trimming, so callers trim first.
// An abbreviated hash such as "abc1234" fails on its length.
bool fullSHA(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct URLSource {
  std::string source;
  std::string url;
  std::string sha;
};
TW_JSON_FIELDS(URLSource, TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(sha, "sha"));

}  // namespace

TW_JSON_DEFINE(MarketplaceCatalog);

Result<MarketplaceCatalog> decodeMarketplaceCatalog(std::string_view text) {
  MarketplaceCatalog c;
  TW_TRY(json::UnmarshalInto(text, c));
  return c;
}

// Only "://" anywhere or a leading "git@" counts as external. A string such as "owner/repo" does
// not, and is then treated as a folder of the marketplace repository.
bool marketplaceSourceIsExternal(std::string_view source) {
  const std::string_view s = TrimSpace(source);
  return Contains(s, "://") || HasPrefix(s, "git@");
}

// Turns "./plugins/a" into "plugins/a" and refuses empty and absolute paths. A leading ".." gets
// through, because whether it escapes is known only after claudeMarketplaceRelativePath has joined
// root and source.
Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view path) {
  std::string p(TrimSpace(path));
  if (p.empty()) return Errorf("%s is empty", label);
  const std::string trimmed = p;
  if (HasPrefix(p, "./")) p.erase(0, 2);
  p = CleanPath(p);
  if (HasPrefix(p, "/")) {
    return Errorf("%s %q must be a relative path inside the marketplace repository", label, trimmed);
  }
  return p;
}

Result<std::string> claudeMarketplaceRelativePath(std::string_view plugin_root, std::string_view source) {
  std::string root(TrimSpace(plugin_root));
  if (root.empty()) root = ".";
  TW_ASSIGN_OR_RETURN(std::string clean_root, cleanMarketplaceRelPath("metadata.pluginRoot", root));
  TW_ASSIGN_OR_RETURN(std::string clean_source, cleanMarketplaceRelPath("source", source));
  const std::string joined = CleanPath(JoinPath(clean_root, clean_source));
  // The check runs on the joined path, so ".." may be used as long as the result stays inside.
  // Root "plugins" with source "../tools/x" gives "tools/x" and passes, while "../../x" gives
  // "../x" and is refused. A result of "." would be the repository itself, not a plug-in folder.
  if (joined == "." || joined == ".." || HasPrefix(joined, "../")) {
    return Errorf("source %q escapes or does not identify a plugin subdirectory", source);
  }
  return joined;
}

// Entries that live in this repository get a prepared_root inside dir, so dir must outlive the use
// of the plan. The warnings pointer must not be null. Errors found before the entry loop, such as
// an unreadable catalog, leave that list untouched.
Result<InstallSourceTool::Plan> InstallSourceTool::planClaudeMarketplace(const Context& ctx, const std::string& dir,
                                                                         const std::string& commit, const Request& req,
                                                                         const GitHubRepoSource& src,
                                                                         std::vector<std::string>* warnings) const {
  const std::string catalog_path = JoinPath(dir, kCatalog);
  std::string text;
  {
    std::ifstream in(catalog_path, std::ios::binary);
    // A stream is not required to set errno, so a zero is replaced by ENOENT to keep the error
    // from carrying code 0.
    if (!in) return ErrnoError("open", catalog_path, errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto catalog = decodeMarketplaceCatalog(text);
  if (!catalog.ok()) return Errorf("parse %s: %w", kCatalog, catalog.error());
  if (TrimSpace(catalog->name).empty()) return Errorf("%s has no marketplace name", kCatalog);
  if (catalog->plugins.empty()) return Errorf("%s contains no plugins", kCatalog);
  if (catalog->plugins.size() > kMaxEntries) {
    return Errorf("%s contains %d plugins; limit is %d", kCatalog, static_cast<int64_t>(catalog->plugins.size()),
                  static_cast<int64_t>(kMaxEntries));
  }
  // The branch only shapes the browsable source URL of in-repository entries. What gets installed
  // is identified by the commit.
  std::string branch(TrimSpace(src.ref));
  if (branch.empty()) branch = currentPluginGitBranch(ctx, dir);
  if (branch.empty()) branch = "main";
  const std::string selection(TrimSpace(req.name));
  // The request's name selects a catalog entry here, so the copy passed to pluginPackageAction has
  // it cleared.
  Request unnamed = req;
  unnamed.name.clear();

  Plan plan;
  std::vector<std::string> local_warnings;
  // Sorting comes first because std::unique only removes neighbouring duplicates.
  auto sortWarnings = [&] {
    std::sort(local_warnings.begin(), local_warnings.end());
    local_warnings.erase(std::unique(local_warnings.begin(), local_warnings.end()), local_warnings.end());
  };
  // No clone outlives a failed plan; the warnings go with the error.
  auto failed = [&](Error err) -> Error {
    // This releases only what already sits in plan.actions. A clone still held by the current loop
    // pass must be cleaned up before failed() is called.
    cleanupActionResources(plan.actions);
    sortWarnings();
    warnings->insert(warnings->end(), local_warnings.begin(), local_warnings.end());
    return err;
  };
  std::set<std::string> seen;
  bool selected = false;
  for (const MarketplaceEntry& entry : catalog->plugins) {
    const std::string name(TrimSpace(entry.name));
    // With a selection, other entries are passed over before any check, so their faults neither
    // warn nor fail the request.
    if (!selection.empty() && name != selection) continue;
    if (!selection.empty()) selected = true;
    if (name.empty()) {
      local_warnings.push_back("skipped Claude marketplace entry with an empty name");
      continue;
    }
    if (!pluginpkg::IsValidName(name)) {
      if (!selection.empty()) return failed(Errorf("marketplace plugin %q is not a valid plugin name", name));
      local_warnings.push_back(Sprintf("skipped Claude marketplace plugin %q: not a valid plugin name", name));
      continue;
    }
    // The name is recorded before the source is examined. Without a selection, a second entry "a"
    // therefore fails the plan even if the first "a" was skipped as unusable.
    if (!seen.insert(name).second) return failed(Errorf("%s contains duplicate plugin name %q", kCatalog, name));

    std::string package_dir;
    std::string action_source;
    std::string action_commit;
    PreparedSource own;
    bool has_own = false;
    std::string as_string;
    // UnmarshalInto yields an error on failure, so the negation means success. A JSON string takes
    // the folder branch; an object or a missing source goes to the pinned branch, which rejects
    // what it cannot read.
    const bool is_string = !entry.source.empty() && !json::UnmarshalInto(entry.source.str(), as_string);
    if (is_string) {
      if (marketplaceSourceIsExternal(as_string)) {
        if (!selection.empty()) {
          return failed(
              Errorf("marketplace plugin %q: external source %q must use a pinned URL object", name, as_string));
        }
        local_warnings.push_back(Sprintf(
            "skipped Claude marketplace plugin %q: external source %q must use a pinned URL object", name, as_string));
        continue;
      }
      auto rel = claudeMarketplaceRelativePath(catalog->metadata.plugin_root, as_string);
      // Unlike an external or unpinned source, a bad folder path fails the whole plan even when no
      // entry was selected.
      if (!rel.ok()) return failed(Errorf("plugin %q: %w", name, rel.error()));
      package_dir = JoinPath(dir, *rel);
      // src.path appears in the URL but not in package_dir, so dir must already be that folder of
      // the clone.
      action_source = "https://" + hosts_.web + "/" + src.owner + "/" + src.repo + "/tree/" + branch + "/" +
                      joinURLPath({src.path, *rel});
      action_commit = commit;
    } else {
      URLSource pinned;
      const bool readable = !entry.source.empty() && !json::UnmarshalInto(entry.source.str(), pinned);
      if (!readable || pinned.source != "url" || !fullSHA(TrimSpace(pinned.sha))) {
        if (!selection.empty()) {
          return failed(Errorf(
              "marketplace plugin %q: object source requires source=url, a GitHub URL, and a full 40-character SHA",
              name));
        }
        local_warnings.push_back(
            Sprintf("skipped Claude marketplace plugin %q: object source is not a pinned GitHub URL", name));
        continue;
      }
      const std::string url(TrimSpace(pinned.url));
      if (!parseGitHubRepoSource(url, hosts_.web)) {
        if (!selection.empty()) {
          return failed(Errorf("marketplace plugin %q: pinned URL %q is not a GitHub repository", name, pinned.url));
        }
        local_warnings.push_back(
            Sprintf("skipped Claude marketplace plugin %q: pinned URL is not a GitHub repository", name));
        continue;
      }
      // Both sides of the comparison below are lower-cased, so a difference in letter case alone
      // does not cause a checkout.
      const std::string sha = ToLowerASCII(TrimSpace(pinned.sha));
      auto prepared = pluginSource(ctx, url, "copy");
      if (!prepared.ok()) return failed(Errorf("marketplace plugin %q: %w", name, prepared.error()));
      // From here on this pass owns the clone, and each way out must either call own.cleanup or
      // hand it to the action.
      own = std::move(*prepared);
      has_own = true;
      if (ToLowerASCII(own.commit) != sha) {
        if (Error err = checkoutPluginCommit(ctx, own.root, sha)) {
          own.cleanup();
          return failed(Errorf("marketplace plugin %q: %w", name, err));
        }
      }
      package_dir = own.root;
      action_source = url;
      // The pinned hash is recorded rather than own.commit, which was set before the checkout.
      action_commit = sha;
    }
    // Does nothing for in-repository entries, so the shared error paths below can call it without
    // asking which kind they have.
    auto drop_own = [&] {
      if (has_own) {
        own.cleanup();
        has_own = false;
      }
    };
    auto parsed = pluginpkg::ParseDir(package_dir);
    if (!parsed.ok()) {
      drop_own();
      return failed(Errorf("plugin %q: %w", name, parsed.error()));
    }
    local_warnings.insert(local_warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
    // Selection, validity and duplicate checks all used the catalog's name. A manifest with
    // another name would get round them.
    if (parsed->package.manifest.name != name) {
      drop_own();
      return failed(Errorf("marketplace plugin %q points to manifest named %q", name, parsed->package.manifest.name));
    }
    auto action = pluginPackageAction(action_source, unnamed, parsed->package);
    if (!action.ok()) {
      drop_own();
      return failed(action.error());
    }
    action->source = action_source;
    action->commit = action_commit;
    action->prepared_root = package_dir;
    if (has_own) {
      // When applying, the action takes over the clone and its cleanup. For a mere preview the
      // clone is released at once, and prepared_root is cleared so that it does not point at a
      // removed folder.
      if (req.apply) {
        action->cleanup = own.cleanup;
      } else {
        own.cleanup();
        action->prepared_root.clear();
      }
      has_own = false;
    }
    plan.actions.push_back(std::move(*action));
  }
  if (!selection.empty() && !selected) {
    return failed(Errorf("%s does not contain plugin %q", kCatalog, selection));
  }
  // Reached when every entry was skipped; failed() passes on the warnings that say why.
  if (plan.actions.empty()) return failed(Errorf("%s contains no supported plugins", kCatalog));
  // Makes the order of the plan independent of the order in the catalog.
  std::stable_sort(plan.actions.begin(), plan.actions.end(),
                   [](const Action& a, const Action& b) { return a.name < b.name; });
  sortWarnings();
  // The same warnings go to the caller's list and into the plan, so appending plan.warnings to
  // that list again would repeat them.
  warnings->insert(warnings->end(), local_warnings.begin(), local_warnings.end());
  plan.warnings = local_warnings;
  return plan;
}

}  // namespace tw::installsource
