#include <dirent.h>
#include <fcntl.h>
#include <glob.h>

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "base/humanize.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/slash_path.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/walk.h"

namespace tw::tool::builtin {
namespace {

constexpr size_t kGlobCap = 1000;
constexpr int kMaxListDepth = 50;

struct lsArgs {
  std::string path = ".";
  bool recursive = false;
};
TW_JSON_FIELDS(lsArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(recursive, "recursive"));

struct globArgs {
  std::string pattern;
  int64_t timeout_seconds = 0;
};
TW_JSON_FIELDS(globArgs, TW_JSON_FIELD(pattern, "pattern"), TW_JSON_FIELD(timeout_seconds, "timeout_seconds"));

Error failure(const ResolvedPath& rp, std::string_view format, std::string_view shown, const Error& err) {
  if (rp.external) return Errorf(std::string(format) + ": %s", shown, rp.ErrorText(err));
  return Errorf(std::string(format) + ": %w", shown, err);
}

class LsTool final : public Tool {
 public:
  explicit LsTool(SearchOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "ls"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "List the entries of a directory. Directories are shown with a trailing slash; files show their byte "
           "size. Set recursive=true to list all nested files depth-first (skips .git/node_modules). Independent "
           "directory reads with no data dependency should be issued in the same round.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"path":{"type":"string","description":"Directory path (default \".\")"},"recursive":{"type":"boolean","description":"When true, recursively list all nested files (default false)"}}})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Names that are not UTF-8 are shown in the escaped form the file tools take back.
    Result<std::string> out = listed(ctx, arguments);
    if (!out.ok()) return out;
    return escapeNonUTF8(*out);
  }

  Result<std::string> listed(const Context&, std::string_view arguments) const {
    lsArgs args;
    if (!TrimSpace(arguments).empty()) {
      if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    }
    if (args.path.empty()) args.path = ".";
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, args.path, o_.paths.get());
    if (confineRead(o_.forbid_roots, rp.path)) return std::string("(empty directory)");
    if (args.recursive) return listRecursive(rp);
    std::string out;
    std::vector<walkEntry> entries;
    if (Error err = listOne(rp.path, entries)) return failure(rp, "ls %s", rp.display_path, err);
    for (const walkEntry& e : entries) {
      if (e.is_dir) {
        out += e.name + "/\n";
      } else {
        out += Sprintf("%s\t%d\n", e.name, e.info_err ? int64_t{-1} : static_cast<int64_t>(e.info.st_size));
      }
    }
    if (out.empty()) return std::string("(empty directory)");
    return out;
  }

 private:
  // The entries of one directory (a link at the root is followed), sorted.
  static Error listOne(const std::string& dir, std::vector<walkEntry>& entries) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoError("open", dir, errno);
    const int dfd = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
      const std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      walkEntry e;
      e.name = std::string(n);
      if (::fstatat(dfd, e.name.c_str(), &e.info, AT_SYMLINK_NOFOLLOW) != 0) {
        e.info_err = ErrnoError("lstat", e.name, errno);
      } else {
        e.is_dir = S_ISDIR(e.info.st_mode);
      }
      entries.push_back(std::move(e));
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const walkEntry& a, const walkEntry& b) { return a.name < b.name; });
    return {};
  }

  Result<std::string> listRecursive(const ResolvedPath& rp) const {
    static const std::set<std::string, std::less<>> kSkip = {".git",      ".idea",       ".vscode",
                                                             ".DS_Store", "__pycache__", "node_modules"};
    std::string out;
    Error err;
    const size_t prefix = rp.path.size() + (HasSuffix(rp.path, "/") ? 0 : 1);
    walkTree(rp.path, [&](const walkEntry& e) {
      if (e.info_err && (e.path == rp.path || e.is_dir)) {
        err = e.info_err;
        return walkStep::kStop;
      }
      if (e.path == rp.path) return walkStep::kContinue;
      if (e.is_dir && (kSkip.count(e.name) != 0 || confineRead(o_.forbid_roots, e.path))) return walkStep::kSkipDir;
      const std::string_view rel = std::string_view(e.path).substr(prefix);
      if (std::count(rel.begin(), rel.end(), '/') > kMaxListDepth) return walkStep::kSkipDir;
      if (e.is_dir) {
        out += rel;
        out += "/\n";
      } else if (e.info_err) {
        out += rel;
        out += '\n';
      } else {
        out += rel;
        out += '\t';
        out += std::to_string(static_cast<int64_t>(e.info.st_size));
        out += '\n';
      }
      return walkStep::kContinue;
    });
    if (err) return failure(rp, "ls -R %s", rp.display_path, err);
    if (out.empty()) return std::string("(empty directory tree)");
    return out;
  }

  SearchOptions o_;
};

bool hasMeta(std::string_view segment) {
  return segment.find_first_of("*?[{") != std::string_view::npos;
}

std::string joinDisplay(const ResolvedPath& rp, const std::vector<std::string>& paths, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < paths.size(); ++i) {
    if (i > 0) out += "\n";
    out += rp.external ? rp.DisplayFor(paths[i]) : paths[i];
  }
  return out;
}

// True for a pattern that file-name globbing would take literally where a
// pattern language refuses it: an unclosed "[" class, a range without its
// upper end ("[a-]") or a trailing "\".
bool malformedGlobPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return true;
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    bool first = true;
    for (;; first = false) {
      if (j >= p.size()) return true;
      if (p[j] == ']' && !first) break;
      if (p[j] == '\\' && ++j >= p.size()) return true;
      ++j;
      if (j < p.size() && p[j] == '-') {
        if (++j >= p.size() || p[j] == ']') return true;
        if (p[j] == '\\' && ++j >= p.size()) return true;
        ++j;
      }
    }
    i = j;
  }
  return false;
}

class GlobTool final : public Tool {
 public:
  explicit GlobTool(SearchOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "glob"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", \"**/*.test.ts\"). Supports "
           "shell metacharacters * ? [] and the recursive ** pattern. Independent globs with no data dependency "
           "should be issued in the same round.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern (supports ** for recursive matching)"},"timeout_seconds":{"type":"integer","description":"Walk timeout in seconds (default 30, max 300); partial results are returned when it expires"}},"required":["pattern"]})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Names that are not UTF-8 are shown in the escaped form the file tools take back.
    Result<std::string> out = globbed(ctx, arguments);
    if (!out.ok()) return out;
    return escapeNonUTF8(*out);
  }

  Result<std::string> globbed(const Context& ctx, std::string_view arguments) const {
    globArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.pattern.empty()) return Error::New("pattern is required");
    Duration timeout = std::chrono::seconds(30);
    if (args.timeout_seconds > 0) timeout = std::chrono::seconds(std::min<int64_t>(args.timeout_seconds, 300));
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, args.pattern, o_.paths.get());
    if (rp.path.find("**") != std::string::npos) return globRecursive(ctx, rp, timeout);

    if (malformedGlobPattern(rp.path)) {
      return failure(rp, "glob %q", rp.display_path, Error::New("syntax error in pattern"));
    }
    std::vector<std::string> matches;
    glob_t g{};
    const int rc = ::glob(rp.path.c_str(), GLOB_PERIOD, nullptr, &g);
    if (rc == GLOB_NOSPACE || rc == GLOB_ABORTED) {
      ::globfree(&g);
      return failure(rp, "glob %q", rp.display_path, Error::New("syntax error in pattern"));
    }
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string m = g.gl_pathv[i];
        // With leading dots not special, "*" also names "." and "..".
        const std::string base = Base(m);
        if (base == "." || base == "..") continue;
        if (!confineRead(o_.forbid_roots, m)) matches.push_back(std::move(m));
      }
    }
    ::globfree(&g);
    if (matches.empty() && args.pattern.find_first_of("/\\") == std::string::npos) {
      ResolvedPath retry;
      retry.path = JoinPath(o_.work_dir, "**", args.pattern);
      retry.display_path = retry.path;
      return globRecursive(ctx, retry, timeout);
    }
    if (matches.empty()) return std::string("(no matches)");
    std::string out = joinDisplay(rp, matches, kGlobCap);
    if (matches.size() > kGlobCap) out += Sprintf("\n... (truncated at %d results)", kGlobCap);
    return out;
  }

 private:
  Result<std::string> globRecursive(const Context& parent, const ResolvedPath& rp, Duration timeout) const {
    const std::string pattern = CleanPath(rp.path);
    // The base ends at the last "/" before the first segment with a metacharacter.
    std::string base;
    std::string rest;
    {
      size_t seg_start = 0;
      size_t last_slash = std::string::npos;
      for (size_t i = 0; i <= pattern.size(); ++i) {
        if (i == pattern.size() || pattern[i] == '/') {
          if (hasMeta(std::string_view(pattern).substr(seg_start, i - seg_start))) break;
          if (i < pattern.size()) last_slash = i;
          seg_start = i + 1;
        }
      }
      if (last_slash == std::string::npos) {
        base = ".";
        rest = pattern;
      } else {
        base = last_slash == 0 ? "/" : pattern.substr(0, last_slash);
        rest = pattern.substr(last_slash + 1);
      }
      if (rest.empty()) rest = "**";
    }
    struct stat st{};
    if (::stat(base.c_str(), &st) != 0) return failure(rp, "glob %q", rp.display_path, ErrnoError("stat", base, errno));
    if (!S_ISDIR(st.st_mode)) return std::string("(no matches)");

    auto [ctx, cancel] = WithTimeout(parent, timeout);
    std::vector<std::string> results;
    bool truncated = false;
    Error walk_err;
    const auto& sensitive = sensitiveHomeDirs();
    walkTree(
        base,
        [&](const walkEntry& e) {
          if (Error err = ctx.Err()) {
            walk_err = err;
            return walkStep::kStop;
          }
          if (e.path == base) return walkStep::kContinue;
          if (e.info_err) return walkStep::kSkipDir;
          if (e.is_dir) {
            if (skipWalkDirs().count(e.name) != 0 || sensitive.count(e.path) != 0 ||
                confineRead(o_.forbid_roots, e.path)) {
              return walkStep::kSkipDir;
            }
            return walkStep::kContinue;
          }
          if (confineRead(o_.forbid_roots, e.path)) return walkStep::kContinue;
          const std::string rel = e.path.substr(base.size() + (base == "/" ? 0 : 1));
          if (fileutil::MatchSlashGlob(rel, rest)) {
            results.push_back(e.path);
            if (results.size() >= kGlobCap) {
              truncated = true;
              return walkStep::kStop;
            }
          }
          return walkStep::kContinue;
        },
        false);
    cancel();
    const bool timed_out = Is(walk_err, kErrDeadlineExceeded) && !parent.Err();
    if (walk_err && !timed_out) return failure(rp, "glob %q", rp.display_path, walk_err);
    const std::string t = FormatDuration(timeout);
    if (results.empty()) {
      if (timed_out)
        return Sprintf("(no matches; timed out after %s — narrow the pattern or raise timeout_seconds)", t);
      return std::string("(no matches)");
    }
    std::sort(results.begin(), results.end());
    std::string out = joinDisplay(rp, results, results.size());
    if (truncated) {
      out += Sprintf("\n... (truncated at %d results)", kGlobCap);
    } else if (timed_out) {
      out += Sprintf("\n... (timed out after %s; results incomplete — narrow the pattern or raise timeout_seconds)", t);
    }
    return out;
  }

  SearchOptions o_;
};

}  // namespace

ToolPtr NewLs(SearchOptions options) {
  return std::make_shared<LsTool>(std::move(options));
}
ToolPtr NewGlob(SearchOptions options) {
  return std::make_shared<GlobTool>(std::move(options));
}

}  // namespace tw::tool::builtin
