#pragma once

// The shared memory of a team: where a write to a tier goes.

#include <cstdint>
#include <string>

#include "memory/memory.h"
#include "team/seat.h"

namespace tw::team {

struct SharedTarget {
  memory::Store store;
  std::string group_id;  // empty for the team tier
  uint64_t roster_revision = 0;
};

}  // namespace tw::team
