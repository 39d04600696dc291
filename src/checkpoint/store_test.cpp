#include "checkpoint/store.h"

#include "gtest/gtest.h"

namespace tw::checkpoint {
namespace {

class countingStore : public Store {
 public:
  void SetSessionID(std::string_view id) override { id_ = std::string(id); }
  Error FreezeSnapshot(const std::function<Error()>& fn) override { return fn(); }
  std::string id_;
};

TEST(CheckpointStoreTest, DefaultBarrierAndFactory) {
  auto s = New("", "/w", {});
  ASSERT_TRUE(s);
  s->SetSessionID("s1");
  int ran = 0;
  EXPECT_FALSE(s->FreezeSnapshot([&] {
    ran++;
    // A nested freeze finds the barrier held.
    EXPECT_EQ(s->FreezeSnapshot([] { return Error(); }).Message(), "file checkpoints have an active writer or rewind");
    return Error();
  }));
  EXPECT_EQ(ran, 1);

  auto made = std::make_shared<countingStore>();
  std::string seen_dir;
  SetStoreFactory([&](std::string_view dir, std::string_view, const Options&) {
    seen_dir = std::string(dir);
    return made;
  });
  EXPECT_EQ(New("/d/file-checkpoints", "/w", {}), made);
  EXPECT_EQ(seen_dir, "/d/file-checkpoints");
  SetStoreFactory(nullptr);
  EXPECT_NE(New("", "", {}), made);
}

}  // namespace
}  // namespace tw::checkpoint
