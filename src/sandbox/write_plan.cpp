/*
 * Turns requested directories into the resolved list a confined command may write. Each request is
 * made absolute and walked one component at a time, and the places of the links it passes are kept
 * beside the result. planWriteRoots gathers a trusted list from the pins, the session directory
 * and the candidates themselves, then drops a candidate when one of its links lies inside that
 * list or its pin no longer agrees.
 */
#include "sandbox/write_plan.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "pathidentity/pathidentity.h"
#include "sandbox/writable_roots.h"

namespace tw::sandbox {

namespace {

constexpr int kMaxLinks = 40;

std::string joinRest(std::string path, const std::deque<std::string>& rest) {
  for (const std::string& c : rest) path = JoinPath(path, c);
  return path;
}

// Whether names on the volume holding path (its deepest existing ancestor)
// compare without letter case. Unknown volumes compare exactly.
bool caseInsensitive(std::string_view path) {
  std::string dir = CleanPath(path);
  struct stat st;
  // stat follows links, and a missing path or a plain file sends the search to the parent. The
  // root is its own parent, so the equality test ends the climb there.
  while (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string parent = Dir(dir);
    if (parent == dir) return false;
    dir = parent;
  }
  Result<bool> sensitive = pathidentity::SystemVolume().CaseSensitive(dir);
  return sensitive.ok() && !*sensitive;
}

bool foldedWithin(std::string_view root, std::string_view path) {
  if (caseInsensitive(root)) return PathWithin(ToLower(root), ToLower(path));
  return PathWithin(root, path);
}

}  // namespace

ResolvedLinks resolveWithLinks(std::string_view path) {
  Result<std::string> abs = AbsPath(path);
  if (!abs.ok()) return {CleanPath(path), {}};
  std::deque<std::string> queue;
  for (std::string& c : Split(*abs, "/")) queue.push_back(std::move(c));
  std::string current = "/";
  std::vector<std::string> links;
  while (!queue.empty()) {
    std::string comp = std::move(queue.front());
    queue.pop_front();
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // The step up starts from the resolved directory, not from the spelling of the request: in
      // /a, a link to ../b leads to /b.
      current = Dir(current);
      continue;
    }
    std::string next = JoinPath(current, comp);
    struct stat st;
    // A name that cannot be examined, such as a directory not created yet, ends the walk; the
    // remaining names are appended as they stand.
    if (::lstat(next.c_str(), &st) != 0) return {joinRest(next, queue), links};
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts long targets silently, so a full buffer counts as
    // unreadable. With 40 links already recorded, the next one stops here without being recorded.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf || links.size() >= static_cast<size_t>(kMaxLinks)) {
      return {joinRest(next, queue), links};
    }
    links.push_back(next);
    std::string target(buf, static_cast<size_t>(n));
    if (HasPrefix(target, "/")) current.assign(1, '/');
    std::vector<std::string> parts = Split(target, "/");
    // The target goes in front of what is left: for l/x with l pointing to p/q, the queue becomes
    // p, q, x.
    queue.insert(queue.begin(), parts.begin(), parts.end());
  }
  return {current, links};
}

std::string foldPath(std::string_view path) {
  return caseInsensitive(path) ? ToLower(path) : std::string(path);
}

HostPins HostPins::Compute(const std::vector<std::string>& host_dirs) {
  HostPins pins;
  std::vector<std::string> dirs = {"/dev"};
  dirs.insert(dirs.end(), host_dirs.begin(), host_dirs.end());
  for (const std::string& d : dirs) {
    std::string_view t = TrimSpace(d);
    if (t.empty()) continue;
    Result<std::string> key = AbsPath(t);
    if (!key.ok()) continue;
    pins.pins_.emplace(*key, resolveWithLinks(*key).path);
  }
  return pins;
}

bool HostPins::changed(std::string_view key, std::string_view resolved) const {
  auto it = pins_.find(std::string(key));
  if (it == pins_.end()) return false;
  return foldPath(it->second) != foldPath(resolved);
}

std::vector<std::string> HostPins::paths() const {
  std::vector<std::string> out;
  for (const auto& [key, path] : pins_) out.push_back(path);
  return out;
}

const HostPins& ProcessHostPins() {
  static const HostPins pins = HostPins::Compute(hostWriteDirs());
  return pins;
}

bool WriteCandidate::redirected(const std::vector<std::string>& trusted, const HostPins& pins) const {
  for (const std::string& link : links) {
    for (const std::string& t : trusted) {
      // The test is on where the link sits, not where it leads: a command that can write t could
      // have placed it.
      if (foldedWithin(t, link)) return true;
    }
  }
  return pins.changed(key, resolved);
}

WritePlan planWriteRoots(const std::vector<std::string>& callers, const std::vector<std::string>& hosts,
                         std::string_view session_temp, const HostPins& pins) {
  std::vector<WriteCandidate> candidates;
  std::set<std::string> seen_keys;
  auto add = [&](const std::string& dir, bool caller) {
    std::string_view t = TrimSpace(dir);
    if (t.empty()) return;
    Result<std::string> key = AbsPath(t);
    // The first request for a key wins. Callers are added first, so a directory asked for by both
    // sides stays a caller root.
    if (!key.ok() || !seen_keys.insert(*key).second) return;
    ResolvedLinks r = resolveWithLinks(*key);
    candidates.push_back(WriteCandidate{*key, std::move(r.path), std::move(r.links), caller});
  };
  for (const std::string& d : callers) add(d, true);
  for (const std::string& d : hosts) add(d, false);

  std::vector<std::string> trusted = pins.paths();
  if (!TrimSpace(session_temp).empty()) trusted.push_back(resolveWithLinks(TrimSpace(session_temp)).path);
  // Link-free candidates are trusted first, whatever their position, so that a link inside one is
  // caught even if its candidate came earlier.
  for (const WriteCandidate& c : candidates) {
    if (c.links.empty()) trusted.push_back(c.resolved);
  }
  for (const WriteCandidate& c : candidates) {
    if (!c.links.empty() && !c.redirected(trusted, pins)) trusted.push_back(c.resolved);
  }

  WritePlan plan;
  std::set<std::string> seen;
  // The check is repeated against the finished list, because a candidate trusted late may contain
  // the link of an earlier one.
  for (const WriteCandidate& c : candidates) {
    if (c.redirected(trusted, pins)) continue;
    // This precedes the duplicate test, so two caller names for one directory give two entries
    // here but one in writable.
    if (c.caller) plan.caller.push_back(c.resolved);
    if (seen.insert(foldPath(c.resolved)).second) plan.writable.push_back(c.resolved);
  }
  return plan;
}

WritePlan writePlanForConfinement(const Confinement& confinement, const HostPins& pins) {
  std::vector<std::string> hosts = {"/dev", confinement.session_temp};
  if (!confinement.minimal_writes) {
    for (std::string& d : hostWriteDirs()) hosts.push_back(std::move(d));
  }
  return planWriteRoots(confinement.write_roots, hosts, confinement.session_temp, pins);
}

std::vector<std::string> writeAllowDirsForConfinement(const Confinement& confinement) {
  if (confinement.read_only) return {"/dev/null"};
  return writePlanForConfinement(confinement).writable;
}

std::vector<std::string> gitMetadataRoots(const Confinement& confinement) {
  if (confinement.read_only) return {};
  return writePlanForConfinement(confinement).caller;
}

std::vector<std::string> HostWritableDirs() {
  return writeAllowDirsForConfinement(Confinement{});
}

}  // namespace tw::sandbox
