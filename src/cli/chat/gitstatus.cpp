// The footer's git status: collection through the hardened git runner under
// one short time limit, and the rendering compacted to a width.

#include "cli/chat/gitstatus.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/status.h"
#include "cli/render/theme.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// One budget shared by opening the repository and every git call after it, not a limit for each
// call.
constexpr auto kCollectLimit = std::chrono::milliseconds(700);

// Outside text (a directory or branch name) as one visible line: nothing in
// it can drive the terminal, control characters show as placeholders.
std::string displayText(std::string_view text) {
  std::string v = termtext::Visible(text);
  std::replace(v.begin(), v.end(), '\n', ' ');
  std::replace(v.begin(), v.end(), '\t', ' ');
  return std::string(TrimSpace(v));
}

// Takes a field only when all of it is a non-negative number that fits an int. For "-", "12x" or
// an overflow it returns false and leaves *out as it was.
bool parseCount(std::string_view field, int* out) {
  if (field.empty()) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || p != field.data() + field.size() || v < 0) return false;
  *out = v;
  return true;
}

std::vector<std::string> markers(const gitStatus& s) {
  std::vector<std::string> out;
  // The two markers come as a pair, so 3 added and 0 removed lines give "+3" and "-0". render()
  // picks the colour by the first character of each marker.
  if (s.Added > 0 || s.Removed > 0) {
    out.push_back("+" + std::to_string(s.Added));
    out.push_back("-" + std::to_string(s.Removed));
  }
  if (s.Untracked > 0) out.push_back("?" + std::to_string(s.Untracked));
  return out;
}

}  // namespace

std::pair<int, int> parseGitNumstat(std::string_view out) {
  int added = 0, removed = 0;
  for (const std::string& line : Split(TrimSpace(out), "\n")) {
    // Paths with spaces split into extra fields, which does no harm because only the first two are
    // read.
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 2) continue;
    int v = 0;
    if (parseCount(fields[0], &v)) added += v;
    if (parseCount(fields[1], &v)) removed += v;
  }
  return {added, removed};
}

int countUntracked(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  if (out.empty()) return 0;
  int n = 0;
  for (const std::string& line : Split(out, "\n")) {
    if (line.size() >= 3 && line.compare(0, 3, "?? ") == 0) ++n;
  }
  return n;
}

Result<std::string> runGit(const Context& ctx, const std::vector<std::string>& args, const gitcmd::Repo& repo) {
  proc::Cmd cmd = repo.CommandWithConfig(ctx, {}, args);
  // A call cut off by the time limit takes whatever it started with it.
  cmd.new_session = true;
  cmd.kill_group_on_exit = true;
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };
  cmd.wait_delay = std::chrono::milliseconds(100);
  return cmd.Output();
}

Result<gitStatus> loadGitStatus(const Context& ctx, const gitcmd::Repo& repo) {
  return loadGitStatusWithRunner(ctx, runGit, repo);
}

Result<gitStatus> loadGitStatusWithRunner(const Context& ctx, const gitRunner& run, const gitcmd::Repo& repo) {
  // An incomplete repository record is refused before any command runs.
  if (repo.git_dir.empty() || repo.common_dir.empty() || repo.work_tree.empty()) return gitcmd::kErrNotWorkTree;
  gitStatus s;
  s.Repo = Base(repo.work_tree);
  auto branch = [&](const std::vector<std::string>& args) -> std::string {
    Result<std::string> out = run(ctx, args, repo);
    if (!out.ok()) return "";
    return std::string(TrimSpace(*out));
  };
  s.Branch = branch({"symbolic-ref", "--quiet", "--short", "HEAD"});
  // With --quiet the first query fails on a detached HEAD, which leads here to the short commit.
  // In a repository without commits it still names the branch, so Detached stays false.
  if (s.Branch.empty()) {
    s.Branch = branch({"rev-parse", "--short", "HEAD"});
    if (!s.Branch.empty()) s.Detached = true;
  }
  if (s.Branch.empty()) s.Branch = branch({"symbolic-ref", "--short", "HEAD"});
  if (s.Branch.empty()) {
    s.Branch = "HEAD";
    s.Detached = true;
  }
  // A failed query leaves its counts at zero and does not fail the collection; before the first
  // commit, for instance, HEAD names nothing to compare with.
  if (Result<std::string> out = run(ctx, {"diff", "--numstat", "HEAD", "--"}, repo); out.ok()) {
    std::tie(s.Added, s.Removed) = parseGitNumstat(*out);
  }
  if (Result<std::string> out = run(ctx, {"status", "--porcelain=v1", "--untracked-files=normal"}, repo); out.ok()) {
    s.Untracked = countUntracked(*out);
  }
  // Checked last because the failures above are swallowed: without it, a collection cut off by the
  // limit would pass for a detached "HEAD" without changes.
  if (Error e = ctx.Err()) return e;
  return s;
}

gitStatus collectGitStatus(const std::string& workspaceRoot) {
  if (TrimSpace(workspaceRoot).empty()) return {};
  auto [ctx, cancel] = WithTimeout(Background(), kCollectLimit);
  gitStatus out;
  if (Result<gitcmd::Repo> repo = gitcmd::Open(ctx, workspaceRoot); repo.ok()) {
    if (Result<gitStatus> s = loadGitStatus(ctx, repo->Top()); s.ok()) out = std::move(*s);
  }
  cancel();
  return out;
}

std::string gitStatus::dirtyPlain() const {
  std::vector<std::string> m = markers(*this);
  if (m.empty()) return "";
  return "  " + Join(m, " ");
}

std::pair<std::string, std::string> gitStatus::compactIdentity(int w) const {
  std::string repo = displayText(Repo);
  std::string branch = displayText(Branch);
  if (w <= 0) return {repo, branch};
  // Room left for the two names after the markers and the "@": at width 12 with "  +1 -1" (7
  // cells), 4 remain.
  w -= termtext::Width(dirtyPlain()) + 1;
  if (w < 3) return {termtext::compactEnd(repo, std::max(1, w)), ""};
  const int rw = termtext::Width(repo);
  const int bw = termtext::Width(branch);
  if (rw + bw <= w) return {repo, branch};
  // The branch stays whole as long as the repository name keeps 8 cells, or its full width if
  // shorter. With w 20, a 15-cell name and a 10-cell branch, the name is cut to 10.
  if (w - bw >= std::min(rw, 8)) return {termtext::compactMiddle(repo, w - bw), branch};
  // Both are cut: the repository gets a third, between 4 and 10 cells, and the branch the rest.
  // With w 24 that is 8 and 16.
  int r = std::clamp(w / 3, 4, 10);
  if (rw < r) r = rw;
  // The branch's share is held at 8 cells while the repository keeps at least one: w 10 gives 2
  // and 8, w 4 gives 1 and 3.
  if (w - r < 8) r = std::max(1, w - 8);
  return {termtext::compactMiddle(repo, r), termtext::compactMiddle(branch, std::max(1, w - r))};
}

std::string gitStatus::render(std::string_view repo, std::string_view branch) const {
  std::string out(repo);
  out += dim("@");
  out += Detached ? yellow(branch) : footerValue(branch);
  std::vector<std::string> m = markers(*this);
  if (!m.empty()) {
    std::vector<std::string> styled;
    for (const std::string& k : m) {
      styled.push_back(k[0] == '+' ? green(k) : k[0] == '-' ? red(k) : yellow(k));
    }
    // The spacing must match dirtyPlain(), whose width compactIdentity() has already set aside.
    out += "  " + Join(styled, " ");
  }
  return out;
}

std::string gitStatus::RenderWithin(int w, const termtext::Color& repoColor) const {
  if (TrimSpace(Repo).empty() || TrimSpace(Branch).empty()) return "";
  auto [repo, branch] = compactIdentity(w);
  // Coloured only after compaction, so that the escape codes are neither measured nor cut there.
  if (colorProfile() >= Profile::kANSI256) repo = fgSGR(repoColor) + repo + "\x1b[0m";
  std::string out = render(repo, branch);
  // Needed when even the shortest identity does not fit: at width 8, one cell of name, "@" and 7
  // cells of markers make 9.
  if (w > 0 && termtext::Width(out) > w) out = termtext::Truncate(out, w);
  return out;
}

}  // namespace tw::cli::chat
