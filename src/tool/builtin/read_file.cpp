/*
 * Reads a window of numbered lines from a text file and wraps it in an envelope that says which
 * lines were delivered and how to go on. ExecuteRead resolves and checks the path, takes the text
 * from an overlay buffer if there is one, else from the disk file, and records the version it saw
 * in the store. Disk bytes go through scanEncoded, which stacks byteReaders to suit the encoding,
 * into scan, which splits them into lines. The envelope is then parsed back out of the finished
 * text, so the wording written by scan and the parsing in envelope must stay in step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "textenc/textenc.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/textedit.h"
#include "tool/errors.h"
#include "tool/read_window.h"

namespace tw::tool::builtin {
namespace {

// Bounds a line whose end has not been found yet. scanError spells this number out in its message,
// so change both together.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kWindowBudget = 8 << 20;
// Also stated as the default in the schema text below.
constexpr int64_t kDefaultLimit = 2000;
constexpr std::string_view kArrow = "\xE2\x86\x92";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"cursor":{"type":"string","description":"Host-issued continuation cursor from a prior result in this session. Pass unchanged without offset or limit; if stale, request a fresh explicit window."},"offset":{"type":"integer","minimum":0,"description":"0-based line offset to start reading from (default 0)"},"limit":{"type":"integer","minimum":1,"description":"Maximum lines to return (default 2000)"}},"required":["path"],"additionalProperties":false})json";

// An absent offset or limit stays 0 here and cannot be told from an explicit 0.
struct readArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};
TW_JSON_FIELDS(readArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(offset, "offset"), TW_JSON_FIELD(limit, "limit"));

struct readParams {
  std::string path;
  bool window_given = false;
  int64_t offset = 0;
  int64_t limit = kDefaultLimit;
};

// Parses the arguments twice: once into fields, and once as a JSON value to see whether offset or
// limit was present at all. So {"path":"a","offset":0} counts as a given window although its
// offset equals the default.
Result<readParams> parseReadFileParams(std::string_view arguments) {
  readArgs args;
  if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
  if (args.path.empty()) return Error::New("path is required");
  readParams p;
  p.path = std::move(args.path);
  if (Result<json::Value> v = json::Value::Parse(arguments); v.ok() && v->IsObject()) {
    p.window_given = v->Find("offset").has_value() || v->Find("limit").has_value();
  }
  // The values are clamped here even though the schema sets the same minimums, so scan can rely on
  // offset >= 0 and limit >= 1.
  p.offset = std::max<int64_t>(args.offset, 0);
  p.limit = args.limit <= 0 ? kDefaultLimit : args.limit;
  return p;
}

// A source of bytes; Read gives 0 at the end.
class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a descriptor and fails with the call's error once it is cancelled.
class readContextReader : public byteReader {
 public:
  readContextReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Checked once per call, so a long file stops at the next chunk after cancellation.
    if (Error err = ctx_.Err()) return err;
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // EINTR means a signal came before any byte was read, so the read is simply tried again.
      if (errno != EINTR) return ErrnoError("read", "", errno);
    }
  }

 private:
  const Context& ctx_;
  int fd_;
};

// Serves a text held elsewhere without copying it; the owner must outlive the reader.
class stringReader : public byteReader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

// Bytes already read, then the rest of the source.
class prefixReader : public byteReader {
 public:
  prefixReader(std::string prefix, byteReader* rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A call that still finds prefix bytes returns only those, even if fewer than n. Short reads
    // are fine because fill keeps asking until it gets 0.
    if (pos_ < prefix_.size()) {
      const size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  byteReader* rest_;
};

// Turns the source's bytes into UTF-8 text, one input block at a time. It owns the decoder but
// only borrows the source.
class decodingReader : public byteReader {
 public:
  decodingReader(byteReader* src, std::unique_ptr<textenc::StreamDecoder> dec) : src_(src), dec_(std::move(dec)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A block may yield no text, for instance when it ends inside a character. Returning 0 then
    // would look like the end, so the loop goes on until there is text or the decoder has been
    // finished.
    while (pos_ == out_.size() && !done_) {
      out_.clear();
      pos_ = 0;
      std::string in(256 << 10, '\0');
      TW_ASSIGN_OR_RETURN(size_t got, src_->Read(in.data(), in.size()));
      if (got == 0) {
        // Finish may still give text for bytes the decoder held back; done_ keeps it from being
        // called twice.
        out_ = dec_->Finish();
        done_ = true;
      } else {
        TW_ASSIGN_OR_RETURN(out_, dec_->Feed(std::string_view(in.data(), got)));
      }
    }
    const size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  byteReader* src_;
  std::unique_ptr<textenc::StreamDecoder> dec_;
  std::string out_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Reads until buf holds `want` bytes or the source ends; true at the end.
// The buffer grows with what arrives (at most doubling a step), not to `want`
// at once: a small file asked for a large head is held in a block about its
// own size instead of a quarter mebibyte made and dropped on every read.
Result<bool> fill(byteReader& r, std::string& buf, size_t want) {
  constexpr size_t kFirstStep = 16 << 10;
  while (buf.size() < want) {
    const size_t old = buf.size();
    // From an empty buffer with want at 256 KiB, full reads bring the size to 16, 32, 64, 128 and
    // 256 KiB.
    buf.resize(std::min(want, old + std::max(old, kFirstStep)));
    Result<size_t> got = r.Read(buf.data() + old, buf.size() - old);
    if (!got.ok()) {
      // Drops the zero bytes added for the read, so that buf holds source bytes only.
      buf.resize(old);
      return got.error();
    }
    buf.resize(old + *got);
    if (*got == 0) return true;
  }
  return false;
}

// Decimal width of a non-negative number: 1 for 0 and 9, 4 for 2000.
int digits(int64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// next is the 0-based offset to resume at. It equals the 1-based number of the last line shown, so
// no adjustment is needed.
std::string safetyTrailer(int64_t next, int64_t requested_end) {
  return Sprintf("\n[read_file local safety page; next_offset=%d requested_end=%d]\n", next, requested_end);
}

// Recognises the long-line case by the message text that scan creates, so the two strings must
// match.
Error scanError(const Error& err) {
  if (Contains(err.Message(), "token too long")) {
    return Errorf("scan: source line exceeds the 1 MiB local safety limit: %w", err);
  }
  return Errorf("scan: %w", err);
}

// The numbered window of lines offset+1 .. offset+limit of the source.
Result<std::string> scan(byteReader& r, int64_t offset, int64_t limit) {
  std::string buf;
  size_t start = 0;
  size_t searched = 0;  // bytes after start already known to hold no "\n"
  bool eof = false;
  std::string_view line;
  // Sets line to the next line without its "\n" or "\r\n" and gives false at the end. The view
  // points into buf and is valid only until the next call, which may move or refill the buffer;
  // that is why kept holds copies.
  auto next = [&]() -> Result<bool> {
    for (;;) {
      const char* base = buf.data() + start;
      // Only bytes not searched before are scanned for a newline, so a long line arriving in
      // several chunks is not searched from its start each time.
      const size_t avail = buf.size() - start;
      const void* nl = avail > searched ? std::memchr(base + searched, '\n', avail - searched) : nullptr;
      if (nl != nullptr) {
        const size_t len = static_cast<const char*>(nl) - base;
        line = std::string_view(base, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start += len + 1;
        searched = 0;
        return true;
      }
      searched = avail;
      // A last line without a newline still counts as a line, while a file ending in "\n" gives no
      // extra empty one.
      if (eof) {
        if (avail == 0) return false;
        line = std::string_view(base, avail);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = buf.size();
        searched = 0;
        return true;
      }
      // Tested before more is fetched, so a source without newlines cannot grow the buffer without
      // end.
      if (avail >= kMaxLine) return Error::New("token too long");
      // Drops the lines already handed out. searched counts from start, so it stays right after
      // the shift.
      buf.erase(0, start);
      start = 0;
      const size_t chunk = buf.size() < (64 << 10) ? (64 << 10) : (1 << 20);
      TW_ASSIGN_OR_RETURN(eof, fill(r, buf, buf.size() + chunk));
    }
  };
  std::vector<std::string> kept;
  int64_t count = 0;
  size_t sum = 0;
  bool more = false;
  bool safety = false;
  for (;;) {
    Result<bool> got = next();
    if (!got.ok()) return scanError(got.error());
    if (!*got) break;
    ++count;
    // Skipped lines are still read and counted, since line numbers can only be found by reading
    // from the top.
    if (count <= offset) continue;
    // One line past the limit is read just to learn that more exists; it is counted but not kept.
    if (static_cast<int64_t>(kept.size()) >= limit) {
      more = true;
      break;
    }
    sum += line.size();
    const size_t estimate = sum + (digits(count) + 4) * (kept.size() + 1) + safetyTrailer(count, offset + limit).size();
    if (estimate > kWindowBudget) {
      safety = true;
      break;
    }
    kept.emplace_back(line);
  }
  if (count == 0) return std::string("(empty file)");
  // Lines exist but none lies beyond the offset: offset 3 in a file of 3 lines already ends here.
  // The loop ran to the end of the source, so count is the true total, which envelope reads back
  // from this message.
  if (kept.empty() && !safety) return Sprintf("(offset %d%s%d lines)", offset, " is past EOF — file has ", count);
  std::string out;
  out.reserve(sum + kept.size() * 12 + 200);
  const int64_t last = offset + static_cast<int64_t>(kept.size());
  const int width = digits(last);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string num = std::to_string(offset + 1 + static_cast<int64_t>(i));
    out.append(width - num.size(), ' ');
    out += num;
    out += kArrow;
    out += kept[i];
    out.push_back('\n');
  }
  if (safety) {
    out += safetyTrailer(last, offset + limit);
  } else if (more) {
    out += Sprintf(
        "\n[PARTIAL view: showing lines %d-%d of at least %d; pass offset=%d to continue. A partial window may be "
        "sufficient for local work.]\n",
        offset + 1, last, count, last);
  }
  return out;
}

// Detects the file's encoding from its head and scans it as UTF-8.
Result<std::string> scanEncoded(byteReader& file, int64_t offset, int64_t limit) {
  std::string head;
  // The end is only noticed by a read that gives 0, so a file of exactly 8192 bytes is reported as
  // not ended here and as whole by the second fill.
  Result<bool> ended = fill(file, head, 8192);
  if (!ended.ok()) return scanError(ended.error());
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    prefixReader r(head.substr(3), &file);
    return scan(r, offset, limit);
  }
  std::optional<textenc::Kind> utf16;
  if (head.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
    utf16 = textenc::Kind::kUTF16LEBOM;
  else if (head.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
    utf16 = textenc::Kind::kUTF16BEBOM;
  else
    utf16 = textenc::DetectUTF16NoBOM(head);
  // UTF-16 has to be settled before the NUL test below, because plain ASCII letters in UTF-16
  // contain NUL bytes and would pass for binary data.
  if (utf16) {
    prefixReader raw(std::move(head), &file);
    decodingReader r(&raw, textenc::Decoder(*utf16));
    return scan(r, offset, limit);
  }
  if (head.find('\0') != std::string::npos) {
    return Error::New("binary file (NUL byte detected); use a binary inspection tool");
  }
  bool whole = *ended;
  // Without a clear sign in the head, a larger sample is taken. A sample that is not the whole
  // file may end inside a character, so it goes to DetectFragment instead of Detect.
  if (!whole) {
    Result<bool> e = fill(file, head, 256 << 10);
    if (!e.ok()) return scanError(e.error());
    whole = *e;
  }
  const textenc::Kind kind = whole ? textenc::Detect(head) : textenc::DetectFragment(head).kind;
  std::unique_ptr<textenc::StreamDecoder> dec = textenc::Decoder(kind);
  prefixReader raw(std::move(head), &file);
  // No decoder means the bytes are scanned as they are.
  if (!dec) return scan(raw, offset, limit);
  decodingReader r(&raw, std::move(dec));
  return scan(r, offset, limit);
}

// Closes the descriptor on each way out of ExecuteRead. Copying is disabled because a second owner
// would close it twice.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

class ReadFileTool final : public Tool, public ReadExecutor, public ReadPathResolver, public ReadEnvelopeProvider {
 public:
  explicit ReadFileTool(ReaderOptions o) : o_(std::move(o)) {}

  std::string Name() const override { return "read_file"; }
  std::string Description() const override {
    return "Read one bounded text window with optional line offset/limit. Output prefixes each line with its 1-based "
           "number. Any successful window observes the current file version for later structured edits. Continue "
           "with the host-issued cursor or next-window offset only when more content is useful. A cursor is bound to "
           "the current read, file version and session; do not combine it with offset or limit.";
  }
  std::string Schema() const override { return std::string(kSchema); }
  bool ReadOnly() const override { return true; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(ReadResult r, ExecuteRead(ctx, arguments));
    return std::move(r.text);
  }

  // Resolves the path as ExecuteRead does, but touches no file contents.
  Result<std::string> ResolveReadPath(std::string_view arguments) const override {
    readArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return err;
    if (TrimSpace(args.path).empty()) return Error::New("path is required");
    return resolveReadablePath(o_.work_dir, args.path, o_.paths.get()).path;
  }

  // Rebuilds an envelope from the output text alone. No source was captured, so kind and identity
  // stay unset.
  std::optional<ReadResultEnvelope> ReadEnvelope(const Context& /*ctx*/, std::string_view arguments,
                                                 std::string_view output) const override {
    Result<readParams> p = parseReadFileParams(arguments);
    if (!p.ok()) return std::nullopt;
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, p->path, o_.paths.get());
    return envelope(*p, rp.path, nullptr, output);
  }

  Result<ReadResult> ExecuteRead(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(readParams p, parseReadFileParams(arguments));
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, p.path, o_.paths.get());
    const std::string& abs = rp.path;
    // A refused path is reported as not existing, under its display name.
    if (confineRead(o_.forbid_roots, abs)) return notExistError("open", rp.display_path);
    ReadResultSource source;
    source.canonical_path = abs;
    std::shared_ptr<fileops::Store> store = fileops::StoreFromContext(ctx);
    std::string text;
    bool from_overlay = false;
    // Only absolute workspace paths are looked up in the overlay. If it has no buffer for the
    // path, the disk is read.
    if (o_.overlay && !rp.external && HasPrefix(abs, "/")) {
      if (std::optional<std::string> buf = o_.overlay->ReadTextFile(ctx, abs)) {
        from_overlay = true;
        source.kind = "overlay";
        source.identity = fileops::OverlayVersion(*buf);
        stringReader r(*buf);
        TW_ASSIGN_OR_RETURN(text, scan(r, p.offset, p.limit));
        // Recorded only after the scan succeeded, and against the overlay's own target, not the
        // disk file.
        if (store) store->ObservePresent(overlayObservationTarget(o_.overlay.get(), abs), source.identity);
      }
    }
    if (!from_overlay) {
      source.kind = "disk";
      // Non-blocking so that a named pipe without a writer cannot hold the
      // call; regular files ignore the flag.
      const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e == ENOENT) {
          if (store) store->ObserveAbsent(fileops::DiskTarget(abs, nullptr));
          return operationError("FS_NOT_FOUND", rp.display_path,
                                "the file is absent; create it only if the task requires a new file",
                                notExistError("read", rp.display_path));
        }
        return Errorf("read %s: %s", rp.display_path, rp.ErrorText(ErrnoError("open", abs, e)));
      }
      fdCloser closer(fd);
      // Tested again on the opened file, since the path may have come to name another one after
      // the first check.
      if (confineReadOpened(o_.forbid_roots, fd)) return notExistError("open", rp.display_path);
      struct stat st1;
      if (::fstat(fd, &st1) != 0) {
        return Errorf("stat %s: %s", rp.display_path, rp.ErrorText(ErrnoError("stat", abs, errno)));
      }
      if (S_ISDIR(st1.st_mode)) {
        return Errorf("%s is a directory, not a file — use the ls tool to list it, or read a specific file inside it",
                      rp.display_path);
      }
      if (!S_ISREG(st1.st_mode)) {
        // Pipes, sockets and devices would block or never end.
        return Errorf("%s is not a regular file", rp.display_path);
      }
      // Taken before the first byte is read, as the version to compare with afterwards.
      const auto s1 = fileops::DiskHandleSnapshot(abs, fd, &st1);
      source.identity = s1.second;
      readContextReader file(ctx, fd);
      TW_ASSIGN_OR_RETURN(text, scanEncoded(file, p.offset, p.limit));
      struct stat st2, st3;
      // The descriptor shows whether the file was written in place; the path shows whether it was
      // replaced by another file, which the descriptor would not notice. If either stat fails, for
      // example because the path was deleted, that counts as a change too.
      bool same = ::fstat(fd, &st2) == 0 && ::stat(abs.c_str(), &st3) == 0;
      if (same) {
        const auto s2 = fileops::DiskHandleSnapshot(abs, fd, &st2);
        const auto s3 = fileops::DiskSnapshot(abs, &st3);
        same = s2.first == s1.first && s3.first == s1.first && s2.second == s1.second && s3.second == s1.second;
      }
      if (!same) {
        return operationError("FS_STALE_VERSION", rp.display_path,
                              "the file changed while it was being read; read it again", errFileChangedAfterRead);
      }
      // Reached only when all snapshots agree, so the recorded version is the one the text came
      // from.
      if (store) store->ObservePresent(s1.first, s1.second);
    }
    source.snapshot = SourceSnapshot(source.kind, abs, source.identity);
    ReadResult result;
    // Must come before the move below, which empties text.
    result.envelope = envelope(p, abs, &source, text);
    result.text = std::move(text);
    return result;
  }

 private:
  // Works out ranges, end and cursor from the text itself. captured is null when only the output
  // is known.
  static ReadResultEnvelope envelope(const readParams& p, const std::string& abs, const ReadResultSource* captured,
                                     std::string_view text) {
    ReadResultEnvelope env;
    env.protocol_version = 2;
    env.source.canonical_path = abs;
    // The range is 0-based with an exclusive end: offset 10 and limit 5 give 10 to 15.
    if (p.window_given) env.requested_range = ReadRange{p.offset, p.offset + p.limit};
    // Replaces the whole source, so the snapshot has to be computed after it.
    if (captured != nullptr) env.source = *captured;
    env.source.snapshot = SourceSnapshot(env.source.kind, abs, env.source.identity);
    std::optional<ReadWindow> window = ParseReadWindow(text);
    if (window && !window->lines.empty()) {
      env.delivered_ranges = {window->Range()};
      env.window_digest = WindowDigest(abs, window->first_line, window->lines);
    }
    const ReadTrailer trailer = ParseReadTrailer(text);
    env.has_more = trailer.has_more;
    env.eof = !env.has_more;
    if (trailer.safety_page) {
      env.source_cut = std::string(kCutSafetyPage);
    } else if (env.has_more) {
      env.source_cut = std::string(kCutPageLimit);
    }
    if (env.eof) {
      if (window && !window->lines.empty()) {
        // The number of the last line: ten lines starting at 41 end at 50.
        env.source_end = window->first_line + static_cast<int64_t>(window->lines.size()) - 1;
      } else if (text == "(empty file)") {
        env.source_end = 0;
      } else if (HasPrefix(text, "(offset ")) {
        const size_t at = text.find("file has ");
        // Reads the total from the past-the-end message; 9 is the length of "file has ".
        if (at != std::string_view::npos) {
          int64_t n = 0;
          for (size_t i = at + 9; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            n = n * 10 + (text[i] - '0');
          env.source_end = n;
        }
      }
    }
    if (env.has_more) {
      ReadCursor c;
      c.path = abs;
      // Ties the cursor to the version read, not just to the path.
      c.snapshot = env.source.snapshot;
      c.next_start = trailer.next_offset;
      env.next_cursor = EncodeReadCursor(c);
    }
    return env;
  }

  ReaderOptions o_;
};

}  // namespace

ToolPtr NewReadFile(ReaderOptions options) {
  return std::make_shared<ReadFileTool>(std::move(options));
}

}  // namespace tw::tool::builtin
