// Zones over the system's tzdata through date-tz. The only file that sees
// date-tz: its headers are heavy and its definitions differ from the rest of
// the package (see CMakeLists.txt). date-tz reports failures by throwing;
// every call into it is guarded here and turned into an error or a fallback.

#include <date/tz.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace tw {

struct ZoneData {
  // kUTC: a name of the zone of offset 0 abbreviated "UTC" (see utcAlias).
  enum class Kind { kUnnamedFixed, kFixed, kNamed, kUTC };
  Kind kind = Kind::kUnnamedFixed;
  std::string name;
  int32_t offset = 0;                   // of a fixed zone
  const date::time_zone* tz = nullptr;  // of a named zone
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

Result<const ZoneData*> loadNamed(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.named.find(name); it != r.named.end()) return it->second.get();
  const date::time_zone* tz = nullptr;
  try {
    date::get_tzdb();
  } catch (const std::exception& e) {
    return Errorf("load time zone %q: read the time zone database: %s", name, e.what());
  } catch (...) {
    return Errorf("load time zone %q: read the time zone database", name);
  }
  try {
    tz = date::locate_zone(name);
  } catch (...) {
    return Errorf("unknown time zone %q", name);
  }
  // The zone's file is read on first use; do it now so that a damaged file
  // is this call's error and later look-ups find the data in memory.
  try {
    (void)tz->get_info(date::sys_seconds());
  } catch (const std::exception& e) {
    return Errorf("load time zone %q: %s", name, e.what());
  } catch (...) {
    return Errorf("load time zone %q", name);
  }
  auto data = std::make_unique<ZoneData>();
  data->kind = ZoneData::Kind::kNamed;
  data->name = std::string(name);
  data->tz = tz;
  const ZoneData* out = data.get();
  r.named.emplace(std::string(name), std::move(data));
  return out;
}

// The names of the zone of offset 0 abbreviated "UTC" that a host's local
// zone goes by, answered without the time zone database: reading it stats
// every file of the system's zoneinfo, hundreds of look-ups that a run on a
// UTC host would make only to learn that the offset is 0.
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
    try {
      name = std::string(date::current_zone()->name());
    } catch (...) {
      return nullptr;
    }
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
  try {
    return static_cast<int32_t>(
        data_->tz->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds))).offset.count());
  } catch (...) {
    // The data was read when the zone was loaded; nothing left to fail.
    return 0;
  }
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
  try {
    return data_->tz->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds))).abbrev;
  } catch (...) {
    return offsetName(offset);
  }
}

int64_t Zone::LocalToUnix(int64_t local_seconds, bool first_instant) const {
  if (data_ == nullptr || data_->kind != ZoneData::Kind::kNamed) return local_seconds - OffsetAt(0);
  try {
    const date::local_info info = data_->tz->get_info(date::local_seconds(std::chrono::seconds(local_seconds)));
    if (info.result == date::local_info::nonexistent && first_instant) {
      return info.second.begin.time_since_epoch().count();
    }
    // Unique, or the earlier of two (first is the period that ends first),
    // or skipped: read with the offset before the gap, which moves the time
    // forward by the gap's length.
    return local_seconds - info.first.offset.count();
  } catch (...) {
    return local_seconds;
  }
}

}  // namespace tw
