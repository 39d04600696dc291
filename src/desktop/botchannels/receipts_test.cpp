/*
 * Exercises the receipts journal through real files in a temporary directory. The tests claim
 * keys, then read the file back to see exactly what was stored, or write a prepared journal first
 * and check how Claim answers it. Refused journals must keep their content.
 */
#include "desktop/botchannels/receipts.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/temp_home.h"

namespace tw::desktop::botchannels {
namespace {

class ReceiptsTest : public ::testing::Test {
 protected:
  std::string path() const { return tmp_.Join("acct.receipts.json"); }
  testing::TempDir tmp_;
};

TEST_F(ReceiptsTest, FirstClaimWinsAndOnlyDigestsAreStored) {
  Receipts r(path());
  // The NUL is appended as a character because a C string literal would end at it.
  const std::string key = std::string("chat-1") + '\0' + "m-1";
  Result<bool> first = r.Claim(key);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  const std::string after = tmp_.ReadFile("acct.receipts.json");
  EXPECT_EQ(after, "[\"" + Sha256Hex(key) + "\"]");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<bool> second = r.Claim(key);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  // A repeated claim leaves the journal's content as it was.
  EXPECT_EQ(tmp_.ReadFile("acct.receipts.json"), after);
  // Keys that differ only after the NUL are different keys.
  EXPECT_TRUE(*r.Claim(std::string("chat-1") + '\0' + "m-2"));
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".receipts-")) << e.path();
  }
}

TEST_F(ReceiptsTest, DamagedJournals) {
  Receipts r(path());
  // The file is written anew in each round, so "k" is unclaimed again and both forms must act as
  // an empty journal.
  for (std::string_view empty : {"", "null"}) {
    tmp_.WriteFile("acct.receipts.json", empty, 0600);
    Result<bool> got = r.Claim("k");
    ASSERT_TRUE(got.ok()) << empty;
    EXPECT_TRUE(*got);
  }
  // In turn: not an array, an element that is not text, a cut-off array, and a bare string.
  for (std::string_view bad : {"{}", "[1]", "[\"a\",", "\"x\""}) {
    tmp_.WriteFile("acct.receipts.json", bad, 0600);
    Result<bool> got = r.Claim("k");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid bot receipts");
    EXPECT_EQ(tmp_.ReadFile("acct.receipts.json"), bad);
  }
  // 2097152 spaces and two brackets are valid JSON two bytes over the limit, so size alone causes
  // the refusal.
  tmp_.WriteFile("acct.receipts.json", "[" + std::string(2 << 20, ' ') + "]", 0600);
  Result<bool> big = r.Claim("k");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "invalid bot receipts");
  std::filesystem::remove(path());
  // A directory in the file's place makes the read fail with an errno other than ENOENT.
  std::filesystem::create_directory(path());
  Result<bool> dir = r.Claim("k");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "cannot read bot receipts");
}

TEST_F(ReceiptsTest, FullJournal) {
  std::string text = "[";
  // 20000 digests of 64 digits, with quotes, commas and brackets, take 1340001 bytes. That is
  // below the byte limit, so the count is what fills the journal.
  for (size_t i = 0; i < kMaxReceipts; ++i) text += (i ? ",\"" : "\"") + Sha256Hex("k" + std::to_string(i)) + "\"";
  text += "]";
  tmp_.WriteFile("acct.receipts.json", text, 0600);
  Receipts r(path());
  // "k7" is among the stored keys and is still answered as a duplicate although the journal is
  // full.
  Result<bool> stored = r.Claim("k7");
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
  Result<bool> fresh = r.Claim("new");
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().Message(), "bot receipt journal is full; archive this connection before continuing");
  EXPECT_EQ(tmp_.ReadFile("acct.receipts.json"), text);
}

}  // namespace
}  // namespace tw::desktop::botchannels
