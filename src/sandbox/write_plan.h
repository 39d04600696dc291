#pragma once

// The directories, in resolved form, that a confined command may write: the
// confinement's write roots, the device directory, the session temporary directory
// and, unless the confinement asks for minimal writes, the host's temporary and
// per-user cache directories.
//
// A confined command can plant symbolic links wherever it may write, and the
// next command's plan is built from those paths. Every candidate is therefore
// resolved component by component, the links passed are recorded, and a
// candidate redirected through a link inside a trusted writable directory is
// dropped, as is a host directory that no longer resolves where it did when
// the process first looked (the host pins, computed once per process).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/confinement.h"

namespace tw::sandbox {

// A path resolved one component at a time, and the links passed on the way
// (at most 40 are followed; the 41st ends the resolution there).
struct ResolvedLinks {
  std::string path;
  std::vector<std::string> links;
};
ResolvedLinks resolveWithLinks(std::string_view path);

// The path folded the way its volume compares names: lower-cased on a
// case-insensitive volume, exact otherwise.
std::string foldPath(std::string_view path);

// Where each host directory resolved when the process first looked.
class HostPins {
 public:
  // Pins "/dev" and the given host directories, in order.
  static HostPins Compute(const std::vector<std::string>& host_dirs);
  // True when the key is pinned and the pin's resolution differs (by volume folding).
  bool changed(std::string_view key, std::string_view resolved) const;
  // The resolved paths of all pins.
  std::vector<std::string> paths() const;

 private:
  std::map<std::string, std::string> pins_;  // absolute key -> resolved path
};
// The pins of this process, computed on first use from hostWriteDirs().
const HostPins& ProcessHostPins();

struct WriteCandidate {
  std::string key;       // absolute, cleaned request
  std::string resolved;  // resolveWithLinks of key
  std::vector<std::string> links;
  bool caller = false;  // from the confinement's write roots

  bool redirected(const std::vector<std::string>& trusted, const HostPins& pins) const;
};

struct WritePlan {
  std::vector<std::string> writable;  // caller roots first, then the host directories
  std::vector<std::string> caller;    // the caller roots that survived
};

// The host's temporary and per-user cache directories (the platform's list;
// the configuration's default writable roots are the same list).
std::vector<std::string> hostWriteDirs();

WritePlan planWriteRoots(const std::vector<std::string>& callers, const std::vector<std::string>& hosts,
                         std::string_view session_temp, const HostPins& pins = ProcessHostPins());
// The plan of a confinement: its write roots; "/dev", the session temporary
// directory and (without minimal writes) the host write directories.
WritePlan writePlanForConfinement(const Confinement& confinement, const HostPins& pins = ProcessHostPins());
// {"/dev/null"} for a read-only confinement, else the plan's writable roots.
std::vector<std::string> writeAllowDirsForConfinement(const Confinement& confinement);
// The plan's caller roots; nothing for a read-only confinement.
std::vector<std::string> gitMetadataRoots(const Confinement& confinement);
// writeAllowDirsForConfinement of an empty confinement.
std::vector<std::string> HostWritableDirs();

}  // namespace tw::sandbox
