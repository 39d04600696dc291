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

  // The team service's configuration lock (exclusive for the user's
  // configuration changes, shared for agent-side operations) and a group's
  // round mutex: both held across deliveries into seats (their session
  // controllers' locks), the team directory's lock files and the round
  // book, so they come first.
  kTeamConfiguration = 1005,
  kTeamGroupRound = 1010,

  // The editor-facing server (acp): a live session's state-change lock is
  // held across a whole change of the session (mode, configuration, tool
  // approval, reload), calls to its controller included, so it comes before
  // every controller lock.
  kACPSessionStateChange = 1020,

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
  // The submission lock: one identified submission's admission at a time;
  // the turn loop (mu), the commit lock and the ledger are taken under it.
  kControllerSubmission = 1101,
  kControllerPermission = 1110,
  kControllerSnapshot = 1120,
  // The approval manager's promptEmitMu: one prompt event (a request or a
  // replay) at a time; the emission's durable commit (commitMu) and the
  // approval manager's lock are taken under it.
  kControllerPromptEmit = 1122,
  kControllerCommit = 1125,
  // The runtime state record's lock: before mu; taken by refreshes, which are
  // never requested while a binding, ledger, session or prompt lock is held.
  kControllerRuntimeState = 1127,
  kControllerTurnLoop = 1130,
  // The pending submission's receipt: a leaf read under commitMu.
  kControllerSubmissionPending = 1131,
  kControllerPromptResolve = 1140,
  // promptEpochMu (reader-writer): the runtime epoch stamped on prompts,
  // read under promptResolveMu and promptEmitMu.
  kControllerPromptEpoch = 1145,
  kControllerPermissionState = 1150,
  // externalFolderRefsMu: the table of authorised outside folders and files;
  // taken after permissionStateMu (a restore of session authorisations holds
  // it), and nothing is called under it.
  kControllerExternalFolderRefs = 1152,
  kControllerBinding = 1160,
  // The memory manager's writeMu: one memory change and its reload at a
  // time; the reload reads the memory store's files, then swaps the set
  // under the manager's own lock.
  kControllerMemoryWrite = 1195,
  // The turn-event state's reader-writer lock (the ledger, its failure, the
  // volatile todo list): short sections, under commitMu or alone.
  kControllerTurnEvents = 1170,
  // The open model stream's output (its deltas, the size of its last
  // checkpoint): the innermost controller lock, taken under commitMu.
  kControllerOpenStream = 1175,
  kControllerMemory = 1200,
  kControllerAuthentication = 1210,
  kControllerApproval = 1220,
  kControllerPromptOwner = 1230,
  // The checkpoint manager's and the MCP manager's locks: leaves like the
  // sub-records above; the checkpoint store's own locks are taken after.
  kControllerCheckpoint = 1240,
  kControllerMCP = 1245,
  // The inbox binding: scanMu, then mu; the inbox store's own lock after.
  // The inbox dispatch's prepareMu (one item prepared and claimed at a
  // time), then admissionMu (intake, steering and the cancel that discards
  // items); both are held across inbox store calls and taken before the
  // inbox's scanMu and mu.
  kControllerInboxPrepare = 1246,
  kControllerInboxAdmission = 1248,
  kControllerInboxScan = 1250,
  kControllerInbox = 1255,

  // The controller's goal locks. goalLifecycleMutationMu, the goal-change
  // lock, is the outermost: one change of the durable goal at a time (a goal
  // tool's change, a round's admission, a host change or a disarm), held
  // across the authority check, the session append and the swap. It is taken
  // after the submission and permission locks (the composer's goal is made
  // durable under the permission lock) and before the commit lock, mu, the
  // runtime state's lock and the binding, which are taken under it one at a
  // time. goalDriverMu (the driver's pending flag and running reservation) is
  // taken under mu by a kick; during a rebuild's hand-over the previous
  // controller's goalDriverMu is held while both goalLifecycleMu and both
  // goalResourceMu are taken one after another, and nothing else is called
  // under it. goalLifecycleMu (reader-writer: the lifecycle machine and its
  // load error) is held only to read or swap them; the goal machine's own
  // lock is taken under it. A round reservation's mu (its admitted view and
  // result), goalResourceMu (the round budget's counters) and the in-memory
  // goal machine's mu are leaves.
  kControllerGoalMutation = 1123,
  kControllerGoalDriver = 1260,
  kControllerGoalLifecycle = 1265,
  kControllerGoalReservation = 1270,
  kControllerGoalResource = 1275,
  kControllerGoalMachine = 1280,

  // The task control service's mu: one stop, cancel or requeue at a time,
  // held across the task store's file locks and the call into the job
  // killer (which reaches controllers and their job managers).
  kTaskControl = 1050,
  // A subagent run's progress tracker (its phase and whether it finished),
  // then the spawn call's progress merger, which emits into the parent's
  // event sink (and so into the controller's sink locks) with its lock held.
  kSubagentProgressTracker = 1060,
  kSubagentProgressMerger = 1062,
  // The controller's attachment binding: attachmentOwnerMu serialises the
  // rebinding of its attachment service (it reads the session binding and
  // releases drafts under it); imageRoutesMu guards the image route table and
  // is held across the configuration load of its first use.
  kControllerAttachmentOwner = 1155,
  kControllerImageRoutes = 1242,

  // 2000-2999: locks of the services those components call (session store,
  // inbox, jobs, providers).

  // A subagent transcript's mu (subagentpersist): one commit, flush or close
  // of the child session at a time, held across the child session's batch
  // preparation, commit and flush (the session's own locks are taken under
  // it); the run's cancel step is never called under it.
  kSubagentTranscript = 2080,

  // memory's storeMu: every change of every memory store of the process;
  // under it only the stores' file locks are taken.
  kMemoryStore = 2400,

  // The process-wide task catalog: lifecycleMu (a shutdown or rebuild,
  // across flushing, closing and rebuilding a catalog), then the manager's
  // mu (its fields only; never held while a catalog is opened, flushed or
  // closed), then a catalog's project lock (one project's indexing, across
  // its database work; the catalog's status lock is taken under it).
  kTaskCatalogLifecycle = 2500,
  kTaskCatalogShared = 2510,
  kTaskCatalogProject = 2520,
  // The shared history catalog manager's lifecycleMu (a close or rebuild,
  // across flushing, closing and rebuilding the catalog), then a history
  // catalog's indexMu (every index write: a reconcile, one session, a
  // purge, the governor; revision observers run under it), then the
  // manager's mu (its fields only, taken by observers' publication; never
  // held across a catalog call).
  kHistoryCatalogLifecycle = 2530,
  kHistoryCatalogIndex = 2540,
  kHistoryCatalogShared = 2550,
  // imageinput's one-slot queue: held while a model describes images, so
  // the provider's own locks are taken under it.
  kImageUnderstandingQueue = 2050,
  // The transform slots of the process's image variant cache: held while one
  // image is read and decoded (content store reads happen under it).
  kAttachmentTransformSlots = 2600,

  // The skill-watch service's lock: its roots and counters; held while a
  // root's directories are walked, while subscribers' callbacks run (they
  // take a store's catalogMu) and while the back-end is asked for its
  // watch count.
  kSkillWatchService = 2680,
  // A watch back-end's lock: its registration tables; never held while the
  // back-end reports to the service.
  kSkillWatchBackend = 2690,
  // The skill store's watcherMu: its watching fields; never held while
  // subscribing, releasing or walking.
  kSkillStoreWatcher = 2695,

  // A skill store's catalogMu: the catalog reference, its generation and
  // the discovery in flight; never held during discovery. Taken after the
  // skill-watch service's and a watch back-end's locks; nothing under it.
  kSkillCatalog = 2700,

  // An MCP client's tool catalog: toolListFetchMu (one listing and its
  // publication at a time, across the "tools/list" request), then
  // toolDispatchMu (reader-writer: remote tool calls hold it shared across
  // their request; publication holds it exclusively), then toolsMu
  // (reader-writer: the catalog snapshot; nothing is called under it but
  // the argument validator cache's invalidation).
  kMCPToolListFetch = 2800,
  kMCPToolDispatch = 2810,
  kMCPToolCatalog = 2820,

  // The MCP server host, in the order a thread may hold them: a lazy
  // toolset's spawn lock (held while it swaps tools into a registry, asks
  // the host to begin a start and records a failure), a tool-list
  // subscriber's delivery lock (held while its callback runs and, during a
  // replay subscription, while the host's lock is taken), the host's mu
  // (its lists and maps; a client's catalogue locks, a registration scope's
  // lock, a server proxy's lock and the Apps registry's lock are taken
  // under it), and the host's spawningMu, taken alone. The scope's, the
  // proxy's and the Apps registry's locks are leaves.
  kMCPLazySpawn = 2720,
  kMCPSubscriberDelivery = 2730,
  // The MCP capability runtime, in the order a thread may hold them: its
  // dispatchMu (reader-writer; written by every reconfiguration and every
  // applied tool-list change, which the host delivers under a subscriber's
  // delivery lock; read across a whole proxied MCP call, so the host's locks
  // come after it), then its server map's mu, then the proxy state shared
  // by its front ends (the tool registry's own lock after them). The
  // front-end map's lock is never taken while dispatchMu is held.
  kCapabilityMCPDispatch = 2735,
  kCapabilityMCPServers = 2736,
  kCapabilityMCPSharedState = 2737,
  kCapabilityMCPFrontends = 2738,
  kMCPHost = 2750,
  kMCPHostSpawning = 2760,
  kMCPRegistrationScope = 2830,
  kMCPServerProxy = 2835,
  kMCPAppsRegistry = 2840,
  // The lazy DevTools executor's start lock (browser/cdp): held across a
  // whole browser start (launch, dial, the executor's own locks), so that
  // concurrent first operations share one start.
  kBrowserLazy = 2850,

  // 3000-3999: leaf locks of base and the utility packages, under which no
  // other lock is taken.

  // The task catalog's statusMu, reconcileMu and its queue's lock, and the
  // task recorder's map lock: single field or map operations only.
  kTaskCatalogStatus = 3500,
  kTaskCatalogReconcile = 3510,
  kTaskCatalogQueue = 3520,
  kTaskRecorder = 3530,
  // The capability package's leaves: a capability ledger's lock, an audit's
  // lock, the semantic router's cache lock and the map of the MCP servers'
  // one-call gates, each held for its own update only.
  kCapabilityLedger = 3300,
  kCapabilityAudit = 3301,
  kCapabilityRouterCache = 3302,
  kCapabilityMCPGates = 3303,
  // A history catalog's mu (its root and queue maps and the worker's
  // inbox) and its statusMu: taken one at a time, under indexMu or alone.
  kHistoryCatalogMaps = 3540,
  kHistoryCatalogStatus = 3550,
  // The history work coordinator's mu: its foreground count, the signal
  // that wakes waiting background slices and the pacing time; short reads
  // and writes only, never held while waiting.
  kHistoryWork = 3560,
  // The desktop's browser operations ledger (desktop/browserops): its table
  // of operations and the rewrite of its file, held across that write; no
  // lock is taken under it.
  kBrowserLedger = 3570,
  // The DevTools executor (browser/cdp): the executor's maps (tabs,
  // operation ids, private contexts, downloads), then a tab's record (its
  // document, flags and downloads) under it or alone; no command is sent and
  // nothing else is taken under either.
  kBrowserExecutor = 3575,
  kBrowserPage = 3576,
  // attachment's variant cache mutex and each draft store's mutex.
  kAttachmentVariantCache = 3400,
  kAttachmentDrafts = 3410,
  // A goal's state machine (goal::Machine): its snapshot and activation,
  // read and changed under the controller's goal locks; only the injected
  // clock and identifier source are called under it.
  kGoalMachine = 3700,
  // The goal usage tee's recorder slot: read under it, called outside it.
  kGoalUsageTee = 3710,
  // The team's round book (seat activity): one map operation at a time,
  // taken on every event a seat's controller emits, whatever the emitter
  // holds.
  kTeamRoundBook = 3720,
  // The team's send counters: counted under the exchange list's file lock,
  // nothing is called under them.
  kTeamSends = 3721,
  // The extension runtime's leaves: a live scope's lock (its tracked
  // effects, receipts and closed flag; release and compensation steps run
  // after it is released), a runtime set's closer counter, and the receipt
  // store's lock (the eviction callback runs after it is released). A
  // thread holds at most one of them.
  kExtensionLiveScope = 3730,
  kExtensionRuntimeSet = 3731,
  kExtensionReceiptStore = 3732,
  // An interception dispatcher's set of warning keys; the warning function
  // runs after it is released.
  kExtensionDispatchWarned = 3733,
  // A generation's lifecycle registry (its component statuses), the file
  // prior store and the message-send guard of a runtime owner: leaves,
  // nothing is called under them.
  kExtensionLifecycle = 3734,
  kExtensionFilePriors = 3735,
  kExtensionMessageGuard = 3736,
  // The extension UI hub's lock (extension/uihub): the resolver of live
  // sidecar clients runs under it (the sidecar manager's and a client's
  // locks come after it); extension calls, the request function and the
  // event sink run after it is released.
  kExtensionUIHub = 3740,
  // The extension provider resolver's lock (extension/providerext): every
  // stream record and the catalog cache; a stream's drain-cancel release
  // (the runtime's host stream registry) runs under it. No sidecar call and
  // no wait for a consumer happens under it.
  kExtensionProviderResolver = 3745,
  // A runtime owner's host-stream registry: its tables only; a stream is
  // filed under it (a release may run under the provider resolver's lock),
  // and the gate is hooked after it is released.
  kExtensionHostStreams = 3748,
  // A publish gate's reader-writer lock. Taken under the extension provider
  // resolver's lock (resolver -> gate), so it ranks above it; the gate never
  // calls out (cancel actions, receipts, watch timers) while holding it.
  kExtensionPublishGate = 3750,
  // A JSON-RPC line connection's locks (rpcwire/conn.cpp): the pending
  // table's lock (a request registers under it after checking the closed
  // signal) and the write gate (the write-side-closed flag and the write
  // queue's appends and closing), then the close lock (the recorded cause
  // of the end), which a sender that finds the connection closed reads
  // under either of the first two. Nothing else is taken under any of them;
  // the end takes them one after another.
  // The editor-facing server's short locks: the service's registry and
  // client capabilities, then a live session's fields (taken under it), the
  // update sink's turn context and MCP interaction binding, the connection's
  // table of outgoing requests and its write lock. None is held across a
  // call to a controller or a request to the editor, and none is taken
  // under the last three.
  kACPService = 3850,
  kACPSession = 3855,
  kACPSink = 3860,
  kACPConnPending = 3865,
  kACPConnWrite = 3870,
  kRPCWirePending = 3800,
  kRPCWireWriteGate = 3805,
  kRPCWireClose = 3810,
  // An extension sidecar client's locks (sidecar/client.cpp): the handshake
  // state (state, poison, initialize result), taken briefly by the inbound
  // gate on the connection's reader and by every host call; the stream
  // router's reader-writer lock (the router is called outside it); the
  // content store's table; the standard-error tail, a leaf under the
  // secret-masking stream that feeds it. Nothing is called under any of
  // them and none is taken under another.
  kSidecarClient = 3830,
  // A sidecar manager's client map, closed flag and plan adoptions: no
  // client call happens under it; the UI hub's lock may be held when it is
  // taken (hub -> manager).
  kSidecarManager = 3832,
  kSidecarStreams = 3840,
  kSidecarStore = 3850,
  kSidecarStderrTail = 3860,
  // --- shared texts (shared_text.cpp)
  // The intern table of long shared texts: its map only; no lock is taken
  // under it.
  kSharedTextIntern = 3601,
  // The spill file of long shared texts (its pieces, the heap copies made of
  // spilled texts): no lock is taken under it.
  kSharedTextSpill = 3602,
};

}  // namespace tw
