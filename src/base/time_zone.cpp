// Zones over the system's zoneinfo: each named zone's TZif file is read
// once, on its first use, and kept for the life of the process.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/tzif.h"

namespace tw {

struct ZoneData {
  // kUTC: a name of the zone of offset 0 abbreviated "UTC" (see utcAlias).
  enum class Kind { kUnnamedFixed, kFixed, kNamed, kUTC };
  Kind kind = Kind::kUnnamedFixed;
  std::string name;
  int32_t offset = 0;  // of a fixed zone
  tzif::Data tz;       // of a named zone
};

namespace {

// Stands for every unnamed fixed zone; the offset travels in Zone and Time.
const ZoneData kUnnamedFixedZone;
// The local zone has not been read yet (nullptr is UTC).
const ZoneData kLocalUnread;
std::atomic<const ZoneData*> g_local{&kLocalUnread};

// Zones handed out live as long as the process: Times refer to them.
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<ZoneData>> fixed;
  std::map<std::string, std::unique_ptr<ZoneData>, std::less<>> named;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string offsetName(int32_t offset) {
  int32_t minutes = offset / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, minutes / 60 % 100, minutes % 60);
  return buf;
}

constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// A zone's name is a path below the zoneinfo directory: words of letters,
// digits and "+-_." joined by single slashes, none of them "." or "..".
bool validZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (std::string_view part : Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
  }
  return true;
}

Result<const ZoneData*> loadNamed(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.named.find(name); it != r.named.end()) return it->second.get();
  if (!validZoneName(name)) return Errorf("unknown time zone %q", name);
  // The largest zone file of the database is a few kilobytes.
  Result<std::string> bytes = ReadWholeFile(std::string(kZoneInfoDir) + "/" + std::string(name), 0, 1 << 20);
  if (!bytes.ok()) {
    const int e = ErrnoOf(bytes.error());
    // No such file, or a directory of zones, or a name through a file.
    if (e == ENOENT || e == ENOTDIR || e == EISDIR || e == ELOOP) return Errorf("unknown time zone %q", name);
    return Errorf("load time zone %q: %s", name, bytes.error().Message());
  }
  Result<tzif::Data> data = tzif::Data::Parse(*bytes);
  if (!data.ok()) {
    // The database's own tables (zone.tab, tzdata.zi) are no zones.
    if (data.error().Message() == "not a TZif file") return Errorf("unknown time zone %q", name);
    return Errorf("load time zone %q: %s", name, data.error().Message());
  }
  auto zone = std::make_unique<ZoneData>();
  zone->kind = ZoneData::Kind::kNamed;
  zone->name = std::string(name);
  zone->tz = std::move(*data);
  const ZoneData* out = zone.get();
  r.named.emplace(std::string(name), std::move(zone));
  return out;
}

// The zone named in /etc/timezone, or "".
std::string etcTimezoneName() {
  Result<std::string> text = ReadWholeFile("/etc/timezone", 0, 4096);
  return text.ok() ? std::string(TrimSpace(*text)) : std::string();
}

// The names of the zone of offset 0 abbreviated "UTC" that a host's local
// zone goes by, answered without reading a zone file: a run on a UTC host
// would read one only to learn that the offset is 0.
const ZoneData* utcAlias(std::string_view name) {
  if (name == "UTC") return nullptr;
  if (name != "Etc/UTC") return &kUnnamedFixedZone;
  static const ZoneData* etc = [] {
    auto* d = new ZoneData;
    d->kind = ZoneData::Kind::kUTC;
    d->name = "Etc/UTC";
    return d;
  }();
  return etc;
}

// The zone /etc/localtime names through its link into a zoneinfo tree, or
// "" when it is not such a link.
std::string localtimeLinkName() {
  char buf[4096];
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string_view target(buf, static_cast<size_t>(n));
  const size_t at = target.rfind("/zoneinfo/");
  if (at == std::string_view::npos) return "";
  return std::string(target.substr(at + 10));
}

const ZoneData* readLocal() {
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view v = tz;
    if (v.starts_with(':')) v.remove_prefix(1);
    if (const size_t at = v.find("/zoneinfo/"); v.starts_with('/') && at != std::string_view::npos) {
      v.remove_prefix(at + 10);
    }
    if (v.empty()) return nullptr;
    name = std::string(v);
  } else if (const ZoneData* utc = utcAlias(name = localtimeLinkName()); utc != &kUnnamedFixedZone) {
    return utc;
  } else {
    // /etc/localtime is no link into a zoneinfo tree: the name the system
    // keeps beside it.
    name = etcTimezoneName();
    if (name.empty()) return nullptr;
  }
  if (const ZoneData* utc = utcAlias(name); utc != &kUnnamedFixedZone) return utc;
  Result<const ZoneData*> data = loadNamed(name);
  return data.ok() ? *data : nullptr;
}

}  // namespace

Zone Zone::Fixed(std::string_view name, int offset_seconds) {
  if (name.empty()) return Zone(&kUnnamedFixedZone, offset_seconds);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto key = std::make_pair(std::string(name), int32_t{offset_seconds});
  auto it = r.fixed.find(key);
  if (it == r.fixed.end()) {
    auto data = std::make_unique<ZoneData>();
    data->kind = ZoneData::Kind::kFixed;
    data->name = key.first;
    data->offset = offset_seconds;
    it = r.fixed.emplace(std::move(key), std::move(data)).first;
  }
  return Zone(it->second.get(), 0);
}

Result<Zone> Zone::Named(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  TW_ASSIGN_OR_RETURN(const ZoneData* data, loadNamed(name));
  return Zone(data, 0);
}

Zone Zone::Local() {
  const ZoneData* data = g_local.load(std::memory_order_acquire);
  if (data == &kLocalUnread) {
    data = readLocal();
    g_local.store(data, std::memory_order_release);
  }
  return Zone(data, 0);
}

void Zone::ResetLocal() {
  g_local.store(&kLocalUnread, std::memory_order_release);
}

std::string Zone::Name() const {
  if (data_ == nullptr) return "UTC";
  return data_->name;
}

int32_t Zone::OffsetAt(int64_t unix_seconds) const {
  if (data_ == nullptr) return 0;
  switch (data_->kind) {
    case ZoneData::Kind::kUnnamedFixed:
      return offset_;
    case ZoneData::Kind::kFixed:
      return data_->offset;
    case ZoneData::Kind::kUTC:
      return 0;
    case ZoneData::Kind::kNamed:
      break;
  }
  return data_->tz.PeriodAt(unix_seconds).offset;
}

std::string Zone::AbbreviationAt(int64_t unix_seconds, int32_t offset) const {
  if (data_ == nullptr) return "UTC";
  switch (data_->kind) {
    case ZoneData::Kind::kUnnamedFixed:
      return offsetName(offset);
    case ZoneData::Kind::kFixed:
      return data_->name;
    case ZoneData::Kind::kUTC:
      return "UTC";
    case ZoneData::Kind::kNamed:
      break;
  }
  return data_->tz.PeriodAt(unix_seconds).abbrev;
}

int64_t Zone::LocalToUnix(int64_t local_seconds, bool first_instant) const {
  if (data_ == nullptr || data_->kind != ZoneData::Kind::kNamed) return local_seconds - OffsetAt(0);
  // The periods that can hold an instant of this clock time: no offset
  // reaches 26 hours.
  constexpr int64_t kReach = 26 * 3600;
  std::vector<tzif::Period> near;
  tzif::Period p = data_->tz.PeriodAt(local_seconds - kReach);
  for (int i = 0; i < 16; ++i) {
    near.push_back(p);
    if (p.end == INT64_MAX || p.end > local_seconds + kReach) break;
    p = data_->tz.PeriodAt(p.end);
  }
  // Unique, or the earlier of two (the period that ends first).
  for (const tzif::Period& q : near) {
    const int64_t at = local_seconds - q.offset;
    if (q.begin <= at && at < q.end) return at;
  }
  // Skipped by a gap between two periods: read with the offset before the
  // gap, which moves the time forward by the gap's length, or the first
  // instant after it.
  for (size_t i = 0; i + 1 < near.size(); ++i) {
    if (local_seconds - near[i].offset >= near[i].end && local_seconds - near[i + 1].offset < near[i + 1].begin) {
      return first_instant ? near[i + 1].begin : local_seconds - near[i].offset;
    }
  }
  return local_seconds - OffsetAt(local_seconds);
}

}  // namespace tw
