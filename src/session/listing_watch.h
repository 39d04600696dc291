#pragma once

// Tells, from the kernel's file-change notifications, which sessions of a
// store root may have changed since a listing record of them was read, so
// a listing can answer an unchanged session without looking at its files.
//
// A session is watched through its directory and its catalogue cache
// directory (`<root>/.query-cache/<id>`); the root and the cache directory's
// parent are watched for sessions and cache directories that appear, vanish
// or are replaced. Every file a listing record is made from lies in one of
// the two watched directories, so any change to one (a rename over it, a
// write, a truncation, new times) is reported. A write through a second
// hard link of a file from elsewhere is not: a record is only vouched for
// while its log has one link (the caller checks), and the store's small
// files are only ever replaced by rename.
//
// Use: `Poll` at the start of a listing (it reads what is queued and checks
// that the root still is the directory watched); `Arm` before a session's
// files are read or stat'ed, keeping its token with the record; `Unchanged`
// to ask whether anything touched the session since that token. A token of
// 0 vouches for nothing. Where notifications are unavailable (another
// system, a network or FUSE file system, no inotify instance left, the
// watch budget spent) `Arm` gives 0 and the caller reads as before.
//
// Threads: any; one mutex guards the state and is held only briefly.

#include <cstdint>
#include <memory>
#include <string>

namespace tw::session {

class ListingWatch {
 public:
  // `cache_top` is the name of the catalogue cache directory in the root;
  // a watch of an empty root vouches for nothing.
  ListingWatch(std::string root, std::string cache_top);
  ~ListingWatch();
  ListingWatch(const ListingWatch&) = delete;
  ListingWatch& operator=(const ListingWatch&) = delete;

  // Reads the notifications queued so far. `root_fd` is the root opened by
  // the caller for this listing: when it is not the directory being watched
  // (the root's path now names another one) every token is void.
  void Poll(int root_fd);
  // Watches the session `id` below `root_fd` and returns the token that its
  // files' state from now on is checked against; 0 when it cannot be
  // watched.
  uint64_t Arm(int root_fd, const std::string& id);
  // True when nothing reported touched `id` after `token` was given.
  bool Unchanged(const std::string& id, uint64_t token);
  // The same for the root's own list of names: a token taken before the
  // root is read, and whether no name in it came, went or was replaced
  // since.
  uint64_t ArmRoot(int root_fd);
  bool RootUnchanged(uint64_t token);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace tw::session
