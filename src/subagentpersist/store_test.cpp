/*
 * Runs the store against a session service on a temporary directory, so results are checked both
 * through the API and in the files and commits left behind. The fixture builds a parent service,
 * takes its nested child service and puts a Store on top. One test drives the store through the
 * subagent run layer; the others create transcripts directly and follow refusals, repeated
 * batches, cancellation and reopening. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a call that returns one means the call succeeded.
 */
#include "subagentpersist/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "agent/conversation_session.h"
#include "agent/session_checkpoint.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "provider/message.h"
#include "session/commit.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/temp_home.h"

namespace tw::subagentpersist {
namespace {

// Takes a fresh id on each call, so two messages with the same text still count as different ones.
// A test that wants a repetition must reuse the object.
provider::Message message(std::string role, std::string text) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  m.id = agent::NewMessageID();
  return m;
}

class SubagentPersistTest : public ::testing::Test {
 protected:
  // The store gets the nested service, while parent_ is kept for shutdown and for reaching the
  // child runtimes. The asserts stop the set-up before a failed result is dereferenced.
  void SetUp() override {
    auto parent = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir_.path()));
    ASSERT_TRUE(parent.ok()) << parent.error().Message();
    parent_ = *parent;
    auto nested = parent_->Subagents();
    ASSERT_TRUE(nested.ok()) << nested.error().Message();
    store_ = std::make_shared<Store>(*nested);
  }
  void TearDown() override { ASSERT_FALSE(parent_->Shutdown(Background())); }

  // The parent session and workspace are given again to ReadFinalAnswer, which refuses another
  // parent. The system prompt later turns up as the first stored message.
  agent::SubagentSpec spec() {
    agent::SubagentSpec s;
    s.Kind = "task";
    s.Name = "task";
    s.WorkspaceRoot = dir_.path();
    s.ParentSession = "parent-1";
    s.SystemPrompt = "You are a focused helper.";
    return s;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the store and
  // service are released before their directory.
  tw::testing::TempDir dir_;
  std::shared_ptr<session::Service> parent_;
  std::shared_ptr<Store> store_;
};

// Follows one run from preparation to deletion and checks what each layer shows of it: files,
// runtime, answer and stored messages.
TEST_F(SubagentPersistTest, ARunsTranscriptIsAChildSessionBesideItsRecord) {
  EXPECT_EQ(store_->Root(), JoinPath(dir_.path(), ".subagents"));
  std::shared_ptr<agent::SubagentStore> runs = agent::NewSubagentStore(store_);
  ASSERT_NE(runs, nullptr);
  auto run = runs->PrepareFresh(spec());
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const std::string ref = (*run)->Ref;
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(store_->Root(), ref + ".meta.json").c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(JoinPath(store_->Root(), ref).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The child's runtime is held as a running subagent execution.
  auto nested = parent_->Subagents();
  std::shared_ptr<session::Runtime> rt = (*nested)->Runtime("local", ref);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->activitySnapshot().phase, "running");
  EXPECT_EQ(rt->activitySnapshot().activity, "subagent");

  // The run holds its transcript through a more general interface, so the recorder is reached by a
  // cast across to another base class of the same object.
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
  // Comparing pointers, not text, is what shows the reuse: a second read of the log would give an
  // equal string in another object.
  EXPECT_EQ(again->answer.get(), final_answer->answer.get());
  EXPECT_FALSE(runs->ReadFinalAnswer(ref, "parent-2", dir_.path()).ok()) << "the lineage rule holds for reuse too";
  agent::SubagentMeta failed = (*run)->Meta;
  failed.status = "failed";
  failed.outcome = "failed";
  ASSERT_FALSE(runs->saveMeta(failed));
  auto rewritten = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Message();
  EXPECT_EQ(rewritten->status, "failed");
  // The failed status is a new record, so the answer is read afresh: another object with the same
  // text.
  EXPECT_NE(rewritten->answer.get(), final_answer->answer.get());
  EXPECT_EQ(*rewritten->answer, answer);
  // UTIME_OMIT leaves the access time alone, and the modification time becomes one second after
  // the epoch. The log's bytes do not change, so the new read can come only from the file's stamp.
  const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(store_->Root(), ref, "events.frames").c_str(), times, 0), 0);
  auto touched = runs->ReadFinalAnswer(ref, "parent-1", dir_.path());
  ASSERT_TRUE(touched.ok()) << touched.error().Message();
  EXPECT_NE(touched->answer.get(), rewritten->answer.get());
  EXPECT_EQ(*touched->answer, answer);
  auto messages = store_->Read(Background(), ref);
  ASSERT_TRUE(messages.ok());
  // The system prompt recorded at creation and the two messages recorded under "answer" make
  // three.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].role, "system");
  EXPECT_EQ((*messages)[0].content.view(), "You are a focused helper.");

  ASSERT_FALSE(store_->Delete(Background(), ref));
  EXPECT_FALSE(store_->Read(Background(), ref).ok());
  EXPECT_FALSE(store_->Delete(Background(), ref)) << "an unknown session is no failure";
}

// Covers the edges of a transcript's life: a refused creation, cancelling before and after a step
// is set, and calls made after closing.
TEST_F(SubagentPersistTest, TranscriptRules) {
  agent::SubagentMeta meta;
  meta.ref = "sa_20260101_000000_000000000_0123456789ab";
  meta.workspace_root = dir_.path();
  // The helper assigns an id, so it has to be cleared by hand to get a message that is refused.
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
  // Goes through the execution control and not through Transcript::Cancel; both end in the same
  // stored step.
  EXPECT_TRUE(rt->Cancel()) << "the runtime's cancel reaches the run";
  EXPECT_EQ(cancels, 1);
  ASSERT_FALSE((*t)->Close(Background()));
  // The second call returns the stored result of the first, here no error.
  EXPECT_FALSE((*t)->Close(Background()));
  EXPECT_FALSE(transcript->Cancel());
  EXPECT_EQ((*t)->Flush(Background()).Message(), "session execution generation no longer owns commit authority");
  EXPECT_EQ((*t)->Flush(Background()).Message(), "session execution generation no longer owns commit authority");
  // The closed flag is looked at before any messages are collected, so this fails even though no
  // conversation is bound.
  EXPECT_EQ(transcript->CheckpointSession(Background(), "any").Message(),
            "session execution generation no longer owns commit authority");
  // The message has a valid id and is encoded first; the refusal comes from commitLocked.
  EXPECT_TRUE(Is(transcript->RecordSessionMessages(Background(), "late", {message("assistant", "x")}),
                 session::ErrStaleExecutionGeneration));
}

// Records each kind of batch, then reads the log back and compares operation ids and payloads. The
// checks at the end depend on the number and order of the records made along the way, so a new
// record here changes them too.
TEST_F(SubagentPersistTest, MessageBatchesAreNamedByTheirContent) {
  agent::SubagentMeta meta;
  meta.ref = "sa_20260101_000000_000000000_00000000000a";
  meta.workspace_root = dir_.path();
  auto t = store_->Create(Background(), meta, {message("system", "s")});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto* transcript = dynamic_cast<Transcript*>(t->get());
  ASSERT_NE(transcript, nullptr);
  auto nested = parent_->Subagents();
  std::shared_ptr<session::Runtime> rt = (*nested)->Runtime("local", meta.ref);
  ASSERT_NE(rt, nullptr);
  const std::shared_ptr<session::Session> s = rt->Session();

  const std::vector<provider::Message> batch = {message("user", "look"), message("assistant", "seen")};
  ASSERT_FALSE(transcript->RecordSessionMessages(Background(), "answer", batch));
  // The same batch object gives the same ids, payloads and hash. If the hash took in anything
  // unique to a call, the second commit would move this number on by two.
  const uint64_t after_first = s->EventSequence();
  ASSERT_FALSE(transcript->RecordSessionMessages(Background(), "answer", batch));
  EXPECT_EQ(s->EventSequence(), after_first) << "the second commit is a repetition of the first";

  // An empty list commits nothing; a blank id refuses the whole list.
  EXPECT_FALSE(transcript->RecordSessionMessages(Background(), "none", {}));
  // An empty list succeeds under a live context but still reports a cancelled one.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(transcript->RecordSessionMessages(done, "none", {}), kErrCanceled));
  provider::Message blank = message("assistant", "x");
  blank.id = "  ";
  // The valid first message is held back together with the blank one.
  EXPECT_EQ(transcript->RecordSessionMessages(Background(), "mixed", {message("user", "ok"), blank}).Message(),
            "subagent message requires a stable id");
  EXPECT_EQ(s->EventSequence(), after_first) << "nothing of a refused list is committed";

  // The copy keeps its id, so this is an edit of a recorded message, sent as a single event.
  provider::Message edited = batch[1];
  edited.content = "seen again";
  ASSERT_FALSE(transcript->RecordSessionMessageUpsert(Background(), "edit", edited));
  EXPECT_EQ(s->EventSequence(), after_first + 1);

  // The model context: no messages write an empty array; a blank
  // operation id is refused with neither flag set.
  Error err;
  // This commit also carries a maintenance record, so its batch holds two events under one
  // operation id.
  agent::SessionModelContextCommit commit;
  commit.operation_id = "op-1";
  commit.reason = "compaction";
  agent::SessionContextMaintenance maintenance;
  maintenance.generation = 3;
  maintenance.lineage_key = "lineage";
  maintenance.receipt = std::make_shared<agent::ContextMaintenanceReceipt>();
  maintenance.receipt->operation_id = "op-1";
  maintenance.receipt->status = "applied";
  maintenance.receipt->projection_version = 2;
  maintenance.projection_version = 2;
  commit.maintenance = maintenance;
  agent::SessionModelContextCommitResult res = transcript->RecordSessionModelContext(Background(), commit, &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.accepted);
  EXPECT_TRUE(res.durable);
  ASSERT_TRUE(transcript->SessionContextMaintenance().has_value());
  EXPECT_EQ(transcript->SessionContextMaintenance()->generation, 3u);
  agent::SessionModelContextCommit blank_op;
  blank_op.operation_id = " ";
  res = transcript->RecordSessionModelContext(Background(), blank_op, &err);
  EXPECT_EQ(err.Message(), "subagent context commit requires an operation id");
  EXPECT_FALSE(res.accepted || res.durable);

  err = {};
  // The next batch is named by a hash of this record, so the changed values also give it a new
  // operation id.
  maintenance.generation = 4;
  maintenance.receipt->operation_id = "op-2";
  res = transcript->RecordSessionContextMaintenance(Background(), maintenance, &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.accepted && res.durable);
  EXPECT_EQ(transcript->SessionContextMaintenance()->generation, 4u);

  const std::string identity = transcript->ProviderCacheSessionIdentity();
  // The length is given because a string built from a plain literal ends at the first NUL.
  // "subagent", NUL, "local" and NUL take 8 + 1 + 5 + 1 = 15 bytes.
  EXPECT_EQ(identity, std::string("subagent\0local\0", 15) + meta.ref + std::string("\0", 1) + s->StorageGeneration());
  // With no conversation bound this only flushes, so it adds nothing to the operations counted
  // below.
  ASSERT_FALSE(transcript->CheckpointSession(Background(), "before_model"));
  ASSERT_FALSE((*t)->Close(Background()));

  // What the log holds: the operation identifiers and the payloads.
  std::vector<session::Commit> commits;
  ASSERT_FALSE((*nested)->Query()->StreamSession(Background(), "local", meta.ref, [&](const session::Commit& c) {
    commits.push_back(c);
    return Error{};
  }));
  std::vector<std::string> ops;
  std::string context_payload;
  for (const session::Commit& c : commits) {
    // Commits whose id has another prefix are left out of the count. The second prefix is the one
    // that catches "model-context-maintenance".
    if (c.operation_id.starts_with("message/") || c.operation_id.starts_with("model-context") ||
        c.operation_id.starts_with("context-maintenance")) {
      ops.push_back(c.operation_id);
    }
    for (const session::Event& e : c.events) {
      if (e.kind == "model/context-replace") context_payload = std::string(e.payload.str());
    }
  }
  // Initial prompt, answer, edit, context replacement and maintenance. The repeated batch, the
  // empty lists and the refused calls add none.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_TRUE(std::regex_match(ops[0], std::regex("message/complete:initial-prompt:[0-9a-f]{64}"))) << ops[0];
  EXPECT_TRUE(std::regex_match(ops[1], std::regex("message/complete:answer:[0-9a-f]{64}"))) << ops[1];
  EXPECT_TRUE(std::regex_match(ops[2], std::regex("message/upsert:edit:[0-9a-f]{64}"))) << ops[2];
  EXPECT_EQ(ops[3], "model-context-maintenance:op-1");
  EXPECT_TRUE(std::regex_match(ops[4], std::regex("context-maintenance:[0-9a-f]{64}"))) << ops[4];
  EXPECT_EQ(context_payload, "{\"messages\":[],\"reason\":\"compaction\"}");

  // The identifier hashes the event list as the writer encodes it.
  std::vector<session::Event> events;
  // Rebuilds the payload wrapper by hand and leaves id and sequence unset, as messageEvents does.
  // A change of spacing or key order there would show up as another hash.
  for (const provider::Message& m : batch) {
    auto text = m.MarshalJSON();
    ASSERT_TRUE(text.ok());
    session::Event e;
    e.kind = "message/complete";
    e.payload = json::RawMessage("{\"message\":" + *text + "}");
    events.push_back(e);
  }
  auto op = batchOperationID("message/complete", "answer", events);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(*op, ops[1]);
  // Ties the encoding written out in batchOperationID to the general one for events: both must
  // give the same bytes, or the hashes differ.
  auto encoded = json::Marshal(events);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*op, "message/complete:answer:" + Sha256Hex(*encoded));
}

// Checks that an execution is exclusive, that a refused open leaves the holder working and that
// closing frees the session for the next one.
TEST_F(SubagentPersistTest, OneExecutionAtATimeAndCancelOutsideTheLock) {
  agent::SubagentMeta meta;
  meta.ref = "sa_20260101_000000_000000000_00000000000b";
  meta.workspace_root = dir_.path();
  auto first = store_->Create(Background(), meta, {message("system", "s")});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto nested = parent_->Subagents();
  std::shared_ptr<session::Runtime> rt = (*nested)->Runtime("local", meta.ref);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->ExecutionSnapshot().activity, "subagent");

  auto second = store_->Open(Background(), meta.ref);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "subagent transcript is already running: session runtime already has an activity");

  // The run's cancel step clears its own registration, which takes the
  // transcript's lock: it must run outside it.
  auto* transcript = dynamic_cast<Transcript*>(first->get());
  int cancels = 0;
  // The count goes up after the stored function has been replaced, so the callback relies on
  // Cancel having called a copy of it.
  transcript->SetCancellation([&] {
    transcript->SetCancellation(nullptr);
    ++cancels;
  });
  EXPECT_TRUE(rt->Cancel());
  rt->waitTasksForTest();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(transcript->Cancel()) << "the registration was cleared";
  ASSERT_FALSE((*first)->Close(Background()));

  // Closed, the session can be bound again, and the refused open left no
  // binding behind that would keep the runtime.
  auto reopened = store_->Open(Background(), meta.ref);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  auto* again = dynamic_cast<Transcript*>(reopened->get());
  ASSERT_FALSE(again->RecordSessionMessages(Background(), "more", {message("user", "again")}));
  ASSERT_FALSE((*reopened)->Close(Background()));
  // Null shows that the bindings are gone; one kept by the refused open would still hold the
  // runtime here.
  EXPECT_EQ((*nested)->Runtime("local", meta.ref), nullptr);
  auto messages = store_->Read(Background(), meta.ref);
  ASSERT_TRUE(messages.ok()) << messages.error().Message();
  // The system message comes from the first transcript and the other from the second, so reopening
  // continued the same session.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].content.view(), "again");

  // Resolving this reference finds no session, and Delete turns that into success before it asks
  // the service to delete anything.
  EXPECT_FALSE(store_->Delete(Background(), "sa_20260101_000000_000000000_0000000000ff"))
      << "deleting a subagent that was never created succeeds";
}

}  // namespace
}  // namespace tw::subagentpersist
