#pragma once

// A real session directory with a log for the cache tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "session/projection_test_util.h"
#include "session/store.h"
#include "testing/temp_home.h"

namespace tw::session::testutil {

// Turns generated commits into commits the log store accepts: framed codec,
// the store's writer generation, event ids, fresh commit ids and hashes.
inline std::vector<Commit> ForLog(std::vector<Commit> commits, uint64_t writer_generation) {
  for (Commit& c : commits) {
    c.schema_version = 4;
    c.codec = "tarnwick.session.linear/v4";
    c.record_type = "commit";
    c.id = randomID();
    c.writer_generation = writer_generation;
    for (Event& e : c.events) e.id = "e" + std::to_string(e.sequence);
    c.operation_hash = *hashOperation("s1", c.turn_id, c.events);
  }
  return commits;
}

class SessionDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<tw::testing::TempDir>();
    dir_ = JoinPath(root_->path(), "sessions-v4/s1");
    ASSERT_FALSE(createSessionDir(dir_, "s1", WallTime(std::chrono::seconds(1'700'000'000))));
  }
  void TearDown() override {
    if (store_) (void)store_->Close(Context());
  }

  Store& store() {
    if (!store_) {
      auto s = openStoreForWriting(Context(), dir_);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  void closeStore() {
    if (store_) (void)store_->Close(Context());
    store_.reset();
  }
  // Appends generated commits; returns them as written.
  std::vector<Commit> append(std::vector<Commit> generated) {
    std::vector<Commit> commits = ForLog(std::move(generated), store().Manifest().writer_generation);
    Error err = store().Append(Context(), commits);
    EXPECT_FALSE(err) << err.Message();
    return commits;
  }

  std::unique_ptr<tw::testing::TempDir> root_;
  std::string dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace tw::session::testutil
