/*
 * Turns a sequence of Begin, Write and Close calls into ZIP records pushed to a caller's sink.
 * Begin writes a local header and starts a raw Deflate stream, Write runs bytes through the CRC
 * and the compressor, and finishEntry drains the stream and writes the data descriptor. Output
 * goes through emit, which advances offset_, the source of the positions stored in the central
 * directory. The first sink, size or zlib failure stays in err_ and is returned by later calls.
 */
#include "ziputil/ziputil.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace tw::ziputil {

namespace {

constexpr uint16_t kVersion = 20;        // 2.0: Deflate
constexpr uint16_t kFlagDescriptor = 8;  // sizes and CRC after the data
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// ZIP integers are little-endian whatever the host: 0x0800 is written as 00 08.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool validName(std::string_view name) {
  // The name's length goes into a 16-bit header field, hence the 0xffff limit.
  if (name.empty() || name.front() == '/' || name.size() > 0xffff) return false;
  size_t start = 0;
  // Elements are compared whole, so "a..b" passes and "a/../b" does not. The <= lets a trailing
  // slash yield one last empty part: for "empty/" start reaches 6, the size, and substr is still
  // valid there.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == ".." || part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

struct Writer::Deflater {
  z_stream s{};
  // True only between a successful deflateInit2 and its deflateEnd, so an entry abandoned after an
  // error is freed here exactly once.
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&s);
  }
};

Writer::Writer(Sink sink, int64_t mtime_unix) : sink_(std::move(sink)), z_(std::make_unique<Deflater>()) {
  std::time_t t = static_cast<std::time_t>(mtime_unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The year field counts from 1980 and can't hold less. Unix time 0 has tm_year 70, so it becomes
  // 1 January 1980, dos_date_ 33.
  if (tm.tm_year < 80) {  // DOS dates start in 1980
    tm = std::tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  }
  // Seconds are stored halved to fit five bits: 13:45:31 packs to 26624 + 1440 + 15 = 28079 and
  // reads back as 13:45:30.
  dos_time_ = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos_date_ = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

Writer::~Writer() = default;

Error Writer::emit(std::string_view bytes) {
  if (err_) return err_;
  // Checked before the sink is called, so offset_ and each entry's compressed size always fit the
  // 32-bit fields they are later cast to.
  if (offset_ + bytes.size() > kMax32) {
    err_ = Error::New("zip: archive larger than 4 GiB");
    return err_;
  }
  if (Error e = sink_(bytes)) {
    err_ = e;
    return err_;
  }
  offset_ += bytes.size();
  return Error();
}

Error Writer::Begin(std::string_view name, EntryOptions options) {
  if (err_) return err_;
  if (closed_) return Error::New("zip: writer is closed");
  // A refused name does not set err_: the writer stays usable and the current entry stays open.
  if (!validName(name)) return Error::New("zip: invalid entry name " + Quote(name));
  // Must come before offset_ is read below, because the previous entry's last compressed bytes and
  // descriptor still move it.
  if (open_) TW_TRY(finishEntry());
  if (entries_.size() >= 0xffff) return Error::New("zip: too many entries");
  Entry e;
  e.name = std::string(name);
  e.offset = offset_;
  e.options = options;
  e.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kFlagDescriptor | kFlagUTF8);
  put16(h, kMethodDeflate);
  put16(h, options.stamp_time ? dos_time_ : 0);
  put16(h, options.stamp_time ? dos_date_ : 0);
  put32(h, 0);  // CRC, sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(e.name.size()));
  put16(h, 0);
  h += e.name;
  entries_.push_back(std::move(e));
  TW_TRY(emit(h));
  z_->s = z_stream{};
  // Negative window bits select raw Deflate without the zlib header and trailer, which is the form
  // ZIP stores.
  if (deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("zip: deflate init failed");
    return err_;
  }
  z_->live = true;
  open_ = true;
  return Error();
}

Error Writer::deflateSome(std::string_view data, bool finish) {
  Entry& e = entries_.back();
  char out[16384];
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    z_->s.next_out = reinterpret_cast<Bytef*>(out);
    z_->s.avail_out = sizeof out;
    rc = deflate(&z_->s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      err_ = Error::New("zip: deflate failed");
      return err_;
    }
    const size_t n = sizeof out - z_->s.avail_out;
    e.compressed += n;
    TW_TRY(emit(std::string_view(out, n)));
  } while (z_->s.avail_out == 0 || (finish && rc != Z_STREAM_END));
  return Error();
}

Error Writer::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return Error::New("zip: no entry started");
  Entry& e = entries_.back();
  while (!data.empty()) {
    // Pieces of at most 1 MiB keep the length within zlib's uInt and let the size limit be checked
    // before each piece is compressed. A 2.5 MiB write takes three rounds.
    const size_t n = std::min<size_t>(data.size(), 1 << 20);
    const std::string_view part = data.substr(0, n);
    if (e.size + n > kMax32) {
      err_ = Error::New("zip: entry larger than 4 GiB");
      return err_;
    }
    e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(n)));
    e.size += n;
    TW_TRY(deflateSome(part, false));
    data.remove_prefix(n);
  }
  return Error();
}

Error Writer::finishEntry() {
  TW_TRY(deflateSome({}, true));
  deflateEnd(&z_->s);
  // Cleared so that the destructor does not end the stream again; the next Begin initialises it
  // afresh.
  z_->live = false;
  open_ = false;
  const Entry& e = entries_.back();
  std::string d;
  put32(d, 0x08074b50);
  put32(d, e.crc);
  put32(d, static_cast<uint32_t>(e.compressed));
  put32(d, static_cast<uint32_t>(e.size));
  return emit(d);
}

Error Writer::Close() {
  if (closed_) return err_;
  if (err_) return err_;
  if (open_) TW_TRY(finishEntry());
  // Set before the directory is written, so a repeated Close writes nothing and returns err_,
  // which holds any failure from the first one.
  closed_ = true;
  const uint64_t dir_start = offset_;
  std::string c;
  for (const Entry& e : entries_) {
    put32(c, 0x02014b50);
    // Made by Unix when the entry carries a Unix mode.
    put16(c, static_cast<uint16_t>(((e.options.unix_mode ? 3 : 0) << 8) | kVersion));
    put16(c, kVersion);
    put16(c, kFlagDescriptor | kFlagUTF8);
    put16(c, kMethodDeflate);
    put16(c, e.options.stamp_time ? dos_time_ : 0);
    put16(c, e.options.stamp_time ? dos_date_ : 0);
    put32(c, e.crc);
    put32(c, static_cast<uint32_t>(e.compressed));
    put32(c, static_cast<uint32_t>(e.size));
    put16(c, static_cast<uint16_t>(e.name.size()));
    put16(c, 0);                                                                // extra
    put16(c, 0);                                                                // comment
    put16(c, 0);                                                                // disk
    put16(c, 0);                                                                // internal attributes
    // The Unix mode sits in the upper 16 bits: octal 0100600 is 0x8180, giving 0x81800000.
    put32(c, e.options.unix_mode ? static_cast<uint32_t>(0100600u) << 16 : 0);  // a regular file, 0600
    put32(c, static_cast<uint32_t>(e.offset));
    c += e.name;
  }
  TW_TRY(emit(c));
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint16_t>(entries_.size()));
  put16(end, static_cast<uint16_t>(entries_.size()));
  put32(end, static_cast<uint32_t>(c.size()));
  // Taken after the last entry was finished and before the directory was emitted, so it points at
  // the first directory record.
  put32(end, static_cast<uint32_t>(dir_start));
  put16(end, 0);
  return emit(end);
}

}  // namespace tw::ziputil
