#pragma once

// Temporary directories for tests.
//
//   TEST(ConfigTest, LoadsUserFile) {
//     tw::testing::TempHome home;   // HOME, TARNWICK_HOME, ... point into it
//     home.WriteFile("home/.tarnwick/config.toml", "model = \"m\"\n");
//     ...
//   }   // environment restored, directory gone
//
// Failures of the file helpers are reported as non-fatal GoogleTest failures
// of the running test (with the path and the system error), so a test reads
// straight through; they never throw.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testing {

// A fresh directory, mode 0700, under $TMPDIR (or /tmp), removed with
// everything below it when the object is destroyed, including read-only
// subdirectories and files. path() is canonical (symbolic links resolved).
// Not copyable or movable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute, canonical directory.
  const std::string& path() const { return path_; }
  // path() joined with a relative path ("a/b"); an empty `rel` gives path().
  std::string Join(std::string_view rel) const;

  // Writes content to Join(rel) with exactly `mode` (umask ignored), creating
  // missing parent directories (0755) and replacing an existing file even
  // when that one is read-only.
  void WriteFile(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // The content of Join(rel); "" (and a test failure) when it cannot be read.
  std::string ReadFile(std::string_view rel) const;

 private:
  std::string path_;
};

// A TempDir that is also the user's home for the duration of a test. While it
// lives, these variables point into it (every directory is created, 0700):
//   HOME                 <path>/home
//   TARNWICK_HOME        <path>/home/.tarnwick   (the default location under HOME)
//   TARNWICK_STATE_HOME  <path>/state
//   TARNWICK_CACHE_HOME  <path>/cache
// The previous values (or their absence) are restored on destruction, before
// the directory is removed. The process environment is shared by all
// threads: create and destroy a TempHome on the test's main thread while no
// other thread reads the environment. Nested TempHomes restore correctly
// when destroyed in reverse order.
class TempHome : public TempDir {
 public:
  TempHome();
  ~TempHome();

  const std::string& home() const { return home_; }
  const std::string& data_home() const { return data_home_; }
  const std::string& state_home() const { return state_home_; }
  const std::string& cache_home() const { return cache_home_; }

 private:
  std::string home_;
  std::string data_home_;
  std::string state_home_;
  std::string cache_home_;
  // Variable name and its value before this object set it (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tw::testing
