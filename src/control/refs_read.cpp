// Reading one referenced file or folder into bounded text for the model:
// text files, folder listings, PDF text through outside programs, and
// notes for images and binary files; the tagged entries of the
// referenced-context block; the instruction files of a referenced path.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/refs.h"
#include "fileref/fileref.h"
#include "imagecodec/imagecodec.h"
#include "instruction/instruction.h"
#include "memory/set.h"
#include "proc/command.h"
#include "secrets/redact.h"

namespace tw::control {

namespace {

constexpr size_t kReadProbe = kRefFileShowBytes + 1;
constexpr size_t kBinaryProbe = 8192;
constexpr size_t kSniffBytes = 512;
constexpr size_t kPDFStreamBytes = 65536;

std::atomic<int64_t> pdf_deadline_ms{8000};
std::mutex extractor_mu;
pdfExtractor extractor_override;  // guarded by extractor_mu

bool skippedRefName(std::string_view name, bool dir) {
  if (name == ".DS_Store" || name == "Thumbs.db") return true;
  if (!dir) return false;
  static constexpr std::string_view kDirs[] = {".git",   ".npm",    "dist",        ".idea",       "build",
                                               ".codex", ".vscode", ".pnpm-store", "__pycache__", "node_modules"};
  return std::find(std::begin(kDirs), std::end(kDirs), name) != std::end(kDirs);
}

std::string listingHeader() {
  return Sprintf(
      "[directory listing only; file contents are not inlined. Mention a listed file path to read its content. "
      "Common generated/vendor folders are skipped. Listing is capped at %d entries and %d nested levels.]\n\n",
      kRefDirMaxEntries, kRefDirMaxDepth);
}

constexpr std::string_view kListingTruncated = "\n…[truncated; directory has more entries]…";

struct listing {
  std::string out;
  int count = 0;
  bool truncated = false;
};

struct dirEntry {
  std::string name;
  bool dir = false;
};

// Reads the names of an open folder with their own types (links are not
// followed); the descriptor is consumed.
Result<std::vector<dirEntry>> readEntries(int fd, std::string_view display) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return ErrnoError("readdir", display, e);
  }
  std::vector<dirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return ErrnoError("readdir", display, e);
  return out;
}

// The confined walk: folders first, natural order, 16 levels.
Error walkRootDir(const confinedRoot& root, const std::string& folder, const std::string& base, listing& l, int depth) {
  if (depth > kRefDirMaxDepth || l.count >= kRefDirMaxEntries) return Error();
  Result<fileutil::UniqueFd> fd = root.OpenAt(folder, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  Result<std::vector<dirEntry>> entries = readEntries(fd->Release(), JoinPath(root.path(), folder));
  if (!entries.ok()) return entries.error();
  std::stable_sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return fileref::NaturalLess(a.name, b.name);
  });
  for (const dirEntry& e : *entries) {
    if (skippedRefName(e.name, e.dir)) continue;
    if (l.count >= kRefDirMaxEntries) {
      l.truncated = true;
      return Error();
    }
    const std::string child = folder == "." ? e.name : JoinPath(folder, e.name);
    Result<std::string> rel = RelPath(base, child);
    std::string line = rel.ok() && isLocalPath(*rel) ? *rel : e.name;
    if (e.dir) line += "/";
    l.out += line;
    l.out += '\n';
    ++l.count;
    if (e.dir) TW_TRY(walkRootDir(root, child, base, l, depth + 1));
  }
  return Error();
}

// The plain walk of a controller without workspace root: byte order.
Error walkPlainDir(const std::string& dir, const std::string& base, listing& l, int depth) {
  if (depth > kRefDirMaxDepth || l.count >= kRefDirMaxEntries) return Error();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  Result<std::vector<dirEntry>> entries = readEntries(fd, dir);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const dirEntry& e : *entries) {
    if (skippedRefName(e.name, e.dir)) continue;
    if (l.count >= kRefDirMaxEntries) {
      l.truncated = true;
      return Error();
    }
    const std::string child = JoinPath(dir, e.name);
    Result<std::string> rel = RelPath(base, child);
    std::string line = rel.ok() ? *rel : child;
    if (e.dir) line += "/";
    l.out += line;
    l.out += '\n';
    ++l.count;
    if (e.dir) TW_TRY(walkPlainDir(child, base, l, depth + 1));
  }
  return Error();
}

std::string finishListing(const listing& l) {
  std::string out = listingHeader() + l.out;
  if (l.truncated) out += kListingTruncated;
  return out;
}

// Reads up to `max` bytes; a short file is no error.
Result<std::string> readUpTo(int fd, size_t max, std::string_view display) {
  std::string buf;
  buf.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, buf.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", display, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Result<fileRefText> fileText(std::string_view bytes, std::string_view rel, int64_t size, bool scoped,
                             bool image_input) {
  std::string mime = imageMime(bytes, rel);
  if (!mime.empty()) return fileRefText{imageFileRefNote(rel, mime, size, scoped, scoped && image_input), false};
  std::string_view probe = bytes.substr(0, std::min(bytes.size(), kBinaryProbe));
  if (probe.find('\0') == std::string_view::npos) {
    if (bytes.size() <= kRefFileShowBytes) return fileRefText{std::string(bytes), false};
    std::string out(bytes.substr(0, kRefFileShowBytes));
    out += Sprintf("\n…[truncated; file is %d bytes]…", size);
    return fileRefText{std::move(out), false};
  }
  return fileRefText{Sprintf("[binary file %s, %d bytes — not shown]", std::string(rel), size), false};
}

bool hasPDFExt(std::string_view path) {
  return path.size() >= 4 && EqualFoldASCII(path.substr(path.size() - 4), ".pdf");
}

}  // namespace

std::string imageMime(std::string_view head, std::string_view path) {
  std::string sniffed = imagecodec::SniffImageMIME(head.substr(0, std::min(head.size(), kSniffBytes)));
  if (HasPrefix(sniffed, "image/")) {
    // The bitmap and icon signatures are two to four bytes long and often
    // begin plain text ("BMW ..."); real headers of both hold NUL bytes.
    const bool short_signature = sniffed == "image/bmp" || sniffed == "image/x-icon";
    std::string_view probe = head.substr(0, std::min(head.size(), kBinaryProbe));
    if (!short_signature || probe.find('\0') != std::string_view::npos) return sniffed;
  }
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerASCII(last.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::string imageFileRefNote(std::string_view path, std::string_view mime, int64_t size, bool scoped, bool attached) {
  const std::string p(path), m(mime);
  if (!scoped) {
    return Sprintf(
        "[image file %s, mime=%s, %d bytes — not sent as direct model image input because no workspace root is "
        "available. Use a workspace-scoped file reference, image attachment, or an available OCR/image/vision tool "
        "with a readable local path.]",
        p, m, size);
  }
  if (attached) {
    return Sprintf(
        "[image file %s, mime=%s, %d bytes — attached as visual input. Look at the image directly; do not OCR or "
        "read the file unless the user asks.]",
        p, m, size);
  }
  return Sprintf(
      "[image file %s, mime=%s, %d bytes — sent as direct model image input only when the selected model supports "
      "vision. Text-only models can still use an available OCR/image/vision tool with this local path; image bytes "
      "are not inlined into prompt text.]",
      p, m, size);
}

Result<fileRefText> readFileRefWithVision(std::string_view path, std::string_view root, bool image_input,
                                          bool* is_dir) {
  if (is_dir) *is_dir = false;
  std::optional<absRef> a = resolveAbsRef(path, root);
  if (!a) return ErrnoError("open", path, ENOENT);
  if (a->root.empty()) return readFileRefUnscoped(path, image_input, is_dir);
  TW_ASSIGN_OR_RETURN(confinedRoot h, confinedRoot::Open(a->root));
  TW_ASSIGN_OR_RETURN(std::string rel, RelPath(a->root, a->abs));
  TW_ASSIGN_OR_RETURN(struct stat st, h.Stat(rel));
  if (S_ISDIR(st.st_mode)) {
    if (is_dir) *is_dir = true;
    listing l;
    TW_TRY(walkRootDir(h, rel, rel, l, 0));
    return fileRefText{finishListing(l), true};
  }
  if (hasPDFExt(rel)) {
    // The programs read the very file that was checked, as /dev/fd/3.
    Result<fileutil::UniqueFd> fd = h.OpenAt(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.ok()) return fd.error();
    return fileRefText{readPDFRef(a->abs, st.st_size, fd->get()), false};
  }
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, h.OpenAt(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  TW_ASSIGN_OR_RETURN(std::string bytes, readUpTo(fd.get(), kReadProbe, a->abs));
  return fileText(bytes, rel, st.st_size, true, image_input);
}

Result<fileRefText> readFileRefUnscoped(std::string_view path, bool image_input, bool* is_dir) {
  (void)image_input;
  if (is_dir) *is_dir = false;
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return ErrnoError("stat", p, errno);
  if (S_ISDIR(st.st_mode)) {
    if (is_dir) *is_dir = true;
    listing l;
    TW_TRY(walkPlainDir(p, p, l, 0));
    return fileRefText{finishListing(l), true};
  }
  if (hasPDFExt(p)) return fileRefText{readPDFRef(p, st.st_size), false};
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  fileutil::UniqueFd owned(fd);
  TW_ASSIGN_OR_RETURN(std::string bytes, readUpTo(fd, kReadProbe, p));
  return fileText(bytes, p, st.st_size, false, false);
}

// ---- PDF text

size_t limitedBuffer::Write(std::string_view chunk) {
  const size_t room = buf_.size() < kPDFStreamBytes ? kPDFStreamBytes - buf_.size() : 0;
  if (room > 0) {
    if (chunk.size() > room) {
      buf_.append(chunk.substr(0, room));
      truncated_ = true;
    } else {
      buf_.append(chunk);
    }
  } else if (!chunk.empty()) {
    truncated_ = true;
  }
  return chunk.size();
}

void setPDFExtractorForTest(pdfExtractor fn) {
  std::lock_guard lock(extractor_mu);
  extractor_override = std::move(fn);
}

void setPDFDeadlineForTest(int64_t millis) {
  pdf_deadline_ms.store(millis > 0 ? millis : 8000);
}

std::optional<std::string> lookPathAbsolute(std::string_view name) {
  std::optional<std::string> path = env::Lookup("PATH");
  if (!path) return std::nullopt;
  for (const std::string& dir : SplitList(*path)) {
    // Relative entries (also the empty one, the working directory) could
    // name a program of the workspace: only absolute ones are searched.
    if (!IsAbs(dir)) continue;
    std::string candidate = JoinPath(dir, name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<std::string> findPython() {
  for (std::string_view name : {"python3", "python", "py"}) {
    if (std::optional<std::string> p = lookPathAbsolute(name)) return *p;
  }
  return Error::New("python not found");
}

Result<commandOutput> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args, int fd) {
  const Duration deadline = std::chrono::milliseconds(pdf_deadline_ms.load());
  auto [ctx, cancel] = WithTimeout(Background(), deadline);
  proc::Cmd cmd = proc::CommandContext(ctx, program, args);
  cmd.path = program;
  cmd.env = secrets::ProcessEnv();
  cmd.new_session = true;
  cmd.kill_group_on_exit = true;
  cmd.parent_death_signal = SIGKILL;
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.inherit_fd = fd;
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };
  limitedBuffer out, err;
  cmd.stdout_to = proc::OutputSpec::Func([&out](std::string_view s) { out.Write(s); });
  cmd.stderr_to = proc::OutputSpec::Func([&err](std::string_view s) { err.Write(s); });
  Error run = cmd.Run();
  const bool timed_out = static_cast<bool>(ctx.Err());
  cancel();
  if (timed_out) return Error::New("PDF text extraction timed out");
  if (run) {
    std::string text(TrimSpace(err.String()));
    if (text.empty()) return run;
    if (err.Truncated()) text += "\n…[truncated]…";
    return Errorf("%w: %s", run, text);
  }
  return commandOutput{out.String(), out.Truncated()};
}

namespace {

constexpr std::string_view kPDFScript = R"(import sys
path = sys.argv[1]
def pages_of(reader):
    for page in reader.pages:
        text = page.extract_text() or ""
        if text:
            print(text)
try:
    try:
        from pypdf import PdfReader
    except ImportError:
        from PyPDF2 import PdfReader
    pages_of(PdfReader(path))
    sys.exit(0)
except ImportError:
    pass
try:
    import pdfplumber
except ImportError:
    sys.stderr.write("no supported Python PDF library found\n")
    sys.exit(1)
with pdfplumber.open(path) as pdf:
    for page in pdf.pages:
        text = page.extract_text() or ""
        if text:
            print(text)
sys.exit(0)
)";

}  // namespace

Result<pdfText> extractPDFTextDefault(std::string_view path, int fd) {
  const std::string file = fd >= 0 ? std::string("/dev/fd/3") : std::string(path);
  Error pdftotext_err;
  if (std::optional<std::string> prog = lookPathAbsolute("pdftotext")) {
    Result<commandOutput> r = runPDFTextCommand(*prog, {"-enc", "UTF-8", "-layout", file, "-"}, fd);
    if (r.ok()) return pdfText{r->out, "pdftotext", r->truncated};
    pdftotext_err = r.error();
  }
  Result<std::string> py = findPython();
  if (!py.ok()) {
    if (pdftotext_err) {
      return Errorf("pdftotext failed (%w), and Python PDF libraries are not available", pdftotext_err);
    }
    return Error::New("pdftotext and Python PDF libraries are not available");
  }
  // The descriptor was read by pdftotext: the interpreter starts at 0.
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  Result<commandOutput> r = runPDFTextCommand(*py, {"-c", std::string(kPDFScript), file}, fd);
  if (r.ok()) return pdfText{r->out, "Python PDF library", r->truncated};
  if (pdftotext_err) {
    return Errorf("pdftotext failed (%w), Python PDF extraction failed (%w)", pdftotext_err, r.error());
  }
  return r.error();
}

std::string readPDFRef(std::string_view path, int64_t size, int fd) {
  pdfExtractor fn;
  {
    std::lock_guard lock(extractor_mu);
    fn = extractor_override;
  }
  Result<pdfText> r = fn ? fn(path, fd) : extractPDFTextDefault(path, fd);
  const std::string p(path);
  if (!r.ok()) {
    return Sprintf(
        "[PDF file %s, %d bytes — text extraction unavailable: %s. If this is a scanned/image-only PDF, use OCR or "
        "an available multimodal/vision tool with this path.]",
        p, size, r.error().Message());
  }
  std::string_view text = TrimSpace(r->text);
  if (!text.empty()) {
    std::string out = Sprintf("[PDF text extracted from %s using %s", p, r->engine);
    if (r->truncated) out += Sprintf("; truncated to the first %d bytes", static_cast<int>(kPDFStreamBytes));
    out += "]\n";
    out += text;
    return out;
  }
  return Sprintf(
      "[PDF file %s, %d bytes — no extractable text found. It may be scanned/image-only; use OCR or an available "
      "multimodal/vision tool with this path.]",
      p, size);
}

// ---- blocks and instructions

void appendRefBlock(std::string& b, std::string_view tag, std::string_view attrs, std::string_view body) {
  if (!b.empty()) b += "\n\n";
  b += "<";
  b += tag;
  b += " ";
  b += attrs;
  b += ">\n";
  b += body;
  b += "\n</";
  b += tag;
  b += ">";
}

instructionBlock resolveReferencedInstructions(const std::shared_ptr<const memory::Set>& set,
                                               std::string_view workspace_root, std::set<std::string>& seen_paths,
                                               std::set<std::string>& seen_bodies, const ref& r) {
  instructionBlock out;
  if (!set || TrimSpace(workspace_root).empty() || !r.baseDir.empty()) return out;
  std::optional<absRef> a = resolveAbsRef(r.path, workspace_root);
  if (!a) return out;
  if (cleanAbsPath(a->root) != cleanAbsPath(workspace_root)) return out;
  std::string target = a->abs;
  struct stat st{};
  if (!(::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) target = Dir(target);
  instruction::Resolution res = instruction::Resolve(workspace_root, target, set->docs_dir);
  std::vector<instruction::Document> keep;
  for (instruction::Document& d : res.documents) {
    std::string p = cleanAbsPath(d.path);
    if (seen_paths.count(p) != 0 || seen_bodies.count(d.body) != 0) continue;
    seen_paths.insert(p);
    seen_bodies.insert(d.body);
    keep.push_back(std::move(d));
  }
  if (!keep.empty()) out.block = instruction::Block(keep);
  for (const instruction::Diagnostic& d : res.diagnostics) out.diagnostics.push_back(d.message);
  return out;
}

}  // namespace tw::control
