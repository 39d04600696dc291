#include "base/shared_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/json_pieces.h"
#include "base/sync.h"
#include "base/text_memo.h"
#include "base/unnamed_file.h"

namespace tw {

SharedText::SharedText(std::string text) {
  if (!text.empty()) text_ = std::make_shared<internal::SharedTextBuffer>(std::move(text));
}

SharedText::SharedText(std::string_view text) {
  if (!text.empty()) text_ = std::make_shared<internal::SharedTextBuffer>(std::string(text));
}

const std::string& SharedText::emptyString() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

std::string SharedText::join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::shared_ptr<const std::string> SharedText::shared() const {
  if (!text_) return nullptr;
  text_->exposed.store(true, std::memory_order_release);
  return std::shared_ptr<const std::string>(text_, &str());
}

// A spilled buffer is exposed from the start, so the changes below always
// copy it first.
std::string& SharedText::mutate() {
  if (!text_) {
    text_ = std::make_shared<internal::SharedTextBuffer>(std::string());
  } else if (text_.use_count() != 1 || text_->exposed.load(std::memory_order_acquire)) {
    text_ = std::make_shared<internal::SharedTextBuffer>(std::string(text_->view()));
  }
  return text_->text;
}

std::string SharedText::release() {
  std::string out;
  if (text_ && text_.use_count() == 1 && !text_->exposed.load(std::memory_order_acquire)) {
    out = std::move(text_->text);
  } else if (text_) {
    out = std::string(text_->view());
  }
  text_.reset();
  return out;
}

SharedText& SharedText::operator+=(std::string_view s) {
  if (s.empty()) return *this;
  if (!text_) return *this = SharedText(s);
  // s may lie inside this very text: append through a copy of the view's
  // bytes only when the buffer is replaced.
  if (text_.use_count() != 1 || text_->exposed.load(std::memory_order_acquire)) {
    std::string grown;
    grown.reserve(size() + s.size());
    grown.append(view()).append(s);
    text_ = std::make_shared<internal::SharedTextBuffer>(std::move(grown));
    return *this;
  }
  text_->text.append(s);
  return *this;
}

SharedText& SharedText::operator+=(char c) {
  mutate().push_back(c);
  return *this;
}

SharedText& SharedText::append(size_t n, char c) {
  if (n != 0) mutate().append(n, c);
  return *this;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) {
  return os << text.view();
}

namespace {

// The process's intern table: weak references to long texts by fingerprint.
// Never destroyed: texts may be interned and dropped while statics go.
struct InternTable {
  Mutex mu{"shared text intern", LockRank::kSharedTextIntern};
  std::unordered_multimap<size_t, std::weak_ptr<internal::SharedTextBuffer>> texts;
  size_t next_sweep = kSweepAt;

  static constexpr size_t kSweepAt = 256;
  static constexpr size_t kMaxEntries = size_t{1} << 16;

  // Drops the entries of texts no longer held; called with mu held.
  void sweep() {
    for (auto it = texts.begin(); it != texts.end();) {
      it = it->second.expired() ? texts.erase(it) : std::next(it);
    }
    next_sweep = std::max(kSweepAt, texts.size() * 2);
  }

  void add(size_t key, std::weak_ptr<internal::SharedTextBuffer> text) {
    std::lock_guard lock(mu);
    if (texts.size() >= next_sweep) sweep();
    if (texts.size() >= kMaxEntries) return;
    texts.emplace(key, std::move(text));
  }
};

InternTable& internTable() {
  static InternTable* const table = new InternTable();
  return *table;
}

}  // namespace

SharedText InternText(std::string_view text) {
  if (text.size() < kInternedTextMin) return SharedText(text);
  InternTable& table = internTable();
  const size_t key = TextFingerprint(text);
  std::vector<std::shared_ptr<internal::SharedTextBuffer>> candidates;
  {
    std::lock_guard lock(table.mu);
    auto [it, last] = table.texts.equal_range(key);
    while (it != last) {
      std::shared_ptr<internal::SharedTextBuffer> held = it->second.lock();
      if (!held) {
        it = table.texts.erase(it);
        continue;
      }
      if (held->view().size() == text.size()) candidates.push_back(std::move(held));
      ++it;
    }
  }
  // Compared outside the lock: a buffer the table knows never changes.
  SharedText out;
  for (std::shared_ptr<internal::SharedTextBuffer>& held : candidates) {
    const bool same = std::memcmp(held->data(), text.data(), text.size()) == 0;
    out.text_ = std::move(held);
    out.DropPages();
    if (same) return out;
  }
  out = SharedText(std::string(text));
  InternBuffer(out);
  return out;
}

void InternBuffer(const SharedText& text) {
  if (text.size() < kInternedTextMin) return;
  internal::SharedTextBuffer& buffer = *text.text_;
  buffer.exposed.store(true, std::memory_order_release);
  if (buffer.interned.exchange(true, std::memory_order_acq_rel)) return;
  internTable().add(TextFingerprint(buffer.view()), text.text_);
}

size_t InternedTextEntries() {
  InternTable& table = internTable();
  std::lock_guard lock(table.mu);
  return table.texts.size();
}

// ---------------------------------------------------------------------------
// The spill file.

namespace internal {

// A piece of the spill file, mapped read-only; texts are laid in it one
// after another, each from a boundary of kSpillAlign bytes, so that a
// text's pages are its own to drop. Unmapped, and its blocks given back to
// the file system, when its last text goes.
struct SpillChunk {
  SpillChunk(int f, off_t off, char* b, size_t n, std::atomic<size_t>* room)
      : fd(f), offset(off), base(b), size(n), memory_room(room) {}
  ~SpillChunk() {
    ::munmap(base, size);
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(size));
    if (memory_room) memory_room->fetch_sub(counted, std::memory_order_relaxed);
  }
  SpillChunk(const SpillChunk&) = delete;
  SpillChunk& operator=(const SpillChunk&) = delete;
  const int fd;
  const off_t offset;
  char* const base;
  const size_t size;
  // For a piece of the file in memory: the count of such bytes in use, which
  // it leaves when it goes (null for a piece of the file on disk).
  std::atomic<size_t>* const memory_room;
  // The bytes it counts there: all of it while texts may still be placed in
  // it, then the pages its texts were written to (the holes between them
  // take no memory). Changed under the spill store's mutex.
  size_t counted = 0;
  size_t written = 0;  // pages its texts were written to
  // The piece holds quoted forms only (see SpilledQuotedForm): it keeps none
  // of its own, so no piece keeps itself alive through them.
  bool holds_quoted = false;
  // The quoted forms made of its texts, by offset and length, with and
  // without "<", ">" and "&" escaped; guarded by the spill store's mutex.
  std::map<std::pair<size_t, size_t>, SharedText> quoted[2];
};

SharedTextBuffer::SharedTextBuffer(std::shared_ptr<SpillChunk> c, const char* at, size_t n)
    : spilled(at), spilled_size(n), chunk(std::move(c)), exposed(true) {}

SharedTextBuffer::~SharedTextBuffer() = default;

}  // namespace internal

namespace {

constexpr size_t kSpillChunkBytes = size_t{2} << 20;
// A read fault in a file mapping maps the cached pages of the whole 64 KiB
// around it (the kernel's fault-around): texts start on such boundaries, in
// the file and in memory, so that reading one never maps another's pages.
constexpr size_t kSpillAlign = size_t{64} << 10;

size_t pageBytes() {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return page;
}

size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// The spill file in memory may hold this many bytes at once: the pages
// written in the pieces that are full, and the whole of the pieces that
// texts still go to (a 22 KB text takes 24 KB of it, not the 64 KiB of
// room it is placed in); further pieces go to the file on disk.
constexpr size_t kSpillMemoryBytes = size_t{64} << 20;

// The process's spill files: pieces go to an unnamed file in memory
// (memfd) while its pieces in use stay within kSpillMemoryBytes, and to an
// unnamed file in the spill directory past that. Both are opened on first
// use and never closed. Never destroyed: texts may be spilled and dropped
// while statics go.
//
// The file in memory comes first because of how the process ends: the
// kernel frees a process's files in its exit, before its parent learns of
// it, and freeing a file on disk whose blocks were written back (an ext4
// disk mounted with online discard, a busy journal) took seconds there
// after the last answer of a long run; a file in memory is freed at once.
struct SpillStore {
  Mutex mu{"shared text spill", LockRank::kSharedTextSpill};
  std::string dir;
  int fd = -1;
  bool unusable = false;  // the file on disk could not be made
  off_t end = 0;          // where its next piece starts
  int memory_fd = -1;
  bool memory_unusable = false;  // no file in memory here
  off_t memory_end = 0;          // where its next piece starts
  // The bytes of the pieces in use in the file in memory; pieces leave it
  // when they go, with or without mu held.
  std::atomic<size_t> memory_room{0};
  std::shared_ptr<internal::SpillChunk> current;
  size_t used = 0;  // bytes of current handed out
  // The piece that quoted forms go to, and the bytes of it handed out.
  std::shared_ptr<internal::SpillChunk> current_quoted;
  size_t used_quoted = 0;
  std::vector<std::weak_ptr<internal::SpillChunk>> chunks;

  // The file in memory, made on first use; -1 when it cannot be. Called
  // with mu held.
  int memoryFile() {
    if (memory_fd >= 0 || memory_unusable) return memory_fd;
    memory_fd = ::memfd_create("tarnwick-spill", MFD_CLOEXEC);
    if (memory_fd < 0) memory_unusable = true;
    return memory_fd;
  }

  // The file on disk, made in dir on first use; -1 when it cannot be. Called with mu held.
  int file() {
    if (fd >= 0 || unusable) return fd;
    if (dir.empty()) return -1;
    fd = OpenUnnamedFile(dir, ".spill-");
    if (fd < 0 && errno == ENOENT) {
      // Each missing directory on the way is made private.
      for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        (void)::mkdir(dir.substr(0, at).c_str(), 0700);
      }
      (void)::mkdir(dir.c_str(), 0700);
      fd = OpenUnnamedFile(dir, ".spill-");
    }
    if (fd < 0) unusable = true;
    return fd;
  }

  // size bytes of file f from offset `from`, mapped read-only at an address
  // on a kSpillAlign boundary; null when they cannot be. Called with mu held.
  static char* mapAligned(int f, off_t from, size_t size) {
    void* room = ::mmap(nullptr, size + kSpillAlign, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(room);
    const uintptr_t at = roundUp(start, kSpillAlign);
    void* base = ::mmap(reinterpret_cast<void*>(at), size, PROT_READ, MAP_SHARED | MAP_FIXED, f, from);
    if (base == MAP_FAILED) {
      ::munmap(room, size + kSpillAlign);
      return nullptr;
    }
    // The reserved room around the mapping goes.
    if (at > start) ::munmap(room, at - start);
    const uintptr_t tail = at + size, room_end = start + size + kSpillAlign;
    if (room_end > tail) ::munmap(reinterpret_cast<void*>(tail), room_end - tail);
    return static_cast<char*>(base);
  }

  // Room for n bytes from a kSpillAlign boundary: the piece and where in it;
  // quoted forms go to pieces of their own. Called with mu held.
  std::pair<std::shared_ptr<internal::SpillChunk>, size_t> place(size_t n, bool quoted_form) {
    std::shared_ptr<internal::SpillChunk>& into = quoted_form ? current_quoted : current;
    size_t& into_used = quoted_form ? used_quoted : used;
    const size_t need = roundUp(n, kSpillAlign);
    if (!into || into->size - into_used < need) {
      const size_t size = std::max(kSpillChunkBytes, need);
      // The piece no more texts go to counts only the pages written.
      if (into && into->memory_room) {
        memory_room.fetch_sub(into->counted - into->written, std::memory_order_relaxed);
        into->counted = into->written;
      }
      std::shared_ptr<internal::SpillChunk> made;
      if (memory_room.load(std::memory_order_relaxed) + size <= kSpillMemoryBytes && memoryFile() >= 0) {
        if (char* base = mapAligned(memory_fd, memory_end, size)) {
          made = std::make_shared<internal::SpillChunk>(memory_fd, memory_end, base, size, &memory_room);
          made->counted = size;
          memory_room.fetch_add(size, std::memory_order_relaxed);
          memory_end += static_cast<off_t>(size);
        }
      }
      if (!made) {
        if (file() < 0) return {nullptr, 0};
        char* base = mapAligned(fd, end, size);
        if (!base) return {nullptr, 0};
        made = std::make_shared<internal::SpillChunk>(fd, end, base, size, nullptr);
        end += static_cast<off_t>(size);
      }
      into = std::move(made);
      into->holds_quoted = quoted_form;
      into_used = 0;
      std::erase_if(chunks, [](const std::weak_ptr<internal::SpillChunk>& c) { return c.expired(); });
      chunks.push_back(into);
    }
    const size_t at = into_used;
    into_used += need;
    into->written += roundUp(n, pageBytes());
    return {into, at};
  }

  // The live piece that the n bytes at `at` lie in; null when none. Called
  // with mu held.
  std::shared_ptr<internal::SpillChunk> chunkOf(const char* at, size_t n) const {
    const auto from = reinterpret_cast<uintptr_t>(at);
    for (const std::weak_ptr<internal::SpillChunk>& c : chunks) {
      std::shared_ptr<internal::SpillChunk> held = c.lock();
      if (!held) continue;
      const auto base = reinterpret_cast<uintptr_t>(held->base);
      if (from >= base && from + n <= base + held->size) return held;
    }
    return nullptr;
  }
};

SpillStore& spillStore() {
  static SpillStore* const store = new SpillStore();
  return *store;
}

bool writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

void SetTextSpillDirectory(std::string dir) {
  SpillStore& store = spillStore();
  std::lock_guard lock(store.mu);
  if (store.fd < 0) store.dir = std::move(dir);
}

namespace {
// Set while SpilledQuotedForm spills a quoted form on this thread: it goes
// to a piece of quoted forms (see SpillChunk::holds_quoted).
thread_local bool spilling_quoted_form = false;
}  // namespace

SharedText SpillText(std::string_view text) {
  if (text.size() < kSpilledTextMin) return SharedText(text);
  SpillStore& store = spillStore();
  std::lock_guard lock(store.mu);
  // No spill directory: the process keeps its texts on the heap.
  if (store.dir.empty()) return SharedText(text);
  auto [chunk, at] = store.place(text.size() + 1, spilling_quoted_form);
  if (!chunk) return SharedText(text);
  // The text and its NUL go in through the file, not the mapping, so its
  // pages are not made resident here.
  const off_t offset = chunk->offset + static_cast<off_t>(at);
  if (!writeAll(chunk->fd, text.data(), text.size(), offset) ||
      !writeAll(chunk->fd, "", 1, offset + static_cast<off_t>(text.size()))) {
    return SharedText(text);
  }
  const char* spilled = chunk->base + at;
  SharedText out;
  out.text_ = std::make_shared<internal::SharedTextBuffer>(std::move(chunk), spilled, text.size());
  return out;
}

SharedText SpilledQuotedForm(std::string_view bytes, bool escape_html) {
  if (bytes.size() < kSpilledTextMin) return SharedText();
  SpillStore& store = spillStore();
  std::shared_ptr<internal::SpillChunk> chunk;
  std::pair<size_t, size_t> key;
  {
    std::lock_guard lock(store.mu);
    chunk = store.chunkOf(bytes.data(), bytes.size());
    if (!chunk || chunk->holds_quoted) return SharedText();
    key = {static_cast<size_t>(bytes.data() - chunk->base), bytes.size()};
    const auto& memo = chunk->quoted[escape_html ? 1 : 0];
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  // Quoted outside the lock: another thread may quote the same bytes
  // meanwhile, and the first to come back keeps its form.
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8 + 2);
  json::AppendQuoted(text, bytes, escape_html);
  DropSpilledPagesOf(bytes);
  spilling_quoted_form = true;
  SharedText quoted = SpillText(text);
  spilling_quoted_form = false;
  if (!quoted.spilled()) return SharedText();
  std::lock_guard lock(store.mu);
  auto& memo = chunk->quoted[escape_html ? 1 : 0];
  // Another thread's form of the same bytes, kept first, wins.
  return memo.try_emplace(key, std::move(quoted)).first->second;
}

SharedText MadeSpilledQuotedForm(std::string_view bytes, bool escape_html) {
  if (bytes.size() < kSpilledTextMin) return SharedText();
  SpillStore& store = spillStore();
  std::lock_guard lock(store.mu);
  std::shared_ptr<internal::SpillChunk> chunk = store.chunkOf(bytes.data(), bytes.size());
  if (!chunk || chunk->holds_quoted) return SharedText();
  const std::pair<size_t, size_t> key{static_cast<size_t>(bytes.data() - chunk->base), bytes.size()};
  const auto& memo = chunk->quoted[escape_html ? 1 : 0];
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  return SharedText();
}

const std::string& SharedText::spilledCopy() const {
  internal::SharedTextBuffer& buffer = *text_;
  if (!buffer.copied.load(std::memory_order_acquire)) {
    SpillStore& store = spillStore();
    std::lock_guard lock(store.mu);
    if (!buffer.copied.load(std::memory_order_relaxed)) {
      buffer.text.assign(buffer.spilled, buffer.spilled_size);
      buffer.copied.store(true, std::memory_order_release);
    }
  }
  return buffer.text;
}

void SharedText::DropPages() const {
  if (!text_ || !text_->spilled) return;
  (void)::madvise(const_cast<char*>(text_->spilled), roundUp(text_->spilled_size + 1, pageBytes()), MADV_DONTNEED);
}

void DropSpilledTextPages() {
  SpillStore& store = spillStore();
  std::vector<std::shared_ptr<internal::SpillChunk>> live;
  {
    std::lock_guard lock(store.mu);
    for (const std::weak_ptr<internal::SpillChunk>& c : store.chunks) {
      if (std::shared_ptr<internal::SpillChunk> held = c.lock()) live.push_back(std::move(held));
    }
  }
  for (const std::shared_ptr<internal::SpillChunk>& c : live) (void)::madvise(c->base, c->size, MADV_DONTNEED);
}

void DropSpilledPagesOf(std::string_view bytes) {
  if (bytes.size() < kSpilledTextMin) return;
  SpillStore& store = spillStore();
  const auto at = reinterpret_cast<uintptr_t>(bytes.data());
  std::shared_ptr<internal::SpillChunk> chunk;
  {
    std::lock_guard lock(store.mu);
    chunk = store.chunkOf(bytes.data(), bytes.size());
  }
  if (!chunk) return;
  // Whole pages of the chunk only; a neighbour's page dropped too is read
  // back from the file when next wanted.
  const size_t page = pageBytes();
  const uintptr_t first = at / page * page;
  const uintptr_t last =
      std::min(roundUp(at + bytes.size(), page), reinterpret_cast<uintptr_t>(chunk->base) + chunk->size);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool ReadSpilledBytes(std::string_view bytes, char* buf) {
  if (bytes.empty()) return false;
  SpillStore& store = spillStore();
  std::shared_ptr<internal::SpillChunk> chunk;
  {
    std::lock_guard lock(store.mu);
    chunk = store.chunkOf(bytes.data(), bytes.size());
  }
  if (!chunk) return false;
  off_t at = chunk->offset + static_cast<off_t>(bytes.data() - chunk->base);
  size_t n = bytes.size();
  while (n > 0) {
    const ssize_t got = ::pread(chunk->fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

void WriteJson(json::Writer& w, const SharedText& text) {
  InternBuffer(text);
  w.String(text.view());
  text.DropPages();
}

Error ReadJson(const json::Value& v, SharedText& text) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "string");
  text = InternText(v.AsString());
  return Error();
}

}  // namespace tw
