#pragma once

// Helpers of the skill-watch tests: temporary directories, waiting for a
// condition, and counting the kernel watches the process holds.

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tw::skill::skillwatch::testutil {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skillwatch-XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// Waits for `pred`; true when it held. The bound is only there to end a
// failing test: a loaded machine can take seconds to deliver an event.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The "inotify wd:" lines of every inotify descriptor of this process, or
// of the process `pid`.
inline int KernelWatches(pid_t pid = 0) {
  const std::string proc = pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
  int n = 0;
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const std::string link = proc + "/fd/" + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (std::string(target) != "anon_inode:inotify") continue;
    std::ifstream in(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("inotify wd:", 0) == 0) n++;
  }
  ::closedir(d);
  return n;
}

}  // namespace tw::skill::skillwatch::testutil
