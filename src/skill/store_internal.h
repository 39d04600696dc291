#pragma once

// The store's catalog records, shared by the store's own .cpp files.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "skill/store.h"

namespace tw::skill {

// One installed catalog; never changed once installed.
struct Store::catalogSnapshot {
  uint64_t version = 0;
  std::string rootSig;
  std::vector<Skill> discovered;  // every non-disabled record, shadowed ones included, in discovery order
  std::vector<Skill> enabled;     // the winner of each name, by name
  std::map<std::string, size_t, std::less<>> byName;   // name -> index in enabled
  std::vector<Skill> slash;                            // VisibleSlashSkills(discovered)
  std::map<std::string, Skill, std::less<>> builtins;  // complete built-in records
};

// One discovery in progress.
struct Store::catalogFlight {
  uint64_t generation = 0;
  Notification done;  // notified under catalogMu_ when it has finished, installed or not
  Context ctx;
  std::function<void()> cancel;
};

// What Snapshot found.
struct Store::catalogRead {
  std::shared_ptr<const catalogSnapshot> catalog;  // never null
  bool complete = false;
};

}  // namespace tw::skill
