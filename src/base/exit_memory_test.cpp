#include "base/exit_memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace tw {
namespace {

// What the child found, as its exit status.
enum : int { kOK = 0, kNotReusedBefore = 2, kReusedAfter = 3, kDestructorSkipped = 4 };

int childChecks() {
  // Before: a block given back is what the next allocation of its size gets.
  void* first = ::operator new(96);
  ::operator delete(first, 96);
  void* again = ::operator new(96);
  const bool reused = again == first;
  ::operator delete(again, 96);
  if (!reused) return kNotReusedBefore;
  LeaveMemoryToExit();
  // After: no block comes back, whichever delete gave it, while the
  // destructors still run.
  std::set<void*> seen;
  bool destroyed = false;
  struct Flag {
    bool* set;
    ~Flag() { *set = true; }
  };
  for (int i = 0; i < 200; ++i) {
    void* p = ::operator new(96);
    if (!seen.insert(p).second) return kReusedAfter;
    ::operator delete(p);
    auto s = std::make_unique<std::string>(80, 'x');
    if (!seen.insert(s.get()).second) return kReusedAfter;
    std::vector<int> v(24);
    if (!seen.insert(v.data()).second) return kReusedAfter;
  }
  {
    Flag f{&destroyed};
  }
  return destroyed ? kOK : kDestructorSkipped;
}

TEST(ExitMemoryTest, DeletesKeepTheirBlocksAndDestructorsStillRun) {
  if (kExitMemoryFreesAsEver) GTEST_SKIP() << "a sanitizer build frees as ever";
  // In a child: the call cannot be undone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(childChecks());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOK);
}

}  // namespace
}  // namespace tw
