#pragma once

// The ranks of the process's locks: the one table of the order in which a
// thread may take them. A thread takes locks in strictly rising rank: while it
// holds a lock of rank R it may only take locks ranked above R. A lock that
// is taken under many others (a log sink, a cache leaf) therefore gets a high
// rank; a lock held across calls into other components gets a low one.
//
// In the test build (TW_LOCK_RANKS, on in Debug trees) every tw::Mutex,
// RWMutex, OwnerlessMutex and Semaphore that carries a rank is checked when a
// thread takes it, and a violation aborts naming both locks (base/sync.h). In
// release builds ranks cost nothing and nothing is checked.
//
// Adding a lock: give it a constant here, in the band of its layer, with a
// line saying which lock it is and what is taken under it. Leave gaps between
// the values so that later locks fit between existing ones.

#include <cstdint>

namespace tw {

enum class LockRank : int32_t {
  // Not checked against other locks. Taking an unranked lock the thread
  // already holds is still refused in the test build.
  kUnranked = 0,

  // 1000-1999: locks of the components that own sessions, runs and hosts,
  // held across calls into the layers below.

  // 2000-2999: locks of the services those components call (session store,
  // inbox, jobs, providers).

  // 3000-3999: leaf locks of base and the utility packages, under which no
  // other lock is taken.
};

}  // namespace tw
