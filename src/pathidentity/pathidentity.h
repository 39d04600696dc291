#pragma once

// Path identity: which physical place a path names once symbolic links are
// resolved, and whether two paths name the same place, also for paths that
// do not exist yet. Every path has three forms:
//   access path    absolute and lexically clean, as the user wrote it;
//   physical path  symbolic links resolved through the closest existing
//                  ancestor, missing trailing elements kept;
//   key            the physical path folded the way its volume compares
//                  names (decomposed on APFS/HFS, lower-cased on
//                  case-insensitive volumes).
// Resolve and Same keep no state and are thread-safe.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::pathidentity {

struct Identity {
  std::string access_path;
  std::string physical_path;
  std::string key;
};

// Kinds of failure.
inline constexpr std::string_view kKindInvalid = "invalid";          // bad input
inline constexpr std::string_view kKindPermission = "permission";    // access denied
inline constexpr std::string_view kKindLinkLoop = "link_loop";       // too many levels of links
inline constexpr std::string_view kKindUnavailable = "unavailable";  // nothing exists, or a place vanished
inline constexpr std::string_view kKindUnknown = "unknown";

// Stages at which a failure happened.
inline constexpr std::string_view kStageInput = "input";
inline constexpr std::string_view kStagePhysical = "physical";
inline constexpr std::string_view kStageCompare = "compare";
inline constexpr std::string_view kStageVerify = "verify";

// The payload of every failure of this package (As<IdentityError>(err)). The
// error's text is "resolve path identity (<stage>, <kind>): <cause>" and the
// cause is wrapped, so Is(err, kErrNotExist) and the like see through it.
struct IdentityError {
  std::string kind;
  std::string stage;
  std::string path;
  Error err;
};

// How a volume compares names. The system implementation asks the file
// system; tests pass their own to exercise other platforms' volumes.
class Volume {
 public:
  virtual ~Volume() = default;
  // The file-system type name of the volume holding dir ("apfs", "ext4").
  virtual Result<std::string> TypeName(const std::string& dir) = 0;
  // Whether names on the volume holding dir are case-sensitive. A failure
  // carrying EINVAL, ENOTSUP or EOPNOTSUPP counts as case-sensitive; any
  // other failure fails the identity.
  virtual Result<bool> CaseSensitive(const std::string& dir) = 0;
};

// The running system's volumes.
Volume& SystemVolume();

// The three forms of `path`. A relative path needs an absolute `base`.
// With follow_final off, a symbolic link at the end of the path is not
// followed (its own name stays the last element).
Result<Identity> Resolve(std::string_view path, std::string_view base, bool follow_final);
Result<Identity> Resolve(std::string_view path, std::string_view base, bool follow_final, Volume& volume);

// The physical form alone, as Resolve finds it (and fails as Resolve does
// before its key): what a caller that holds an identity checks again
// cheaply, since the same physical path has the same key.
Result<std::string> ResolvePhysical(std::string_view path, std::string_view base, bool follow_final);

// Whether two paths name the same place: the same file when both exist
// (same device and inode, so hard links are the same), else equal keys.
Result<bool> Same(std::string_view a, std::string_view b, std::string_view base, bool follow_final);

// Compares many paths against each other, caching every path's resolution
// (failures included) for its lifetime. Used by one thread at a time.
class Matcher {
 public:
  Matcher(std::string base, bool follow_final, Volume* volume = nullptr);
  Result<bool> Same(std::string_view a, std::string_view b);

 private:
  struct Matched;
  const Matched& Lookup(std::string_view path);

  std::string base_;
  bool follow_final_;
  Volume* volume_;
  std::map<std::string, std::shared_ptr<Matched>, std::less<>> cache_;
};

}  // namespace tw::pathidentity
