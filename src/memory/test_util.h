#pragma once

// The fixture of the memory tests: a workspace and a state home in a fresh
// directory, the store of that workspace and a fake clock for the store.

#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/path.h"
#include "base/time.h"
#include "gtest/gtest.h"
#include "memory/internal.h"
#include "memory/memory.h"
#include "testing/temp_home.h"

namespace tw::memory {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest()
      : clock_(*Time::ParseRFC3339("2026-03-01T10:00:00.5Z")->ToWallTime()),
        state_(tmp_.Join("state")),
        work_(tmp_.Join("work")),
        store_(StoreFor(state_, work_)) {
    internal::SetClockForTest(&clock_);
  }
  ~MemoryTest() override { internal::SetClockForTest(nullptr); }

  testing::TempDir tmp_;
  FakeClock clock_;
  std::string state_;
  std::string work_;
  Store store_;
};

}  // namespace tw::memory
