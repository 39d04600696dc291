#include "turnevent/spill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_home.h"

namespace tw::turnevent {
namespace {

// Texts come back exactly; the space of released ones goes back to the file
// system as the oldest are released, and all of it once none is held.
TEST(SpillFileTest, TextsReadBackAndReleasedSpaceIsGivenBack) {
  tw::testing::TempDir tmp;
  std::unique_ptr<SpillFile> f = SpillFile::Open(tmp.path());
  ASSERT_NE(f, nullptr);
  std::vector<std::pair<uint64_t, std::string>> held;
  for (int i = 0; i < 200; ++i) {
    std::string text(22000 + i * 37, static_cast<char>('a' + i % 26));
    text[0] = '"';
    text.back() = static_cast<char>(i);
    std::optional<uint64_t> at = f->Put(text);
    ASSERT_TRUE(at.has_value());
    held.emplace_back(*at, std::move(text));
  }
  const uint64_t full = f->AllocatedBytes();
  EXPECT_GE(full, f->HeldBytes() / 2);  // a compressing file system may take less

  // The oldest 150 go; their neighbours stay intact.
  for (size_t i = 0; i < 150; ++i) f->Release(held[i].first, held[i].second.size());
  for (size_t i = 150; i < held.size(); ++i) {
    std::optional<std::string> back = f->Get(held[i].first, held[i].second.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, held[i].second) << i;
  }
  EXPECT_LT(f->AllocatedBytes(), full / 2);

  for (size_t i = 150; i < held.size(); ++i) f->Release(held[i].first, held[i].second.size());
  EXPECT_EQ(f->HeldBytes(), 0u);
  EXPECT_EQ(f->AllocatedBytes(), 0u);
  // It starts again at the beginning.
  std::optional<uint64_t> at = f->Put("again");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 0u);
  EXPECT_EQ(f->Get(0, 5).value_or(""), "again");
  EXPECT_FALSE(f->Get(0, 6).has_value());
}

// A text put or written in pieces reads back as the pieces joined, whatever
// their count (past what one vector write takes) and sizes (empty ones
// too); room reserved for a later write holds its place, and writes into
// reserved room may come in any order.
TEST(SpillFileTest, PiecesReadBackJoined) {
  tw::testing::TempDir tmp;
  std::unique_ptr<SpillFile> f = SpillFile::Open(tmp.path());
  ASSERT_NE(f, nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i)
    many.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
  const std::vector<Case> cases = {
      {"one", {"\"whole\""}},
      {"around a large middle", {"{\"args\":", std::string(3 << 20, 'm') + "\n", "}"}},
      {"empty pieces", {"", "x", "", "", "yz", ""}},
      {"many small pieces", many},
      {"nothing", {}},
  };
  struct Held {
    uint64_t at;
    std::string want;
  };
  std::vector<Held> held;
  std::vector<std::pair<uint64_t, const Case*>> later;
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    std::string want;
    for (const std::string& p : c.pieces) want += p;
    std::optional<uint64_t> at = f->Put(views);
    ASSERT_TRUE(at.has_value()) << c.name;
    held.push_back({*at, want});
    const uint64_t room = f->Reserve(want.size());
    later.emplace_back(room, &c);
    held.push_back({room, want});
  }
  EXPECT_EQ(f->HeldBytes(), [&] {
    uint64_t n = 0;
    for (const Held& h : held) n += h.want.size();
    return n;
  }());
  // The reserved rooms are filled last first.
  for (auto it = later.rbegin(); it != later.rend(); ++it) {
    std::vector<std::string_view> views(it->second->pieces.begin(), it->second->pieces.end());
    EXPECT_TRUE(f->WriteAt(it->first, views)) << it->second->name;
  }
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(cases[i / 2].name + (i % 2 ? ", written later" : ", put"));
    EXPECT_EQ(f->Get(held[i].at, held[i].want.size()).value_or("(unread)"), held[i].want);
  }
  for (const Held& h : held) f->Release(h.at, h.want.size());
  EXPECT_EQ(f->HeldBytes(), 0u);
  EXPECT_EQ(f->AllocatedBytes(), 0u);
}

// How many descriptors of this process name a file that starts with `prefix`.
size_t descriptorsNamed(std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(prefix)) ++n;
  }
  return n;
}

// The file is one in memory, so that neither the exit nor the ledger's end
// frees a file on disk; a missing directory is made as for a file there.
TEST(SpillFileTest, TheFileIsInMemory) {
  tw::testing::TempDir tmp;
  const size_t before = descriptorsNamed("/memfd:tarnwick-turn-events");
  std::unique_ptr<SpillFile> f = SpillFile::Open(tmp.Join("spill"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("spill")));
  EXPECT_EQ(descriptorsNamed("/memfd:tarnwick-turn-events"), before + 1);
  EXPECT_EQ(descriptorsNamed(tmp.Join("spill")), 0u);
  const std::string text(200000, 'q');
  std::optional<uint64_t> at = f->Put(text);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(f->Get(*at, text.size()).value_or(""), text);
  EXPECT_GE(f->AllocatedBytes(), text.size());
  f->Release(*at, text.size());
  EXPECT_EQ(f->AllocatedBytes(), 0u);
  f.reset();
  EXPECT_EQ(descriptorsNamed("/memfd:tarnwick-turn-events"), before);
}

TEST(SpillFileTest, NoFileWithoutAUsableDirectory) {
  tw::testing::TempDir tmp;
  tmp.WriteFile("plain", "x");
  EXPECT_EQ(SpillFile::Open(""), nullptr);
  EXPECT_EQ(SpillFile::Open(tmp.Join("plain")), nullptr);
  EXPECT_EQ(SpillFile::Open(tmp.Join("missing/deeper")), nullptr);
}

}  // namespace
}  // namespace tw::turnevent
