#include "subagentpersist/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/conversation_session.h"
#include "base/path.h"
#include "provider/message.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/temp_home.h"

namespace tw::subagentpersist {
namespace {

provider::Message message(std::string role, std::string text) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  m.id = agent::NewMessageID();
  return m;
}

class SubagentPersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parent = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir_.path()));
    ASSERT_TRUE(parent.ok()) << parent.error().Message();
    parent_ = *parent;
    auto nested = parent_->Subagents();
    ASSERT_TRUE(nested.ok()) << nested.error().Message();
    store_ = std::make_shared<Store>(*nested);
  }
  void TearDown() override { ASSERT_FALSE(parent_->Shutdown(Background())); }

  agent::SubagentSpec spec() {
    agent::SubagentSpec s;
    s.Kind = "task";
    s.Name = "task";
    s.WorkspaceRoot = dir_.path();
    s.ParentSession = "parent-1";
    s.SystemPrompt = "You are a focused helper.";
    return s;
  }

  tw::testing::TempDir dir_;
  std::shared_ptr<session::Service> parent_;
  std::shared_ptr<Store> store_;
};

TEST_F(SubagentPersistTest, ARunsTranscriptIsAChildSessionBesideItsRecord) {
  EXPECT_EQ(store_->Root(), JoinPath(dir_.path(), ".subagents"));
  std::shared_ptr<agent::SubagentStore> runs = agent::NewSubagentStore(store_);
  ASSERT_NE(runs, nullptr);
  auto run = runs->PrepareFresh(spec());
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const std::string ref = (*run)->Ref;
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(store_->Root(), ref + ".meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(JoinPath(store_->Root(), ref).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The child's runtime is held as a running subagent execution.
  auto nested = parent_->Subagents();
  std::shared_ptr<session::Runtime> rt = (*nested)->Runtime("local", ref);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->activitySnapshot().phase, "running");
  EXPECT_EQ(rt->activitySnapshot().activity, "subagent");

  auto* recorder = dynamic_cast<agent::SessionEventRecorder*>((*run)->Persistence.get());
  ASSERT_NE(recorder, nullptr);
  const std::string answer(30000, 'a');
  ASSERT_FALSE(
      recorder->RecordSessionMessages(Background(), "answer", {message("user", "look"), message("assistant", answer)}));
  ASSERT_FALSE((*run)->Persistence->Flush(Background()));
  ASSERT_FALSE(runs->SaveCompleted(run->get()));
  ASSERT_FALSE((*run)->Release());
  EXPECT_EQ((*nested)->Runtime("local", ref), nullptr) << "closing the transcript lets the child session go";

  auto final_answer = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(final_answer.ok()) << final_answer.error().Message();
  EXPECT_EQ(*final_answer->answer, answer);
  EXPECT_EQ(final_answer->status, "completed");

  // A parent pages through one answer a call at a time: while the record
  // and the transcript stay as they were, the answer read is reused; a new
  // record or a touched log makes the next call read the transcript again.
  auto again = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->answer.get(), final_answer->answer.get());
  EXPECT_FALSE(runs->ReadFinalAnswer(ref, "parent-2", dir_.path()).ok()) << "the lineage rule holds for reuse too";
  agent::SubagentMeta failed = (*run)->Meta;
  failed.status = "failed";
  failed.outcome = "failed";
  ASSERT_FALSE(runs->saveMeta(failed));
  auto rewritten = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Message();
  EXPECT_EQ(rewritten->status, "failed");
  EXPECT_NE(rewritten->answer.get(), final_answer->answer.get());
  EXPECT_EQ(*rewritten->answer, answer);
  const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(store_->Root(), ref, "events.frames").c_str(), times, 0), 0);
  auto touched = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(touched.ok()) << touched.error().Message();
  EXPECT_NE(touched->answer.get(), rewritten->answer.get());
  EXPECT_EQ(*touched->answer, answer);
  auto messages = store_->Read(Background(), ref);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].role, "system");
  EXPECT_EQ((*messages)[0].content.view(), "You are a focused helper.");

  ASSERT_FALSE(store_->Delete(Background(), ref));
  EXPECT_FALSE(store_->Read(Background(), ref).ok());
  EXPECT_FALSE(store_->Delete(Background(), ref)) << "an unknown session is no failure";
}

TEST_F(SubagentPersistTest, TranscriptRules) {
  agent::SubagentMeta meta;
  meta.ref = "sa_20260101_000000_000000000_0123456789ab";
  meta.workspace_root = dir_.path();
  provider::Message no_id = message("user", "hi");
  no_id.id.clear();
  auto bad = store_->Create(Background(), meta, {no_id});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "subagent message requires a stable id");

  meta.ref = "sa_20260101_000000_000000000_0123456789ac";
  auto t = store_->Create(Background(), meta, {message("system", "s")});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto* transcript = dynamic_cast<Transcript*>(t->get());
  ASSERT_NE(transcript, nullptr);
  EXPECT_FALSE(transcript->Cancel());
  int cancels = 0;
  transcript->SetCancellation([&] { ++cancels; });
  auto nested = parent_->Subagents();
  std::shared_ptr<session::Runtime> rt = (*nested)->Runtime("local", meta.ref);
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->Cancel()) << "the runtime's cancel reaches the run";
  EXPECT_EQ(cancels, 1);
  ASSERT_FALSE((*t)->Close(Background()));
  EXPECT_FALSE((*t)->Close(Background()));
  EXPECT_FALSE(transcript->Cancel());
  EXPECT_EQ((*t)->Flush(Background()).Message(), "session execution generation no longer owns commit authority");
  EXPECT_TRUE(Is(transcript->RecordSessionMessages(Background(), "late", {message("assistant", "x")}),
                 session::ErrStaleExecutionGeneration));
}

}  // namespace
}  // namespace tw::subagentpersist
