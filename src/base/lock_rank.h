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

  // The session controller's locks, in the order a thread may hold them:
  // sessionInitMu (binding a session, close finalisation) is held across a
  // whole publication; permissionMu (permission changes, publication),
  // then snapshotMu (one save or publication at a time), then mu (the turn
  // loop; short sections only), then promptResolveMu, permissionStateMu and
  // v3BindingMu (the binding fields) while a publication swaps the binding.
  // commitMu serialises the controller's durable batches: it is taken after
  // snapshotMu and never while mu is held; the binding is read (v3BindingMu)
  // and the session and runtime locks are taken under it. The sub-records' own locks are
  // leaves of the controller: none of them is held while another controller
  // lock is taken.
  kControllerSessionInit = 1100,
  kControllerPermission = 1110,
  kControllerSnapshot = 1120,
  // The approval manager's promptEmitMu: one prompt event (a request or a
  // replay) at a time; the emission's durable commit (commitMu) and the
  // approval manager's lock are taken under it.
  kControllerPromptEmit = 1122,
  kControllerCommit = 1125,
  kControllerTurnLoop = 1130,
  kControllerPromptResolve = 1140,
  // promptEpochMu (reader-writer): the runtime epoch stamped on prompts,
  // read under promptResolveMu and promptEmitMu.
  kControllerPromptEpoch = 1145,
  kControllerPermissionState = 1150,
  kControllerBinding = 1160,
  kControllerMemory = 1200,
  kControllerAuthentication = 1210,
  kControllerApproval = 1220,
  kControllerPromptOwner = 1230,

  // 2000-2999: locks of the services those components call (session store,
  // inbox, jobs, providers).

  // memory's storeMu: every change of every memory store of the process;
  // under it only the stores' file locks are taken.
  kMemoryStore = 2400,

  // 3000-3999: leaf locks of base and the utility packages, under which no
  // other lock is taken.
};

}  // namespace tw
