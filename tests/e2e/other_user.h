#pragma once

// For the e2e tests that run the built program both as root and as an
// unprivileged user: the user, whether it can reach a path, and handing a
// tree to it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"

namespace tw::e2e {

inline constexpr uid_t kNobody = 65534;

// Whether every directory from "/" down to path lets other users pass.
inline bool TraversableByOthers(const std::string& path) {
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

inline void ChownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// Test names for the cases of a suite run per user.
inline std::string UserName(const ::testing::TestParamInfo<uid_t>& info) {
  return info.param == 0 ? "Root" : "Unprivileged";
}

}  // namespace tw::e2e
