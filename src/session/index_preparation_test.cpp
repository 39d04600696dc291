#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "session/errors.h"
#include "session/log_fixture_test_util.h"
#include "session/query.h"
#include "session/recovery_cache.h"
#include "session/test_util.h"
#include "testing/wait.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::CommitOf;
using testutil::Ev;
using testutil::MessagePayload;

class IndexPreparationTest : public testutil::SessionDirFixture {
 protected:
  void SetUp() override {
    SessionDirFixture::SetUp();
    persistence_ = std::make_shared<FilesystemPersistence>(Dir(dir_));
    query_ = Query::newQuery("local", persistence_, {});
  }
  void TearDown() override {
    if (query_) (void)query_->Close();
    SessionDirFixture::TearDown();
  }
  Result<MessageHistoryPage> PageWhenDone() {
    tw::testing::Eventually([&] {
      auto p = query_->HistoryPage(Context(), "local", "s1", "", 0);
      return !p.ok() || p->status != "preparing";
    });
    return query_->HistoryPage(Context(), "local", "s1", "", 0);
  }

  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Query> query_;
};

TEST_F(IndexPreparationTest, AFailureIsKeptOnlyWhileTheLogIsUnchanged) {
  append({CommitOf({Ev(1, "message/complete", MessagePayload("m1", "user", "hello")),
                    Ev(2, "message/complete", MessagePayload("m2", "assistant", "hi"))})});
  const std::string log = JoinPath(dir_, kLogFile);
  const auto good_size = fs::file_size(log);
  auto m = readStoredManifest(JoinPath(dir_, kManifestFile));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(ensureStorageIdentity(dir_, *m).ok());
  // A "message/complete" whose payload is a bare string.
  append({testutil::MakeCommit(3, 1, store().Manifest().writer_generation)});
  closeStore();

  auto failed = PageWhenDone();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrDamagedStore)) << failed.error().Message();
  // The same owner and the same log: the kept failure answers at once.
  auto again = query_->HistoryPage(Context(), "local", "s1", "", 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), failed.error().Message());

  // The log changes (the damaged commit is cut off): a new build runs and
  // the history is served, without waiting for the owner to end.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(good_size)), 0);
  auto page = PageWhenDone();
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status, "ready");
  EXPECT_EQ(page->messages.size(), 2u);
}

}  // namespace
}  // namespace tw::session
