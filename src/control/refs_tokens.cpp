// The @-reference grammar, classification and path confinement.

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "control/refs.h"
#include "control/refs_outside.h"
#include "control/slash_commands.h"
#include "provider/image.h"

namespace tw::control {

namespace {

// These are stripped from the end of a token but not from its start, so "@src/a.cpp)." names
// src/a.cpp. The colon is not in the set, which leaves a ":12" line suffix for pathTokenCandidates
// to handle.
constexpr std::string_view kTrailingPunct = ".,;!?)]}";
constexpr std::string_view kQuoteChars = "<>\"'";

bool isSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trimRightOf(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A string made up of set characters ends up empty here, and callers test for that.
std::string_view trimBothOf(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return trimRightOf(s, set);
}

// An empty string stands for failure, which includes a working directory too long for the buffer.
std::string currentDir() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Works on the text alone and resolves no links. An empty result means the working directory could
// not be read: resolveAbsRef then refuses the path, while cleanAbsPath falls back to plain
// cleaning.
std::string absPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::string cwd = currentDir();
  if (cwd.empty()) return "";
  return JoinPath(cwd, p);
}

long openat2Call(int dirfd, const std::string& name, int flags, uint64_t resolve) {
  // Zeroed because the kernel rejects a non-zero mode when no file is being created.
  struct open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return fd;
    // EAGAIN is retried like EINTR: the kernel reports it when a rename or mount running at the
    // same time keeps it from proving that a ".." stayed inside. Other errors come back negated,
    // so one return value carries either a descriptor or the reason.
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

// The path of an open directory, links resolved.
std::string fdPath(int dirfd) {
  char buf[4096];
  std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A lookup of `rel` beneath `dirfd` that stays inside; links that stay
// inside are followed. Returns the descriptor or -errno.
int openBeneath(int dirfd, std::string_view rel, int flags) {
  std::string name(rel.empty() ? "." : rel);
  // Shared by the whole process: after one ENOSYS, later lookups go straight to the element walk.
  // It is atomic because lookups may run on several threads.
  static std::atomic<bool> missing{false};
  if (!missing) {
    long fd = openat2Call(dirfd, name, flags, RESOLVE_BENEATH);
    if (fd >= 0) return static_cast<int>(fd);
    // Errors such as ENOENT are final answers. ENOSYS alone leads to the walk, and EXDEV to the
    // second attempt.
    if (fd != -ENOSYS && fd != -EXDEV) return static_cast<int>(fd);
    if (fd == -EXDEV) {
      // An absolute link (which the kernel's beneath lookup refuses
      // outright) may still point inside: resolve the name, and open what
      // it names inside the root without following any link at all.
      std::string root = fdPath(dirfd);
      char buf[PATH_MAX];
      std::string full = JoinPath(root, name);
      if (root.empty() || ::realpath(full.c_str(), buf) == nullptr) return -EXDEV;
      Result<std::string> inside = RelPath(root, buf);
      // The prefix is tested with its slash, so a name like "..notes" still counts as inside.
      if (!inside.ok() || *inside == ".." || HasPrefix(*inside, "../")) return -EXDEV;
      // realpath has already removed the links, so a link met now was put there in between;
      // RESOLVE_NO_SYMLINKS makes the open fail instead of following it.
      long again = openat2Call(dirfd, *inside, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
      return static_cast<int>(again >= 0 ? again : -EXDEV);
    }
    missing = true;
  }
  // Without openat2: element by element, refusing ".." and every link.
  std::string clean = CleanPath(name);
  // Cleaning folds inner ".." first: "a/../b" becomes "b" and passes, while "a/../../b" becomes
  // "../b" and is refused.
  if (IsAbs(clean) || clean == ".." || HasPrefix(clean, "../")) return -EXDEV;
  std::vector<std::string> parts = clean == "." ? std::vector<std::string>{} : Split(clean, "/");
  // The loop closes its current directory at each step, so it starts from a duplicate and leaves
  // the caller's descriptor open.
  int cur = ::dup(dirfd);
  if (cur < 0) return -errno;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // For "a/b/c", a and b are opened as bare directory handles and c gets the caller's flags.
    // O_NOFOLLOW together with O_DIRECTORY makes a link in the middle of the path fail.
    int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(cur, parts[i].c_str(), f);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(cur);
    if (next < 0) return -e;
    cur = next;
  }
  // The path is the root itself. The duplicate still has the flags the root was opened with, so
  // "." is opened again to apply the caller's.
  if (parts.empty()) {
    int fd = ::openat(cur, ".", flags | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    return fd < 0 ? -e : fd;
  }
  return cur;
}

}  // namespace

// ---- tokens

std::vector<std::string> parseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    std::string tok;
    size_t k = i + 1;
    while (k < text.size() && !isSeparator(text[k])) {
      if (text[k] == '\\' && k + 1 < text.size() && (text[k + 1] == ' ' || text[k + 1] == '\t')) {
        tok += text[k + 1];
        k += 2;
        continue;
      }
      tok += text[k++];
    }
    // Trimming comes after unescaping. A token of punctuation alone, such as "@...", becomes empty
    // and is dropped.
    std::string_view t = trimRightOf(tok, kTrailingPunct);
    if (!t.empty() && seen.insert(std::string(t)).second) out.emplace_back(t);
    // k is at least i + 1, so a lone '@' still moves the scan forward.
    i = k;
  }
  return out;
}

// Judges the extension of the last path element, ignoring case: "x/A.PNG" matches, "a.png/readme"
// does not. Neither the folder nor the file's existence is checked, so callers test
// kAttachmentRefPrefix themselves.
bool isImageAttachmentRef(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ToLowerASCII(last.substr(dot));
  static constexpr std::string_view kExts[] = {".bmp", ".gif",  ".jpg",  ".png", ".svg",
                                               ".tif", ".jpeg", ".tiff", ".webp"};
  for (std::string_view e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

// out may be null when just the answer is wanted. On a miss it is reset, so a reused ref keeps
// nothing from an earlier token.
bool classifyVisionToken(std::string_view token, ref* out) {
  std::string_view t = TrimSpace(token);
  refKind kind;
  if (provider::IsImageHTTPURL(t)) {
    kind = refImageURL;
  } else if (provider::IsImageFileID(t)) {
    kind = refImageFileID;
  } else {
    if (out) *out = ref{};
    return false;
  }
  if (out) {
    *out = ref{};
    out->kind = kind;
    out->path = std::string(t);
    out->raw = std::string(t);
  }
  return true;
}

std::vector<ref> bareVisionRefs(std::string_view text) {
  std::vector<ref> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& word : Fields(text)) {
    // Quotes and brackets around the word and punctuation after it, in any
    // nesting ("<url>," as well as "(<url>)").
    std::string_view w = word;
    for (;;) {
      std::string_view before = w;
      // One pass is not enough for nested marks. With U as the address, "<U>," inside double
      // quotes first becomes U>, then U, and the third pass changes nothing and ends the loop.
      w = trimRightOf(trimBothOf(w, kQuoteChars), kTrailingPunct);
      if (w == before) break;
    }
    ref r;
    if (!classifyVisionToken(w, &r)) continue;
    // Duplicates are judged by the trimmed path, so the same address with and without quotes gives
    // one ref.
    if (seen.insert(r.path).second) out.push_back(std::move(r));
  }
  return out;
}

// ---- confinement

bool isLocalPath(std::string_view path) {
  if (path.empty() || IsAbs(path)) return false;
  std::string c = CleanPath(path);
  return !(c == ".." || HasPrefix(c, "../"));
}

// Confinement by text alone: with root /w, "src/../a.txt" gives /w/a.txt and "../x" gives nothing.
// Links are not looked at here; confinedRoot deals with them when the path is opened.
std::optional<absRef> resolveAbsRef(std::string_view path, std::string_view root) {
  // An empty root means no confinement, and the path is returned unchanged. workspaceRel treats
  // the same case as a refusal.
  if (root.empty()) return absRef{std::string(path), ""};
  std::string r = absPath(root);
  if (r.empty()) return std::nullopt;
  std::string p = CleanPath(path);
  if (!IsAbs(p)) p = JoinPath(r, p);
  Result<std::string> rel = RelPath(r, p);
  if (!rel.ok() || !isLocalPath(*rel)) return std::nullopt;
  return absRef{p, r};
}

std::optional<relRef> workspaceRel(std::string_view path, std::string_view root) {
  std::optional<absRef> a = resolveAbsRef(path, root);
  if (!a || a->root.empty()) return std::nullopt;
  Result<std::string> rel = RelPath(a->root, a->abs);
  if (!rel.ok() || !isLocalPath(*rel)) return std::nullopt;
  return relRef{*rel, a->abs, a->root};
}

// The result is the cleaned path relative to the root: with root /w, "/w/src/a.cpp" gives
// "src/a.cpp". Any entry that can be looked up inside the root passes, directories included.
std::optional<std::string> workspaceRefPath(std::string_view token, std::string_view root) {
  std::optional<relRef> w = workspaceRel(token, root);
  if (!w) return std::nullopt;
  Result<confinedRoot> h = confinedRoot::Open(w->root);
  if (!h.ok()) return std::nullopt;
  if (!h->Stat(w->rel).ok()) return std::nullopt;
  return w->rel;
}

// Unlike workspaceRefPath, this does not count directories. Without a root the path is looked up
// from the process's working directory and is not confined.
bool fileRefExists(std::string_view path, std::string_view root) {
  if (root.empty()) {
    struct stat st{};
    std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  std::optional<relRef> w = workspaceRel(path, root);
  if (!w) return false;
  Result<confinedRoot> h = confinedRoot::Open(w->root);
  if (!h.ok()) return false;
  Result<struct stat> st = h->Stat(w->rel);
  return st.ok() && !S_ISDIR(st->st_mode);
}

std::string cleanAbsPath(std::string_view path) {
  std::string a = absPath(path);
  return a.empty() ? CleanPath(path) : a;
}

// Lookups start from the held descriptor, so they stay with this directory even if it is renamed
// later. The methods here use path_ just for error texts.
Result<confinedRoot> confinedRoot::Open(std::string_view dir) {
  std::string p(dir);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  confinedRoot r;
  r.fd_ = fileutil::UniqueFd(fd);
  r.path_ = std::move(p);
  return r;
}

Result<struct stat> confinedRoot::Stat(std::string_view rel) const {
  // O_PATH needs no read permission on the file itself and does not wait on a pipe, yet fstat
  // accepts the descriptor.
  int fd = openBeneath(fd_.get(), rel, O_PATH);
  if (fd < 0) return ErrnoError("stat", JoinPath(path_, rel), -fd);
  struct stat st{};
  int rc = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("stat", JoinPath(path_, rel), e);
  return st;
}

// Opens the parent through the confined lookup and then examines the last name without following
// it: "a/b" opens a and looks at b, even where b is a link.
Result<struct stat> confinedRoot::Lstat(std::string_view rel) const {
  std::string clean = CleanPath(rel);
  std::string dir = Dir(clean), name = Base(clean);
  // The root has no parent inside itself, so it goes through Stat.
  if (clean == ".") return Stat(".");
  int fd = openBeneath(fd_.get(), dir, O_PATH | O_DIRECTORY);
  if (fd < 0) return ErrnoError("lstat", JoinPath(path_, rel), -fd);
  struct stat st{};
  int rc = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("lstat", JoinPath(path_, rel), e);
  return st;
}

Result<fileutil::UniqueFd> confinedRoot::OpenAt(std::string_view rel, int flags) const {
  int fd = openBeneath(fd_.get(), rel, flags);
  if (fd < 0) return ErrnoError("open", JoinPath(path_, rel), -fd);
  return fileutil::UniqueFd(fd);
}

// ---- classification

namespace {

std::optional<ref> mcpRef(std::string_view token, const std::set<std::string, std::less<>>& servers) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= token.size()) return std::nullopt;
  std::string_view server = token.substr(0, colon);
  if (servers.find(server) == servers.end()) return std::nullopt;
  ref r;
  r.kind = refMCPResource;
  r.server = std::string(server);
  r.uri = std::string(token.substr(colon + 1));
  r.raw = std::string(token);
  return r;
}

}  // namespace

std::optional<ref> classifyRef(std::string_view token, const std::set<std::string, std::less<>>& servers,
                               const std::function<bool(std::string_view)>& exists) {
  if (std::optional<ref> m = mcpRef(token, servers)) return m;
  if (!exists(token)) return std::nullopt;
  ref r;
  r.kind = HasPrefix(token, kAttachmentRefPrefix) && isImageAttachmentRef(token) ? refImageAttachment : refFile;
  r.path = std::string(token);
  r.raw = std::string(token);
  return r;
}

// The first matching kind wins, so the order of the tests matters. A token that matches none adds
// no ref and stays ordinary text.
std::vector<ref> detectRefsMode(const refEnv& env, std::string_view text, bool scoped) {
  std::set<std::string, std::less<>> servers(env.serverNames.begin(), env.serverNames.end());
  std::vector<ref> out;
  for (const std::string& tok : parseRefTokens(text)) {
    if (std::optional<ref> m = mcpRef(tok, servers)) {
      out.push_back(std::move(*m));
      continue;
    }
    if (env.outside) {
      if (std::optional<ref> o = env.outside->externalFolderRef(tok)) {
        out.push_back(std::move(*o));
        continue;
      }
    }
    ref v;
    if (classifyVisionToken(tok, &v)) {
      out.push_back(std::move(v));
      continue;
    }
    // Accepted by name without touching the disk, so an absent attachment image still becomes a
    // ref instead of being passed over.
    if (HasPrefix(tok, kAttachmentRefPrefix) && isImageAttachmentRef(tok)) {
      ref r;
      r.kind = refImageAttachment;
      r.path = tok;
      r.raw = tok;
      out.push_back(std::move(r));
      continue;
    }
    if (!env.workspaceRoot.empty()) {
      std::optional<std::string> rel = workspaceRefPath(tok, env.workspaceRoot);
      // With a workspace root, a token that does not resolve inside it is dropped here and never
      // reaches the unconfined check below.
      if (!rel) continue;
      ref r;
      // Tested again on the cleaned path, because a token written as an absolute path or with a
      // leading "./" shows the attachment prefix only after cleaning. raw keeps the spelling the
      // user typed.
      r.kind = HasPrefix(*rel, kAttachmentRefPrefix) && isImageAttachmentRef(*rel) ? refImageAttachment : refFile;
      r.path = *rel;
      r.raw = tok;
      out.push_back(std::move(r));
      continue;
    }
    // A scoped caller without a root gets no lookup in the process's working directory.
    if (scoped) continue;
    std::optional<ref> r = classifyRef(tok, servers, [](std::string_view p) {
      struct stat st{};
      return ::stat(std::string(p).c_str(), &st) == 0;
    });
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// ---- pasted lines

namespace {

std::string_view trimQuotes(std::string_view s) {
  return trimBothOf(s, "\"'");
}

// Looks at the first word of the line alone. A leading "//" is refused because it reads as a
// comment.
std::optional<std::string> leadingSlashPathToken(std::string_view line) {
  std::vector<std::string> f = Fields(TrimSpace(line));
  if (f.empty()) return std::nullopt;
  std::string_view t = trimQuotes(f[0]);
  if (!HasPrefix(t, "/") || HasPrefix(t, "//")) return std::nullopt;
  return std::string(t);
}

// The full text comes first, so a file whose name really ends in ":12" wins over the shortened
// form. "/src/a.cpp:12:5:" gives itself and then "/src/a.cpp".
std::vector<std::string> pathTokenCandidates(std::string_view token) {
  std::string_view t = trimRightOf(trimQuotes(token), kTrailingPunct);
  if (t.empty()) return {};
  std::vector<std::string> out{std::string(t)};
  static const RE2 suffix(R"(:\d+(?::\d+)?:?$)");
  std::string shorter(t);
  if (RE2::Replace(&shorter, suffix, "") && shorter != out[0]) out.push_back(std::move(shorter));
  return out;
}

}  // namespace

// The whole line is one path, inner spaces included; parseRefTokens would end the token at a bare
// space, hence the escaping. The lookup is not confined to a workspace.
std::optional<std::string> FileRefLine(std::string_view line) {
  std::string_view t = trimQuotes(TrimSpace(line));
  if (t.empty()) return std::nullopt;
  struct stat st{};
  if (::stat(std::string(t).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return "@" + EscapeRefPath(t);
}

bool SlashCodeCommentLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return HasPrefix(t, "//") || HasPrefix(t, "/*");
}

// The ref takes the first candidate that exists, so a position suffix is lost: with root /w,
// "/w/a.cpp:12 failed" gives "@/w/a.cpp".
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root) {
  std::optional<std::string> tok = leadingSlashPathToken(line);
  if (!tok) return std::nullopt;
  for (const std::string& c : pathTokenCandidates(*tok)) {
    if (fileRefExists(c, root)) return "@" + c;
  }
  return std::nullopt;
}

bool SlashPathLikeLine(std::string_view line) {
  std::optional<std::string> tok = leadingSlashPathToken(line);
  if (!tok) return false;
  for (const std::string& c : pathTokenCandidates(*tok)) {
    // A second slash marks a path without asking the disk: "/src/a.cpp" qualifies, "/help" does
    // not.
    if (c.find('/', 1) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tw::control
