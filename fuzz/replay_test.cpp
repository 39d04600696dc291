// Replays every file of fuzz/corpus/<target>/ (seeds and saved failing
// inputs) through the target's property check, so the ordinary test run
// keeps every input the fuzzers ever found fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::string g_current;  // the file being replayed, for failure messages

void RecordFailure(const char* file, int line, const std::string& message) {
  ADD_FAILURE_AT(file, line) << "input " << g_current << "\n" << message;
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const Target& t : Targets()) names.emplace_back(t.name);
  return names;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, CorpusKeepsItsProperties) {
  const std::string name = GetParam();
  const auto it = std::find_if(Targets().begin(), Targets().end(), [&](const Target& t) { return t.name == name; });
  ASSERT_NE(it, Targets().end());
  const std::filesystem::path dir = std::filesystem::path(TW_FUZZ_DIR) / "corpus" / name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "every target needs a seed corpus: " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "empty seed corpus " << dir;

  const FailureHandler previous = SetFailureHandler(&RecordFailure);
  for (const auto& path : files) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string data = ss.str();
    g_current = path.filename().string();
    Input in(data);
    it->fn(in);
  }
  SetFailureHandler(previous);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tw::fuzz
