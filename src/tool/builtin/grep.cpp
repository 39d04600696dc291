#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/context.h"
#include "base/humanize.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"
#include "sandbox/wrap.h"
#include "secrets/host_paths.h"
#include "secrets/redact.h"
#include "textenc/textenc.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/ignore_walk.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/shell_env.h"
#include "tool/builtin/walk.h"

namespace tw::tool::builtin {
namespace {

constexpr size_t kGrepCap = 200;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kSample = 8192;
constexpr size_t kChunk = 64 * 1024;
// The searched text a file's search keeps before it lets it go.
constexpr size_t kKeep = 128 << 10;

struct grepArgs {
  std::string pattern;
  std::string path;
  int64_t timeout_seconds = 0;
};
TW_JSON_FIELDS(grepArgs, TW_JSON_FIELD(pattern, "pattern"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(timeout_seconds, "timeout_seconds"));

struct collected {
  std::vector<std::string> lines;
  bool truncated = false;
  size_t denied = 0;  // files a read rule kept out of the search
};

std::string formatLines(const collected& c, const Context& tctx, const Context& parent, Duration timeout);

// The search's text with the files a read rule kept out counted at the end.
std::string withDenied(std::string text, size_t denied) {
  if (denied == 0) return text;
  text += Sprintf("\n(%d %s not searched: a permission rule denies reading %s)", denied, denied == 1 ? "file" : "files",
                  denied == 1 ? "it" : "them");
  return text;
}

std::string formatGrep(const collected& c, const Context& tctx, const Context& parent, Duration timeout) {
  return withDenied(formatLines(c, tctx, parent, timeout), c.denied);
}

std::string formatLines(const collected& c, const Context& tctx, const Context& parent, Duration timeout) {
  const bool timed_out = Is(tctx.Err(), kErrDeadlineExceeded) && !parent.Err();
  const std::string t = FormatDuration(timeout);
  if (!c.lines.empty()) {
    std::string out = Join(c.lines, "\n");
    if (c.truncated) {
      out += Sprintf("\n... (truncated at %d matches)", kGrepCap);
    } else if (timed_out) {
      out += Sprintf(
          "\n... (timed out after %s; results incomplete — narrow the path/pattern or raise timeout_seconds)", t);
    }
    return out;
  }
  if (timed_out)
    return Sprintf("(no matches; timed out after %s — narrow the path/pattern or raise timeout_seconds)", t);
  return "(no matches)";
}

// The line feeds in s, eight bytes at a time: a byte of x = w ^ "\n\n..."
// is zero exactly where w holds a line feed, and ((x & 0x7F..) + 0x7F..) | x
// sets a byte's top bit exactly where it is not zero, with no carry from
// one byte into the next.
int countNewlines(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w ^ (kOnes * '\n');
    // One in the low bit of each byte that was a line feed; the product
    // sums the eight bytes into the top one.
    const uint64_t ones = (~(((x & kLow7) + kLow7) | x) & ~kLow7) >> 7;
    n += static_cast<size_t>((ones * kOnes) >> 56);
  }
  for (; i < s.size(); ++i) n += s[i] == '\n' ? 1 : 0;
  return static_cast<int>(n);
}

Result<std::unique_ptr<RE2>> compilePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Errorf("invalid pattern: %w", Error::New(re->error()));
  return re;
}

// The pattern in multi-line mode for finding candidate lines in a block of
// text; none when a block search could miss a matching line (anchors to the
// whole text, flags switched off inside the pattern).
std::unique_ptr<RE2> blockPattern(std::string_view pattern) {
  for (std::string_view risky : {"\\A", "\\z", "(?-", "\\C"}) {
    if (pattern.find(risky) != std::string_view::npos) return nullptr;
  }
  Result<std::unique_ptr<RE2>> re = compilePattern("(?m)" + std::string(pattern));
  return re.ok() ? std::move(*re) : nullptr;
}

// Searches one file line by line; returns true when the cap was reached.
// Files that cannot be opened, binary files and non-regular files are
// passed over.
// buffer_re (may be null) is the pattern in multi-line mode, used to find
// candidate lines in whole blocks; every reported line is judged by re alone.
// pending is the text's buffer, kept by the caller from file to file.
bool searchFile(const Context& ctx, const RE2& re, const RE2* buffer_re, const std::string& path,
                const std::string& display, collected& out, std::string& pending) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st{};
  // Pipes, sockets and devices never block or stream forever.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Reads into a per-thread buffer (no zero-filling of fresh strings).
  thread_local std::unique_ptr<char[]> io(new char[kChunk]);
  auto readInto = [&](char* at, size_t want) -> ssize_t {
    ssize_t n;
    do {
      n = ::read(fd, at, want);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  size_t sampled = 0;
  while (sampled < kSample) {
    const ssize_t n = readInto(io.get() + sampled, kSample - sampled);
    if (n <= 0) break;
    sampled += static_cast<size_t>(n);
  }
  const std::string_view sample(io.get(), sampled);
  textenc::Kind kind = textenc::Kind::kUTF8;
  const std::string_view sv = sample;
  if (HasPrefix(sv, "\xEF\xBB\xBF")) {
    kind = textenc::Kind::kUTF8BOM;
  } else if (HasPrefix(sv, "\xFF\xFE")) {
    kind = textenc::Kind::kUTF16LEBOM;
  } else if (HasPrefix(sv, "\xFE\xFF")) {
    kind = textenc::Kind::kUTF16BEBOM;
  } else if (std::memchr(sv.data(), 0, sv.size()) != nullptr) {
    // UTF-16 without a mark shows by its zero bytes; any other zero byte
    // marks a binary file.
    const std::optional<textenc::Kind> k16 = textenc::DetectUTF16NoBOM(sv);
    if (!k16) return false;
    kind = *k16;
  } else {
    kind = sample.size() >= kSample ? textenc::DetectFragment(sv).kind : textenc::Detect(sv);
  }
  std::unique_ptr<textenc::StreamDecoder> dec = textenc::Decoder(kind);
  // The decoded text from `done` on is not searched yet; what lies before
  // it goes once it is large (kKeep), so a long file is held a part at a
  // time.
  pending.clear();
  // Room for what is kept and one read, made once: no regrowth per file.
  if (pending.capacity() < kKeep + kChunk) pending.reserve(kKeep + kChunk);
  size_t done = 0;
  // Lines are counted only up to where a line is judged: line_no lines lie
  // before `counted` (a line's start or the text's end).
  int line_no = 0;
  size_t counted = 0;
  auto countTo = [&](size_t at) {
    if (at <= counted) return;
    line_no += countNewlines(std::string_view(pending).substr(counted, at - counted));
    counted = at;
  };
  bool stop_file = false;
  // The line pending[a, le), without its line feed: 0 go on, 1 the cap is
  // reached, 2 the search of this file ends.
  auto oneLine = [&](size_t a, size_t le) -> int {
    std::string_view line = std::string_view(pending).substr(a, le - a);
    if (line.size() > kMaxLine) return 2;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    countTo(a);
    ++line_no;
    counted = std::min(le + 1, pending.size());
    if (line.find('\0') != std::string_view::npos) return 2;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
      out.lines.push_back(Sprintf("%s:%d:%s", display, line_no, line));
      if (out.lines.size() >= kGrepCap) {
        out.truncated = true;
        return 1;
      }
    }
    return 0;
  };
  // The lines of pending[a, b) one by one; b follows a line feed, or is the
  // end of the text for the final piece.
  auto slowLines = [&](size_t a, size_t b) -> int {
    while (a < b) {
      const size_t nl = pending.find('\n', a);
      const size_t le = nl == std::string::npos || nl >= b ? b : nl;
      if (const int r = oneLine(a, le)) return r;
      a = le + 1;
    }
    return 0;
  };
  // Whole lines known to hold no match: passed over (and counted only when
  // a later line is judged), unless one of them could end the file's search
  // (a NUL, an over-long line).
  auto skipLines = [&](size_t a, size_t b) -> int {
    if (a >= b) return 0;
    if (b - a > kMaxLine || std::memchr(pending.data() + a, '\0', b - a) != nullptr) return slowLines(a, b);
    return 0;
  };
  auto takeLines = [&](bool final) -> bool {
    size_t end = pending.size();
    if (!final) {
      const size_t last = pending.rfind('\n');
      end = last == std::string::npos || last < done ? done : last + 1;
    }
    size_t start = done;
    int r = 0;
    if (buffer_re != nullptr && std::memchr(pending.data() + done, '\r', end - done) == nullptr) {
      // Find candidates in the whole block, then judge only their lines.
      // (The text before `start`, a line's start, is only context there.)
      const re2::StringPiece text(pending.data(), end);
      while (start < end && r == 0) {
        re2::StringPiece m;
        if (!buffer_re->Match(text, start, end, RE2::UNANCHORED, &m, 1) ||
            static_cast<size_t>(m.data() - pending.data()) >= end) {
          r = skipLines(start, end);
          start = end;
          break;
        }
        const size_t at = static_cast<size_t>(m.data() - pending.data());
        size_t ls = start;
        if (at > start) {
          const size_t prev = pending.rfind('\n', at - 1);
          if (prev != std::string::npos && prev >= start) ls = prev + 1;
        }
        if ((r = skipLines(start, ls)) != 0) break;
        const size_t nl = pending.find('\n', ls);
        const size_t le = nl == std::string::npos || nl >= end ? end : nl;
        r = oneLine(ls, le);
        start = std::min(le + 1, end);
      }
    } else {
      r = slowLines(done, end);
      start = end;
    }
    if (r == 1) return true;
    if (r == 2) {
      stop_file = true;
      return false;
    }
    done = std::min(start, pending.size());
    if (done >= kKeep) {
      countTo(done);
      pending.erase(0, done);
      counted = 0;
      done = 0;
    }
    if (pending.size() - done > kMaxLine) stop_file = true;
    return false;
  };
  auto feed = [&](std::string_view bytes) -> bool {
    if (dec) {
      Result<std::string> d = dec->Feed(bytes);
      if (!d.ok()) {
        stop_file = true;
        return false;
      }
      pending += *d;
    } else {
      pending.append(bytes);
    }
    return takeLines(false);
  };
  if (feed(sample)) return true;
  while (!stop_file) {
    if (ctx.Done()) return false;
    const ssize_t n = readInto(io.get(), kChunk);
    if (n <= 0) break;
    if (feed(std::string_view(io.get(), static_cast<size_t>(n)))) return true;
  }
  if (stop_file) return false;
  if (dec) pending += dec->Finish();
  return takeLines(true);
}

constexpr size_t kSearchAhead = 4096;
// Files the walker hands over at a time.
constexpr size_t kWalkBatch = 32;
// Files a searcher claims at a time.
constexpr size_t kClaim = 8;

// More searchers than a few only wait on one another: each open and close
// of a file takes the process's file-table lock, and each fault or unmapping
// in their buffers interrupts every processor the process runs on. Over Go's
// source tree six searchers kept up with the walk, where sixteen made the
// search half as slow again.
unsigned searchThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 6u);
}

// Files in walk order with their search results. The walker adds, the
// searchers take the next unsearched file and mark it done, the caller takes
// results strictly in order. At most `ahead` files wait beyond the one the
// caller needs next. close() wakes and releases everyone.
class orderedResults {
 public:
  struct slot {
    std::string path;
    collected found;
    bool searched = false;
  };

  static constexpr size_t kBatch = 64;

  explicit orderedResults(size_t ahead) : ahead_(ahead) {}

  // Adds files in walk order; false once closed.
  bool add(std::vector<std::string>& paths) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || slots_.size() < ahead_; });
    if (closed_) return false;
    for (std::string& p : paths) {
      slots_.push_back(std::make_unique<slot>());
      slots_.back()->path = std::move(p);
    }
    // One searcher woken for each claim the files make: the others sleep on
    // (a searcher that is awake takes its next files without a wake-up).
    for (size_t claims = (paths.size() + kClaim - 1) / kClaim; claims > 0; --claims) work_.notify_one();
    paths.clear();
    return true;
  }
  void finishAdding() {
    std::lock_guard lock(mu_);
    adding_done_ = true;
    work_.notify_all();
    front_.notify_one();
  }
  // The next files to search (up to `most`, consecutive); empty when there
  // is none left (or closed).
  std::vector<slot*> next(size_t most) {
    std::unique_lock lock(mu_);
    work_.wait(lock, [&] { return closed_ || next_ < slots_.size() || adding_done_; });
    std::vector<slot*> out;
    while (!closed_ && next_ < slots_.size() && out.size() < most) out.push_back(slots_[next_++].get());
    return out;
  }
  void done(const std::vector<slot*>& jobs) {
    std::lock_guard lock(mu_);
    for (slot* s : jobs) s->searched = true;
    if (ready()) front_.notify_one();
  }
  // The results of the next files in order (at least one; several when they
  // are ready); none when all are taken.
  std::vector<collected> take() {
    std::unique_lock lock(mu_);
    front_.wait(lock, [&] { return closed_ || ready() || (slots_.empty() && adding_done_); });
    std::vector<collected> out;
    if (closed_) return out;
    while (!slots_.empty() && slots_.front()->searched) {
      out.push_back(std::move(slots_.front()->found));
      slots_.pop_front();
      --next_;
    }
    room_.notify_one();
    return out;
  }

 private:
  // Enough leading files are searched to be worth waking the caller: a
  // batch, everything that is left, or a full window.
  bool ready() const {
    size_t n = 0;
    while (n < slots_.size() && slots_[n]->searched) ++n;
    if (n == 0) return false;
    return n >= kBatch || (n == slots_.size() && (adding_done_ || slots_.size() >= ahead_));
  }

 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
    work_.notify_all();
    front_.notify_all();
  }

 private:
  const size_t ahead_;
  std::mutex mu_;
  std::condition_variable room_;             // the walker waits for room
  std::condition_variable work_;             // searchers wait for a file
  std::condition_variable front_;            // the caller waits for the next file in order
  std::deque<std::unique_ptr<slot>> slots_;  // guarded by mu_
  size_t next_ = 0;                          // guarded by mu_: index in slots_ of the next unsearched file
  bool adding_done_ = false;                 // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

std::string lookForRipgrep(std::string_view rg_path) {
  if (!rg_path.empty()) {
    struct stat st{};
    const std::string p(rg_path);
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
    return "";
  }
  Result<std::string> found = proc::LookPath("rg");
  return found.ok() ? *found : "";
}

std::string displayRipgrepLine(const ResolvedPath& rp, std::string line) {
  if (!rp.external || !HasPrefix(line, rp.root)) return line;
  for (size_t i = rp.root.size(); i < line.size(); ++i) {
    if (line[i] != ':') continue;
    size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') {
      return rp.DisplayFor(line.substr(0, i)) + line.substr(i);
    }
  }
  return line;
}

class GrepTool final : public Tool {
 public:
  explicit GrepTool(SearchOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "grep"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    if (!o_.rg.empty()) {
      return "Search for a regular expression in a file, or recursively under a directory — ripgrep-backed, so it "
             "honors .gitignore. Returns matching lines as path:line:text, capped at 200 matches. Independent "
             "searches with no data dependency should be issued in the same round.";
    }
    return "Search for a regular expression in a file, or recursively under a directory (skips hidden files and "
           "files matched by .gitignore). Returns matching lines as path:line:text, capped at 200 matches. "
           "Independent searches with no data dependency should be issued in the same round.";
  }
  std::string Schema() const override {
    return R"json({"type":"object","properties":{"pattern":{"type":"string","description":"Regular expression (RE2 syntax)"},"path":{"type":"string","description":"File or directory to search (default \".\")"},"timeout_seconds":{"type":"integer","description":"Abort and return partial matches after this many seconds (default 30, max 300). Raise it for a large tree; lower it for a quick probe.","minimum":1}},"required":["pattern"]})json";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Names that are not UTF-8 are shown in the escaped form the file tools take back.
    Result<std::string> out = searched(ctx, arguments);
    if (!out.ok()) return out;
    return escapeNonUTF8(*out);
  }

  Result<std::string> searched(const Context& ctx, std::string_view arguments) const {
    grepArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (args.pattern.empty()) return Error::New("pattern is required");
    if (args.path.empty()) args.path = ".";
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, args.path, o_.paths.get());
    Duration timeout = std::chrono::seconds(30);
    if (args.timeout_seconds > 0) timeout = std::chrono::seconds(std::min<int64_t>(args.timeout_seconds, 300));
    auto [tctx, cancel] = WithTimeout(ctx, timeout);
    struct canceller {
      std::function<void()> f;
      ~canceller() { f(); }
    } release{cancel};

    if (confineRead(o_.forbid_roots, rp.path)) {
      struct stat st{};
      if (::stat(rp.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return formatGrep({}, tctx, ctx, timeout);
      Error missing = notExistError("stat", rp.path);
      if (rp.external) return Errorf("grep %s: %s", rp.display_path, rp.ErrorText(missing));
      return missing;
    }
    if (o_.overlay && !rp.external && IsAbs(rp.path)) {
      if (std::optional<std::string> text = o_.overlay->ReadTextFile(tctx, rp.path)) {
        return runOverlay(tctx, ctx, timeout, args.pattern, rp, *text);
      }
    }
    struct stat st{};
    if (::stat(rp.path.c_str(), &st) != 0) {
      Error err = ErrnoError("stat", rp.path, errno);
      if (rp.external) return Errorf("grep %s: %s", rp.display_path, rp.ErrorText(err));
      return Errorf("grep %s: %w", rp.display_path, err);
    }
    // ripgrep cannot be told the read rules; the native walk applies them.
    if (!o_.rg.empty() && !o_.read_denied && !secrets::HostSecretTree(rp.path)) {
      bool ran = false;
      Result<std::string> r = runRipgrep(tctx, ctx, timeout, args.pattern, rp, ran);
      if (ran) return r;
    }
    return runNative(tctx, ctx, timeout, args.pattern, rp, S_ISDIR(st.st_mode));
  }

 private:
  Result<std::string> runNative(const Context& tctx, const Context& parent, Duration timeout, std::string_view pattern,
                                const ResolvedPath& rp, bool is_dir) const {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<RE2> re, compilePattern(pattern));
    collected out;
    auto display = [&](const std::string& p) { return rp.external ? rp.DisplayFor(p) : p; };
    if (!is_dir) {
      if (!confineRead(o_.forbid_roots, rp.path)) {
        std::unique_ptr<RE2> block = blockPattern(pattern);
        std::string text;
        searchFile(tctx, *re, block.get(), rp.path, display(rp.path), out, text);
      }
      return formatGrep(out, tctx, parent, timeout);
    }
    // The walk (with its ignore rules) runs on one thread and hands files,
    // in walk order, to searchers that work ahead of the caller; the caller
    // takes their results strictly in that order, so the lines, the cap and
    // the trailers are those of a sequential search.
    auto [sctx, stop_search] = WithCancel(tctx);
    orderedResults results(kSearchAhead);
    size_t denied = 0;  // written by the walker, read after it is joined
    std::jthread walker([&, sctx = sctx] {
      ::pthread_setname_np(::pthread_self(), "tw-grep-walk");
      walkIgnorer ig(rp.path, o_.forbid_roots);
      const std::string root = CleanPath(rp.path);
      std::vector<std::string> pending;
      walkTree(
          root,
          [&](const walkEntry& e) {
            if (sctx.Done()) return walkStep::kStop;
            if (e.info_err) return walkStep::kSkipDir;
            if (e.is_dir) {
              if (secrets::HostSecretPath(e.path) || ig.skip(e.path, e.name, true)) return walkStep::kSkipDir;
              ig.enter(e.path);
              return walkStep::kContinue;
            }
            if (e.path == root) return walkStep::kContinue;
            if (ig.skip(e.path, e.name, false)) return walkStep::kContinue;
            if (confineRead(o_.forbid_roots, e.path)) return walkStep::kContinue;
            if (o_.read_denied && o_.read_denied(e.path)) {
              ++denied;
              return walkStep::kContinue;
            }
            pending.push_back(e.path);
            if (pending.size() < kWalkBatch) return walkStep::kContinue;
            return results.add(pending) ? walkStep::kContinue : walkStep::kStop;
          },
          false);
      if (!pending.empty()) results.add(pending);
      results.finishAdding();
    });
    std::vector<std::jthread> searchers;
    for (unsigned i = 0; i < searchThreads(); ++i) {
      searchers.emplace_back([&, sctx = sctx] {
        ::pthread_setname_np(::pthread_self(), "tw-grep-search");
        // One compiled pattern per thread: a shared RE2 serialises its
        // searches on the lock of its lazily built automaton.
        Result<std::unique_ptr<RE2>> own = compilePattern(pattern);
        const RE2& mine = own.ok() ? **own : *re;
        const std::unique_ptr<RE2> block = blockPattern(pattern);
        std::string text;
        for (;;) {
          const std::vector<orderedResults::slot*> jobs = results.next(kClaim);
          if (jobs.empty()) break;
          for (orderedResults::slot* job : jobs)
            searchFile(sctx, mine, block.get(), job->path, display(job->path), job->found, text);
          results.done(jobs);
        }
      });
    }
    while (!tctx.Done() && !out.truncated) {
      std::vector<collected> parts = results.take();
      if (parts.empty()) break;
      for (collected& part : parts) {
        for (std::string& line : part.lines) {
          out.lines.push_back(std::move(line));
          if (out.lines.size() >= kGrepCap) break;
        }
        if (out.lines.size() >= kGrepCap) {
          out.truncated = true;
          break;
        }
      }
    }
    stop_search();
    results.close();
    walker.join();
    searchers.clear();
    out.denied = denied;
    return formatGrep(out, tctx, parent, timeout);
  }

  Result<std::string> runOverlay(const Context& tctx, const Context& parent, Duration timeout, std::string_view pattern,
                                 const ResolvedPath& rp, const std::string& text) const {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<RE2> re, compilePattern(pattern));
    collected out;
    int line_no = 0;
    size_t start = 0;
    while (start < text.size() && !tctx.Done()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line = std::string_view(text).substr(start, nl - start);
      start = nl + 1;
      if (line.size() > kMaxLine) return Errorf("grep overlay: %w", Error::New("token too long"));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (line.find('\0') != std::string_view::npos) return formatGrep({}, tctx, parent, timeout);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re)) {
        out.lines.push_back(Sprintf("%s:%d:%s", rp.display_path, line_no, line));
        if (out.lines.size() >= kGrepCap) {
          out.truncated = true;
          break;
        }
      }
    }
    return formatGrep(out, tctx, parent, timeout);
  }

  Result<std::string> runRipgrep(const Context& tctx, const Context& parent, Duration timeout, std::string_view pattern,
                                 const ResolvedPath& rp, bool& ran) const {
    std::vector<std::string> argv = {o_.rg, "--no-heading", "--line-number", "--with-filename", "--color", "never"};
    // The same entries are left out as by the native walk: aimed at a hidden
    // or ignored directory, nothing below it; otherwise hidden entries, git's
    // ignore rules (not .ignore files, which git does not read) and the fixed
    // walk-skip directories at any depth below the root.
    struct stat root_st{};
    if (::stat(rp.path.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode) && walkIgnorer(rp.path, {}).disabled()) {
      argv.push_back("--hidden");
      argv.push_back("--no-ignore");
    } else {
      argv.push_back("--no-ignore-dot");
      for (const std::string& name : skipWalkDirs()) {
        argv.push_back("--glob");
        argv.push_back("!" + name + "/");
      }
    }
    if (secrets::ProtectSensitiveFiles()) {
      for (const char* g :
           {"!.env", "!.git-credentials", "!.netrc", "!*.pem", "!*.key", "!*.p12", "!*.pfx", "!.ssh/**"}) {
        argv.push_back("--glob");
        argv.push_back(g);
      }
    }
    argv.push_back("--regexp");
    argv.push_back(std::string(pattern));
    argv.push_back("--");
    argv.push_back(rp.path);
    sessiontemp::Manager manager = sessiontemp::FromContext(tctx);
    if (!manager) manager = o_.session_temp;
    sessiontemp::Lease lease;
    if (manager) {
      Result<sessiontemp::Lease> l = manager.Acquire();
      if (!l.ok()) {
        ran = true;
        return Errorf("session temporary directory: %w", l.error());
      }
      lease = *l;
    }
    struct releaser {
      sessiontemp::Lease& l;
      ~releaser() {
        if (l) l.Release();
      }
    } release_lease{lease};
    const sandbox::PreparedLaunch launch = sandbox::PrepareArgs(argv, lease ? lease.Dir() : "", o_.sandbox);
    if (!o_.forbid_roots.empty() && !launch.sandboxed) return std::string();
    ran = true;

    auto [kctx, kill] = WithCancel(tctx);
    std::vector<std::string> rest(launch.args.begin() + 1, launch.args.end());
    proc::Cmd cmd = proc::CommandContext(kctx, launch.args[0], rest);
    std::vector<std::string> env = applyEnvOverrides(secrets::ProcessEnv(), launch.env);
    cmd.env = std::move(env);
    cmd.new_session = true;
    cmd.inherit_fd = sandbox::InheritFdNumber(launch.inherit_fd);
    cmd.parent_death_signal = SIGKILL;
    collected out;
    std::string partial;
    bool stop = false;
    cmd.stdout_to = proc::OutputSpec::Func([&](std::string_view piece) {
      if (stop) return;
      partial.append(piece);
      size_t start = 0;
      for (;;) {
        const size_t nl = partial.find('\n', start);
        if (nl == std::string::npos) break;
        out.lines.push_back(displayRipgrepLine(rp, partial.substr(start, nl - start)));
        start = nl + 1;
        if (out.lines.size() >= kGrepCap) {
          out.truncated = true;
          stop = true;
          kill();
          return;
        }
      }
      partial.erase(0, start);
      if (partial.size() > kMaxLine) stop = true;
    });
    cmd.stderr_to = proc::OutputSpec::Capture();
    if (Error err = cmd.Start()) {
      kill();
      return Errorf("ripgrep: %w", err);
    }
    (void)cmd.Wait();
    const std::string err_text(TrimSpace(cmd.Stderr()));
    kill();
    if (out.lines.empty() && !Is(tctx.Err(), kErrDeadlineExceeded) && !err_text.empty()) {
      if (rp.external) return Errorf("ripgrep: %s", rp.ErrorText(Error::New(err_text)));
      return Errorf("ripgrep: %s", err_text);
    }
    return formatGrep(out, tctx, parent, timeout);
  }

  SearchOptions o_;
};

}  // namespace

std::string ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn) {
  const std::string e = ToLowerASCII(TrimSpace(engine));
  if (e == "native") return "";
  const std::string found = lookForRipgrep(rg_path);
  if (e == "rg" && found.empty() && warn != nullptr) {
    *warn << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n";
  }
  return found;
}

ToolPtr NewGrep(SearchOptions options) {
  return std::make_shared<GrepTool>(std::move(options));
}

}  // namespace tw::tool::builtin
