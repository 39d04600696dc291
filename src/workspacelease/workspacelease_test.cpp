/*
 * Exercises write leases on lock files in a temporary lease directory: lock names and canonical
 * roots, overlap of states, whole-workspace holds, file holds and merged holds on several roots.
 * Contention comes from a second Owner in this process or from a child process that runs HoldLease
 * and keeps its lease until a marker file appears. Tests with a waiter start it on a thread, poll
 * GetState until it reports waiting, change something, join, and only then read the result.
 * Acquisitions expected to be refused run under a short timeout; many that must succeed have no
 * deadline, so a lock left behind shows up as a hang.
 */
#include "workspacelease/workspacelease.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

// Holds a lease in another process: args root, lease dir, "workspace" or a
// file path, and a file whose appearance ends the hold.
TW_TEST_HELPER(HoldLease) {
  using namespace tw;
  // Exit codes tell the parent how far the child got: 2 when no owner could be made, 3 when the
  // lease was refused, 0 after a normal release.
  auto owner = workspacelease::New(args.at(0), args.at(1), nullptr);
  if (!owner.ok()) return 2;
  (*owner)->BeginRun();
  auto release = args.at(2) == "workspace" ? (*owner)->HoldWrite(Background())
                                           : (*owner)->HoldWriteForPath(Background(), args.at(2));
  if (!release.ok()) return 3;
  // Signalled only once the lease is granted, so a parent that has seen the child ready can count
  // on the lock being held.
  tw::testing::SignalReady();
  while (access(args.at(3).c_str(), F_OK) != 0) usleep(2000);
  (*release)();
  (*owner)->EndRun();
  return 0;
}

namespace tw::workspacelease {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Creates the file or empties an existing one. ASSERT_NE returns from this function alone, so
// after a failure the calling test still goes on.
void Touch(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fclose(f);
}

// Makes one level only: the parent must exist and the directory must not. It returns the path so
// that calls can nest, which is also why it uses EXPECT: ASSERT needs a void function.
std::string MkDir(const std::string& path) {
  EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  return path;
}

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  // 5000 rounds of 2 ms give the condition at least 10 s before the wait counts as failed.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    usleep(2000);
  }
  return false;
}

// Gives a test its own lease directory, so tests do not meet on each other's locks. `tmp` must
// stay declared before `leases`, whose initializer reads it. The lease directory is not made here;
// that is left to New.
struct Fixture {
  testing::TempDir tmp;
  std::string leases = tmp.Join("cache/tarnwick/workspace-leases");
};

TEST(LayoutTest, NamesAndCanonicalWorkspace) {
  Fixture f;
  std::string slot = StripedLockPath(f.leases, "tree", "/w");
  EXPECT_EQ(Dir(slot), f.leases);
  // Three characters suffice for 4096 stripes when written in hex, as 16 * 16 * 16 = 4096. Only
  // the length is checked, not which stripe the key falls on.
  EXPECT_EQ(Base(slot).size(), std::string("tree-000.lock").size());
  // A SHA-256 digest is 256 bits, hence 64 hex digits between prefix and suffix.
  EXPECT_EQ(Base(WorkspaceLockPath(f.leases, f.tmp.path())).size(), std::string("workspace-.lock").size() + 64);

  std::string repo = MkDir(f.tmp.Join("repo"));
  MkDir(repo + "/.git");
  std::string sub = MkDir(repo + "/src");
  std::string nested = MkDir(sub + "/inner");
  Touch(nested + "/.git");  // a worktree's .git file
  std::string plain = MkDir(f.tmp.Join("plain"));
  EXPECT_EQ(*CanonicalWorkspace(sub), *CanonicalWorkspace(repo));
  // Surrounding blanks and a trailing slash must not yield a second key, or two spellings of one
  // workspace would take different locks.
  EXPECT_EQ(*CanonicalWorkspace(" " + repo + "/src/ "), *CanonicalWorkspace(repo));
  // x.txt is never created: a root that does not exist still resolves through its parents, here to
  // the nearest worktree.
  EXPECT_EQ(*CanonicalWorkspace(nested + "/x.txt"), *CanonicalWorkspace(nested));
  // The search stops at the nearest .git, so a worktree inside another one is a workspace of its
  // own.
  EXPECT_NE(*CanonicalWorkspace(nested), *CanonicalWorkspace(repo));
  EXPECT_EQ(*CanonicalWorkspace(plain), plain);
  EXPECT_EQ(CanonicalWorkspace("  ").error().Message(), "workspace root is empty");

  auto anc = AncestorDirectories(sub);
  // At least three entries: "/", repo and sub, plus whatever directories lead to the temporary
  // one.
  ASSERT_GE(anc.size(), 3u);
  EXPECT_EQ(anc.front(), "/");
  EXPECT_EQ(anc.back(), sub);
  // Duplicates and the blank entry vanish, and the parent comes before its child although it was
  // given second: shallowest first is the global lock order.
  EXPECT_EQ(OrderedWorkspaceRoots({sub, repo, sub, ""}), (std::vector<std::string>{repo, sub}));

  auto owner = New(repo, f.leases, nullptr);
  ASSERT_TRUE(owner.ok());
  struct stat st;
  ASSERT_EQ(stat(f.leases.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(New(repo, " ", nullptr).error().Message(), "workspace lease directory is unavailable");
}

// The first state is the one that waits, the second the one that holds. So the tests fill scope
// and waiting_keys on one side, held_scope and held_keys on the other; swapping the arguments asks
// a different question.
TEST(OverlapTest, States) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  std::string x = MkDir(f.tmp.Join("x"));
  State waiting_ws;
  waiting_ws.scope = "workspace";
  State holds_wa;
  holds_wa.held_scope = "file";
  holds_wa.held_keys = {w + "/a"};
  State holds_xa;
  holds_xa.held_scope = "file";
  holds_xa.held_keys = {x + "/a"};
  EXPECT_TRUE(LeaseStatesOverlap(w, w, waiting_ws, holds_wa));
  EXPECT_FALSE(LeaseStatesOverlap(w, x, waiting_ws, holds_xa));
  State waiting_file;
  waiting_file.scope = "file";
  waiting_file.waiting_keys = {w + "/a"};
  EXPECT_TRUE(LeaseStatesOverlap(w, w, waiting_file, holds_wa));
  EXPECT_FALSE(LeaseStatesOverlap(w, x, waiting_file, holds_xa));
  State holds_ws;
  holds_ws.held_scope = "workspace";
  EXPECT_TRUE(LeaseStatesOverlap(w, w, waiting_file, holds_ws));
  // Checks that two whole-workspace leases conflict exactly when their roots overlap, without
  // fixing here which answer nested roots get.
  EXPECT_TRUE(LeaseStatesOverlap(w, w + "/sub", waiting_ws, holds_ws) == WorkspaceRootsOverlap(w, w + "/sub"));
  EXPECT_TRUE(CanonicalContains(w, w + "/a/b"));
  // "wx" starts with the text of "w" but is no child of it, so containment must respect path
  // separators and not compare bare prefixes.
  EXPECT_FALSE(CanonicalContains(w, f.tmp.Join("wx")));
  EXPECT_FALSE(WorkspaceRootsOverlap(w, x));
}

// The child leases repo while the owner here is opened on repo/sub. Both share the canonical key
// repo because of its .git, so they must exclude each other although their roots differ.
TEST(HoldWriteTest, SecondProcessOnTheSameWorktreeWaits) {
  Fixture f;
  std::string repo = MkDir(f.tmp.Join("repo"));
  MkDir(repo + "/.git");
  std::string sub = MkDir(repo + "/sub");
  std::string done = f.tmp.Join("done");
  testing::ChildProcess child = testing::SpawnSelf("HoldLease", {repo, f.leases, "workspace", done});
  ASSERT_TRUE(child.WaitReady());

  // Atomic because the notice may run on the waiter thread while this thread reads the count.
  std::atomic<int> notices{0};
  auto owner = New(sub, f.leases, [&] { ++notices; });
  ASSERT_TRUE(owner.ok());
  (*owner)->BeginRun();
  // Result needs a value from the start; the placeholder error also makes a waiter that never
  // stored its result fail the later check.
  Result<Release> got = Error::New("not yet");
  std::thread waiter([&] { got = (*owner)->HoldWrite(Background()); });
  // Without this poll the child could be told to let go before the acquisition reached the busy
  // lock, and neither the waiting state nor the notice would be tested.
  ASSERT_TRUE(Eventually([&] { return (*owner)->GetState().waiting; }));
  State s = (*owner)->GetState();
  EXPECT_EQ(s.scope, "workspace");
  EXPECT_EQ(s.waiting_keys, (std::vector<std::string>{(*owner)->canonical()}));
  EXPECT_EQ((*owner)->canonical(), repo);
  EXPECT_FALSE(s.acquired);
  // The marker file ends the child's loop, which then releases the lease.
  Touch(done);
  waiter.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // One notice per acquisition, however many locks or retries the wait went through.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(child.Wait().code, 0);
  s = (*owner)->GetState();
  EXPECT_TRUE(s.acquired);
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.held_scope, "workspace");
  (*got)();
  EXPECT_FALSE((*owner)->GetState().acquired);
  (*owner)->EndRun();
}

TEST(HoldWriteTest, ReuseRefcountAndNoticeOnlyWhenBusy) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  // A plain int will do: this owner acquires on the test's own thread, and its notice is not
  // expected to run at all.
  int notices = 0;
  auto owner = *New(w, f.leases, [&] { ++notices; });
  owner->BeginRun();
  auto a = owner->HoldWrite(Background());
  // The second call reuses the hold instead of waiting for its own lock. Two references now exist;
  // calling the first release twice must drop one of them, leaving the lease with b.
  auto b = owner->HoldWrite(Background());
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)();
  (*a)();  // once only
  EXPECT_TRUE(owner->GetState().acquired);
  // A second owner on the same root still cannot get in.
  auto other = *New(w, f.leases, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
  auto blocked = other->HoldWrite(ctx);
  EXPECT_TRUE(Is(blocked.error(), kErrDeadlineExceeded)) << blocked.error().Message();
  // rfind with position 0 is a "starts with" test: the message gains a prefix while Is still finds
  // the deadline error in it.
  EXPECT_EQ(blocked.error().Message().rfind("acquire workspace write lease: ", 0), 0u);
  // A timed-out acquisition must clear its waiting state, or others would go on seeing a conflict
  // that has ended.
  EXPECT_FALSE(other->GetState().waiting);
  EXPECT_FALSE(other->GetState().acquired);
  cancel();
  (*b)();
  EXPECT_FALSE(owner->GetState().acquired);
  auto free_now = other->HoldWrite(Background());
  ASSERT_TRUE(free_now.ok());
  (*free_now)();
  EXPECT_EQ(notices, 0);
  owner->EndRun();
}

TEST(HoldWriteTest, EndRunDropsEveryHold) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  auto owner = *New(w, f.leases, nullptr);
  owner->BeginRun();
  ASSERT_TRUE(owner->HoldWrite(Background()).ok());  // release never called
  owner->EndRun();
  EXPECT_FALSE(owner->GetState().acquired);
  auto other = *New(w, f.leases, nullptr);
  // Without a deadline, a file lock that survived EndRun would block here, even if the first
  // owner's state already looked empty.
  auto got = other->HoldWrite(Background());
  ASSERT_TRUE(got.ok());
  (*got)();
}

// The new directory has the same path as the old one, so path text cannot reveal the swap; the
// acquisition has to compare the directory's identity once the lock is granted.
TEST(HoldWriteTest, RootReplacedWhileWaiting) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  auto holder = *New(w, f.leases, nullptr);
  auto held = holder->HoldWrite(Background());
  ASSERT_TRUE(held.ok());
  auto waiter_owner = *New(w, f.leases, nullptr);
  Result<Release> got = Error::New("not yet");
  std::thread waiter([&] { got = waiter_owner->HoldWrite(Background()); });
  ASSERT_TRUE(Eventually([&] { return waiter_owner->GetState().waiting; }));
  // Done only after the wait is visible, so that the swap falls between the start of the
  // acquisition and its grant.
  ASSERT_EQ(rename(w.c_str(), f.tmp.Join("old").c_str()), 0);
  MkDir(w);
  (*held)();
  waiter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "workspace root identity changed while waiting");
  // The lock was free by then, yet the failed check must not leave it held.
  EXPECT_FALSE(waiter_owner->GetState().acquired);
  EXPECT_FALSE(waiter_owner->GetState().waiting);
}

TEST(HoldWriteTest, CancelledWaitHoldsNothing) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  auto holder = *New(w, f.leases, nullptr);
  auto held = holder->HoldWrite(Background());
  auto owner = *New(w, f.leases, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  Result<Release> got = Error::New("not yet");
  // ctx is a structured binding, which a lambda cannot capture in C++17; the init-capture gives
  // the thread its own copy.
  std::thread waiter([&, ctx = ctx] { got = owner->HoldWrite(ctx); });
  ASSERT_TRUE(Eventually([&] { return owner->GetState().waiting; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  // Equality compares all fields, so target scope, label and waiting keys must be cleared too, not
  // just the waiting flag.
  EXPECT_EQ(owner->GetState(), State{});
  (*held)();
  // A cancelled wait must leave the owner usable for the next acquisition.
  auto after = owner->HoldWrite(Background());
  ASSERT_TRUE(after.ok());
  (*after)();
}

TEST(HoldWriteTest, BackgroundJobKeepsReleasedHold) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  // Declared before the owner, which keeps a reference to it and so must not outlive it.
  FakeClock clock;
  auto owner = *New(w, f.leases, nullptr, clock);
  auto other = *New(w, f.leases, nullptr);
  // Probes from a second owner whether the lock is really taken, giving back at once what it gets.
  // The 100 ms timeout does not depend on the fake clock, so probing uses up none of the grace.
  auto blocked = [&] {
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
    auto r = other->HoldWrite(ctx);
    cancel();
    if (r.ok()) (*r)();
    return !r.ok();
  };
  owner->BeginRun();
  auto held = owner->HoldWrite(Background());
  auto job = std::make_shared<Notification>();
  // Must come before the release: the running job is what turns the released hold into an inactive
  // one instead of dropping it.
  owner->RetainUntil(job);
  (*held)();
  EXPECT_TRUE(owner->GetState().acquired);
  EXPECT_TRUE(blocked());
  // 29 s is just short of the 30 s grace and keeps the hold; the next second completes it.
  clock.Advance(seconds(29));
  EXPECT_TRUE(owner->GetState().acquired);
  clock.Advance(seconds(1));  // the grace is over
  EXPECT_FALSE(owner->GetState().acquired);
  EXPECT_FALSE(blocked());
  job->Notify();

  // The end of the last job releases at once.
  auto again = owner->HoldWrite(Background());
  auto job2 = std::make_shared<Notification>();
  owner->RetainUntil(job2);
  (*again)();
  EXPECT_TRUE(owner->GetState().acquired);
  // The fake clock is not advanced in this half, so the grace cannot be what frees the hold. The
  // state is polled because the drop need not be complete when Notify returns.
  job2->Notify();
  EXPECT_TRUE(Eventually([&] { return !owner->GetState().acquired; }));
  owner->EndRun();
}

TEST(PathHoldTest, FilesSideBySideAcrossProcesses) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  // Two files on different path stripes.
  std::string a = w + "/a.txt", b;
  // Files on one stripe share a lock, so b would wait for the child if its name fell on a's
  // stripe. Names b0, b1 and so on are tried until the stripes differ.
  for (int i = 0;; ++i) {
    b = w + "/b" + std::to_string(i) + ".txt";
    if (StripedLockPath(f.leases, "path", b) != StripedLockPath(f.leases, "path", a)) break;
  }
  std::string done = f.tmp.Join("done");
  testing::ChildProcess child = testing::SpawnSelf("HoldLease", {w, f.leases, a, done});
  ASSERT_TRUE(child.WaitReady());
  auto owner = *New(w, f.leases, nullptr);
  {
    // A path outside the workspace asks for the whole workspace, which the
    // other process's file hold blocks.
    auto [short_ctx, cancel_short] = WithTimeout(Background(), milliseconds(200));
    // One outside path is enough to turn the whole list into a HoldWrite, even though b alone
    // would be granted.
    EXPECT_FALSE(owner->HoldWriteForPaths(short_ctx, {b, f.tmp.Join("elsewhere")}).ok());
    cancel_short();
  }
  // A bound on success: if b wrongly waited for the child, the test would fail after 20 s instead
  // of hanging, as the child lets go only later.
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto only_b = owner->HoldWriteForPath(ctx, b);
  ASSERT_TRUE(only_b.ok()) << only_b.error().Message();
  State s = owner->GetState();
  EXPECT_EQ(s.held_scope, "file");
  EXPECT_EQ(s.held_label, Base(b));
  EXPECT_EQ(s.held_keys, (std::vector<std::string>{b}));
  // The same file spelled twice is one file; a subset re-uses the hold.
  auto again = owner->HoldWriteForPaths(ctx, {b, w + "/./" + Base(b)});
  ASSERT_TRUE(again.ok());
  (*again)();
  (*only_b)();
  Touch(done);
  EXPECT_EQ(child.Wait().code, 0);
  cancel();
}

// No .git here, so w and w/sub are separate canonical workspaces with different workspace locks.
// The exclusion must work in both directions: outer whole against inner file, then inner whole
// against outer file.
TEST(PathHoldTest, NestedWorkspacesExcludeEachOther) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  std::string sub = MkDir(w + "/sub");
  auto outer = *New(w, f.leases, nullptr);
  auto inner = *New(sub, f.leases, nullptr);
  auto short_ctx = [] { return WithTimeout(Background(), milliseconds(150)); };

  auto whole = outer->HoldWrite(Background());
  ASSERT_TRUE(whole.ok());
  {
    auto [ctx, cancel] = short_ctx();
    EXPECT_FALSE(inner->HoldWriteForPath(ctx, sub + "/f").ok());
    cancel();
  }
  (*whole)();
  auto inner_whole = inner->HoldWrite(Background());
  ASSERT_TRUE(inner_whole.ok());
  {
    auto [ctx, cancel] = short_ctx();
    EXPECT_FALSE(outer->HoldWriteForPath(ctx, sub + "/f").ok());
    cancel();
  }
  // w/g belongs to outer but lies outside sub, so inner's hold on all of sub must not block it.
  auto outside_sub = outer->HoldWriteForPath(Background(), w + "/g");
  ASSERT_TRUE(outside_sub.ok()) << outside_sub.error().Message();
  (*outside_sub)();
  (*inner_whole)();
}

TEST(PathHoldTest, NoCycleThroughANestedWorkspace) {
  // outer (workspace /w) holds the stripe of /w/first.txt; third (also /w)
  // wants /w/sub/x and /w/first.txt; inner (/w/sub) wants its whole
  // workspace; then outer wants /w/sub/f. Waiting with the tree slot of
  // /w/sub kept, third would block inner, inner (holding the slot's queue)
  // outer, and outer's stripe third.
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  std::string sub = MkDir(w + "/sub");
  std::string first = w + "/first.txt", later;
  // Slot names have a fixed width, so text order is slot order. Choosing a stripe after that of
  // first lets outer, which already holds first, ask in ascending order.
  for (int i = 0;; ++i) {
    later = sub + "/f" + std::to_string(i);
    if (StripedLockPath(f.leases, "path", later) > StripedLockPath(f.leases, "path", first)) break;
  }
  auto outer = *New(w, f.leases, nullptr);
  auto third = *New(w, f.leases, nullptr);
  auto inner = *New(sub, f.leases, nullptr);
  auto held_first = outer->HoldWriteForPath(Background(), first);
  ASSERT_TRUE(held_first.ok());

  Result<Release> third_got = Error::New("not yet");
  std::thread t3([&] { third_got = third->HoldWriteForPaths(Background(), {sub + "/x", first}); });
  // third now waits on the stripe of first, held by outer; its other file lies under sub, which
  // inner asks for next.
  ASSERT_TRUE(Eventually([&] { return third->GetState().waiting; }));
  Result<Release> inner_got = Error::New("not yet");
  std::thread ti([&] { inner_got = inner->HoldWrite(Background()); });
  ti.join();  // granted: third keeps nothing while it waits
  ASSERT_TRUE(inner_got.ok()) << inner_got.error().Message();

  Result<Release> outer_got = Error::New("not yet");
  std::thread to([&] { outer_got = outer->HoldWriteForPath(Background(), later); });
  // outer now waits for inner's hold on sub while keeping first, the middle link of the possible
  // cycle.
  ASSERT_TRUE(Eventually([&] { return outer->GetState().waiting; }));
  (*inner_got)();
  to.join();
  ASSERT_TRUE(outer_got.ok()) << outer_got.error().Message();
  // The summary counts the files of both holds, first and later, and not just the latest request.
  EXPECT_EQ(outer->GetState().held_label, "2 files");
  (*outer_got)();
  (*held_first)();
  t3.join();
  ASSERT_TRUE(third_got.ok()) << third_got.error().Message();
  (*third_got)();
}

// The path does not exist when the request starts and does when the lock is granted. What it
// stands for may have changed, so the acquisition fails and the caller has to ask again.
TEST(PathHoldTest, FileCreatedWhileWaiting) {
  Fixture f;
  std::string w = MkDir(f.tmp.Join("w"));
  auto holder = *New(w, f.leases, nullptr);
  auto held = holder->HoldWrite(Background());
  auto owner = *New(w, f.leases, nullptr);
  Result<Release> got = Error::New("not yet");
  std::thread waiter([&] { got = owner->HoldWriteForPath(Background(), w + "/new.txt"); });
  ASSERT_TRUE(Eventually([&] { return owner->GetState().waiting; }));
  EXPECT_EQ(owner->GetState().scope, "file");
  // For a single file the label is its base name, not the full path.
  EXPECT_EQ(owner->GetState().label, "new.txt");
  Touch(w + "/new.txt");
  (*held)();
  waiter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "workspace path identity changed while waiting");
}

TEST(HoldWriteRootsTest, WaitsHoldingNeitherRoot) {
  Fixture f;
  std::string r1 = MkDir(f.tmp.Join("r1"));
  auto runtime = *New(r1, f.leases, nullptr);
  // A whole-workspace hold waits for path writers whose tree stripes (one
  // for each directory from their root down to the file) it shares, by
  // design; r2 is taken from a stripe the path hold below does not use, so
  // that what waits here is the merge alone.
  auto tree = [](const std::shared_ptr<Owner>& o, const std::string& key) {
    return StripedLockPath(o->lock_dir(), "tree", key);
  };
  const std::set<std::string> held = {tree(runtime, runtime->canonical()), tree(runtime, runtime->canonical() + "/f")};
  std::string r2;
  std::shared_ptr<Owner> other;
  // Every round needs a new directory name, since MkDir reports an existing one as a failure. The
  // loop ends with the first candidate whose root stripe is outside `held`.
  for (int i = 0; !other; ++i) {
    r2 = MkDir(f.tmp.Join("r2-" + std::to_string(i)));
    auto candidate = *New(r2, f.leases, nullptr);
    if (held.count(tree(candidate, candidate->canonical())) == 0) other = candidate;
  }
  auto path_hold = runtime->HoldWriteForPath(Background(), r1 + "/f");
  ASSERT_TRUE(path_hold.ok());
  Result<Release> got = Error::New("not yet");
  // Read by this thread while the merger may still be running, when `got` itself must not be
  // touched.
  std::atomic<bool> finished{false};
  std::thread merger([&] {
    got = HoldWriteRoots(Background(), f.leases, {r1, " ", r2});
    finished = true;
  });
  // Meanwhile r2 stays free for others.
  for (int i = 0; i < 3; ++i) {
    // No deadline: if the merger kept r2 while waiting for r1, this call would never return.
    auto r = other->HoldWrite(Background());
    ASSERT_TRUE(r.ok());
    (*r)();
  }
  // path_hold still covers a file in r1, so the merged hold cannot have been granted yet.
  EXPECT_FALSE(finished);
  (*path_hold)();
  merger.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
  // Shows that the merged hold covers r2 too, not only the root it had to wait for.
  EXPECT_FALSE(other->HoldWrite(ctx).ok());
  cancel();
  (*got)();
  (*got)();
  auto now_free = other->HoldWrite(Background());
  ASSERT_TRUE(now_free.ok());
  (*now_free)();
  // With nothing but blank roots there is nothing to lock, and that counts as success, not as an
  // error.
  EXPECT_TRUE(HoldWriteRoots(Background(), f.leases, {" ", ""}).ok());
}

}  // namespace
}  // namespace tw::workspacelease
