/*
 * Identifies files and remembers in which state they were last seen. A status record becomes a
 * Target, whose key comes from device and inode numbers or else from the path, and a hashed
 * version text. Store files each observation under both key and path, so a later lookup can
 * succeed through either. LockMany hashes the same two names to mutexes, so changes to one file
 * exclude each other whichever name a caller reaches it by. Callers hold its unlock function for
 * as long as their check and change must stay together.
 */
#include "fileops/fileops.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::fileops {

namespace {

// Unrelated files may share a stripe, which only makes them wait for each other. A thread that
// already holds stripes must not call LockMany again, as a shared stripe would block it on itself.
constexpr size_t kMutationStripes = 257;

const ContextKey<std::shared_ptr<Store>> kStoreKey{"fileops.Store"};

// The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give the
// same map key.
std::string MapKey(std::string_view route, std::string_view rest) {
  std::string k(route);
  k += '\0';
  k += rest;
  return k;
}

// An empty result stands for failure; CanonicalPath takes it as the sign to try the parent.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// The cast comes before the multiplication so that the product is computed in 64 bits; 2 s and 5
// ns give 2000000005.
int64_t Nanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The nanoseconds are not padded, so the colon is what tells 1:23 from 12:3.
std::string Timespec(const timespec& ts) {
  return std::to_string(ts.tv_sec) + ":" + std::to_string(ts.tv_nsec);
}

// The status record's fields that take part in versions, in declaration
// order: device, inode, link count, mode, owner, group, special device,
// modification and status-change times.
std::vector<std::string> NativeMetadata(const struct stat& st) {
  return {
      "dev=" + std::to_string(st.st_dev),   "ino=" + std::to_string(st.st_ino), "nlink=" + std::to_string(st.st_nlink),
      "mode=" + std::to_string(st.st_mode), "uid=" + std::to_string(st.st_uid), "gid=" + std::to_string(st.st_gid),
      "rdev=" + std::to_string(st.st_rdev), "mtim=" + Timespec(st.st_mtim),     "ctim=" + Timespec(st.st_ctim),
  };
}

std::string NativeIdentity(const struct stat& st) {
  std::vector<std::string> parts;
  for (std::string& entry : NativeMetadata(st)) {
    std::string name = entry.substr(0, entry.find('='));
    // The match is by substring, so "dev" also picks up "rdev". A regular file thus gets an
    // identity such as "dev=1,ino=2,rdev=0", free of size, mode and times, which change while the
    // file stays the same.
    if (Contains(name, "dev") || Contains(name, "ino") || Contains(name, "fileindex") || Contains(name, "volume")) {
      parts.push_back(std::move(entry));
    }
  }
  std::sort(parts.begin(), parts.end());
  return Join(parts, ",");
}

std::array<std::mutex, kMutationStripes>& Stripes() {
  // Allocated once and never freed, so the mutexes outlive static destruction and an unlock late
  // in process exit still finds them.
  static auto* stripes = new std::array<std::mutex, kMutationStripes>();
  return *stripes;
}

size_t StripeOf(std::string_view route, std::string_view text) {
  std::string digest = Sha256(MapKey(route, text));
  // The casts stop bytes above 127 from turning negative. Digest bytes 1 and 2 give 258, and 258 %
  // 257 is stripe 1.
  unsigned v = (static_cast<unsigned char>(digest[0]) << 8) | static_cast<unsigned char>(digest[1]);
  return v % kMutationStripes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Store

Observation Store::Get(const Target& t) const {
  std::lock_guard lock(mu_);
  // The key wins when both maps hold an entry. The path is consulted only for an unknown key, as
  // after a file was replaced by one with another inode.
  if (auto it = items_.find(MapKey(t.route, t.key)); it != items_.end()) return it->second;
  if (auto it = paths_.find(MapKey(t.route, t.path)); it != paths_.end()) return it->second;
  return {};
}

void Store::ObservePresent(const Target& t, std::string_view version) {
  // DiskSnapshot gives an empty version without status information; ignoring it leaves any earlier
  // observation in place.
  if (t.key.empty() || version.empty()) return;
  std::lock_guard lock(mu_);
  // Both maps change under one lock, so no reader sees the key updated and the path not.
  Observation o{ObservationKind::kPresent, std::string(version)};
  items_[MapKey(t.route, t.key)] = o;
  paths_[MapKey(t.route, t.path)] = o;
}

void Store::ObserveAbsent(const Target& t) {
  if (t.key.empty()) return;
  std::lock_guard lock(mu_);
  Observation o{ObservationKind::kAbsent, ""};
  items_[MapKey(t.route, t.key)] = o;
  paths_[MapKey(t.route, t.path)] = o;
}

// Erases just the two entries this target names. An observation stored under an inode that
// formerly had this path stays.
void Store::Forget(const Target& t) {
  std::lock_guard lock(mu_);
  items_.erase(MapKey(t.route, t.key));
  paths_.erase(MapKey(t.route, t.path));
}

std::shared_ptr<Store> Store::Clone() const {
  // The maps are copied one by one because a mutex cannot be copied. The new store needs no
  // locking here, since no other thread can reach it yet.
  auto copy = std::make_shared<Store>();
  std::lock_guard lock(mu_);
  copy->items_ = items_;
  copy->paths_ = paths_;
  return copy;
}

Observation Get(const Store* s, const Target& t) {
  return s ? s->Get(t) : Observation{};
}
void ObservePresent(Store* s, const Target& t, std::string_view version) {
  if (s) s->ObservePresent(t, version);
}
void ObserveAbsent(Store* s, const Target& t) {
  if (s) s->ObserveAbsent(t);
}
void Forget(Store* s, const Target& t) {
  if (s) s->Forget(t);
}
std::shared_ptr<Store> Clone(const Store* s) {
  return s ? s->Clone() : std::make_shared<Store>();
}

Context WithStore(const Context& ctx, std::shared_ptr<Store> store) {
  // A null store leaves the context as it was, including any store it already carries.
  if (!store) return ctx;
  return tw::WithValue(ctx, kStoreKey, std::move(store));
}

std::shared_ptr<Store> StoreFromContext(const Context& ctx) {
  const std::shared_ptr<Store>* s = ctx.Value(kStoreKey);
  return s ? *s : nullptr;
}

// ---------------------------------------------------------------------------
// Targets and versions

std::string CanonicalPath(std::string_view path) {
  std::string cleaned = CleanPath(path);
  if (!IsAbs(cleaned)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) cleaned = JoinPath(cwd, cleaned);
  }
  // Strips elements from the end until realpath succeeds, then puts them back in reverse. With /l
  // linking to /r and no "new" in it, /l/new/f.txt sets aside "f.txt" and "new", resolves /l and
  // yields /r/new/f.txt. A dangling link fails to resolve too, so it keeps its own name.
  std::string prefix = cleaned;
  std::vector<std::string> rest;  // elements set aside, innermost first
  for (;;) {
    std::string resolved = RealPath(prefix);
    if (!resolved.empty()) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved = JoinPath(resolved, *it);
      return CleanPath(resolved);
    }
    std::string parent = Dir(prefix);
    // The top is reached and nothing resolved, so the unresolved path is the answer; without this
    // the loop would not end.
    if (parent == prefix) return cleaned;
    rest.push_back(Base(prefix));
    prefix = parent;
  }
}

Target DiskTarget(std::string_view path, const struct stat* info) {
  Target t;
  t.route = "disk";
  t.path = CanonicalPath(path);
  std::string native = info ? NativeIdentity(*info) : "";
  // The same file gets a different key with and without status information. The path entry in
  // Store and the path stripe in MutationStripes bridge the two.
  t.key = native.empty() ? "path:" + t.path : "native:" + native;
  return t;
}

// Hashes status fields alone and does not read the file's bytes; a write shows through size and
// times. As link count and status-change time take part, a chmod or a new hard link also gives a
// new version.
std::pair<Target, std::string> DiskSnapshot(std::string_view path, const struct stat* info) {
  Target t = DiskTarget(path, info);
  if (info == nullptr) return {t, ""};
  char mode[32];
  // Octal here, while NativeMetadata adds the same mode in decimal: a 0644 regular file
  // contributes "mode=0100644" and "mode=33188". The buffer suffices, as 32 bits need at most 11
  // octal digits.
  std::snprintf(mode, sizeof mode, "mode=0%o", static_cast<unsigned>(info->st_mode));
  std::vector<std::string> parts = {"size=" + std::to_string(info->st_size), mode,
                                    "mtime=" + std::to_string(Nanos(info->st_mtim))};
  for (std::string& m : NativeMetadata(*info)) parts.push_back(std::move(m));
  std::sort(parts.begin(), parts.end());
  // The explicit length is needed: a view built from the bare literal would end at the NUL and
  // join with nothing.
  return {t, "disk-v1:" + Sha256Hex(Join(parts, std::string_view("\0", 1)))};
}

// The descriptor is not consulted, so the caller must make sure that info describes the file it
// has open.
std::pair<Target, std::string> DiskHandleSnapshot(std::string_view path, int /*fd*/, const struct stat* info) {
  return DiskSnapshot(path, info);
}

Target OverlayTargetWithIdentity(std::string_view path, std::string_view identity) {
  Target t;
  t.path = CanonicalPath(path);
  t.key = "path:" + t.path;
  std::string_view id = TrimSpace(identity);
  // Each identity gets its own route, and the route is part of every map key and stripe hash, so
  // observations of one overlay generation are not found through another. Hashing keeps the route
  // at a fixed length whatever the identity holds.
  t.route = id.empty() ? "overlay" : "overlay:" + Sha256Hex(id);
  return t;
}

// Depends on the text only, so an overlay edited and then changed back has its earlier version
// again, unlike a disk file with its times.
std::string OverlayVersion(std::string_view text) {
  return "overlay-v1:" + Sha256Hex(text);
}

std::vector<size_t> MutationStripes(const std::vector<Target>& targets) {
  std::vector<size_t> stripes;
  for (const Target& t : targets) {
    stripes.push_back(StripeOf(t.route, t.key));
    // Taken even for a native key, so that a caller without status information, whose key is this
    // very text, meets the same stripe.
    stripes.push_back(StripeOf(t.route, "path:" + t.path));
  }
  std::sort(stripes.begin(), stripes.end());
  // Duplicates must go because a std::mutex may not be locked twice by one thread. They are usual:
  // a "path:" key gives the same stripe on both lines above.
  stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  return stripes;
}

std::function<void()> LockMany(const std::vector<Target>& targets) {
  std::vector<size_t> stripes = MutationStripes(targets);
  // Ascending order prevents deadlock: callers needing stripes 3 and 9 both take 3 first, whatever
  // the order of their targets.
  for (size_t s : stripes) Stripes()[s].lock();
  // Holds its own copy of the stripe list, so it may outlive this call. It must run on the thread
  // that locked, as std::mutex requires; dropping it uncalled leaves the stripes locked.
  return [stripes] {
    for (auto it = stripes.rbegin(); it != stripes.rend(); ++it) Stripes()[*it].unlock();
  };
}

}  // namespace tw::fileops
