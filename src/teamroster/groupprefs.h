#pragma once

// A group's desktop preferences, groups/<group id>/desktop.json: the unsent
// draft of its composer and the user's read position in its log. The store
// gives them no meaning. Writers serialise on desktop.json.lock (independent
// of the log's lock); reads take no lock.

#include <cstdint>
#include <functional>
#include <string>

#include "teamroster/store.h"

namespace tw::teamroster {

struct GroupPreferences {
  uint64_t draftRevision = 0;
  std::string draftJson;  // the desktop's own JSON text, kept as a string
  int64_t readSequence = 0;
  std::string readDigest;
  friend bool operator==(const GroupPreferences&, const GroupPreferences&) = default;
};

// All zero when the group has no desktop.json.
Result<GroupPreferences> ReadGroupPreferences(const Store& store, std::string_view group_id);
// Runs fn on the preferences under their lock and writes what it leaves
// (whether it changed anything or not); fn's error writes nothing.
Result<GroupPreferences> UpdateGroupPreferences(const Context& ctx, const Store& store, std::string_view group_id,
                                                const std::function<Error(GroupPreferences&)>& fn);

}  // namespace tw::teamroster
