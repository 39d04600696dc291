/*
 * Forks sessions through a Service over a temporary root, then reads the child's manifest, header
 * and log back from disk to check what was published. Sources come in two forms: the live session
 * "parent", filled through the fixture's Commit, and logs encoded straight into a directory from
 * StoredTurns, which no runtime holds. A plain Turn makes four events, so turn N ends at sequence
 * 4N, and most boundaries and counts below follow from that. LogFrames and Recompressed work on
 * the log's raw bytes, to tell a frame that was copied from one that was encoded again. The last
 * test needs no session and hands projections directly to the functions that choose a cut.
 */
#include "session/fork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/projection_test_util.h"
#include "session/service.h"
#include "session/store.h"
#include "session/test_util.h"
#include "session/zstd_codec.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessagePayload;

// Sets just the kind and payload; id and sequence keep their defaults, and StoredTurns fills them
// in for the logs it builds.
Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// One whole turn as one batch: start, question, answer, end. The positions matter, because tests
// replace events[1] (question) or events[2] (answer) by index. With a leading event there are five
// events and turn/start is the second.
Batch Turn(const std::string& turn, bool leading_event = false) {
  Batch b;
  b.operation_id = "op-" + turn;
  b.turn_id = turn;
  // A message before the turn's start inside the same batch: the sequence
  // just before the turn is then inside the batch.
  if (leading_event) b.events.push_back(E("message/complete", MessagePayload(turn + "-n", "user", "note")));
  b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  // Message ids are built from the turn's name, so two turns of one session do not share an id.
  b.events.push_back(E("message/complete", MessagePayload(turn + "-u", "user", "question " + turn)));
  b.events.push_back(E("message/complete", MessagePayload(turn + "-a", "assistant", "answer " + turn)));
  b.events.push_back(E("turn/end", R"({"status":"completed"})"));
  return b;
}

// Stored commits of session `session_id` for turns t1..tN (each as Turn
// makes it, then changed by `adjust`), numbered from sequence 1.
std::vector<tw::session::Commit> StoredTurns(const std::string& session_id, int turns,
                                             const std::function<void(int, Batch&)>& adjust = nullptr) {
  std::vector<tw::session::Commit> commits;
  // Runs on across commits without a gap: with four events a turn, t1 holds 1 to 4, t2 5 to 8 and
  // t3 9 to 12.
  uint64_t next = 1;
  for (int i = 1; i <= turns; ++i) {
    Batch b = Turn("t" + std::to_string(i));
    // Must come before the count, the sequences and the hash are taken, so that all three describe
    // the changed events.
    if (adjust) adjust(i, b);
    tw::session::Commit& c = commits.emplace_back();
    c.schema_version = kManifestSchemaVersion;
    c.codec = kFramedCodec;
    c.record_type = kCommitRecordType;
    // Random ids differ on each run, so tests work out expected values from the returned commits
    // instead of using literals.
    c.id = randomID();
    c.operation_id = b.operation_id;
    c.turn_id = b.turn_id;
    c.first_sequence = next;
    c.event_count = static_cast<int64_t>(b.events.size());
    c.writer_generation = 1;
    c.created_at.value = std::chrono::system_clock::now();
    for (Event e : b.events) {
      e.id = randomID();
      e.sequence = next++;
      c.events.push_back(std::move(e));
    }
    // Computed last, once the events carry their ids and sequences. The session id is an input
    // too: the same events hash differently under a child's id, which the long fork test relies
    // on.
    c.operation_hash = *hashOperation(session_id, c.turn_id, c.events);
  }
  return commits;
}

// Forks turn args[1] of the stored session "parent" in root args[0] with
// operation id args[2]; the test kills it at some point.
TW_TEST_HELPER(ForkHelper) {
  auto service = *Service::NewService("local", std::make_shared<FilesystemPersistence>(args.at(0)));
  ForkRequest req;
  req.source = SessionRef{"local", "parent"};
  req.turn_id = args.at(1);
  // The end of t1 when it is a plain four-event turn, so this helper suits a source whose forked
  // turn ends at sequence 4.
  req.boundary_sequence = 4;
  req.operation_id = args.at(2);
  // Sent after the service is built and just before the fork, so the test's delay is spent on the
  // fork and not on process start.
  tw::testing::SignalReady();
  auto r = service->CreateFork(Context(), req);
  (void)service->Shutdown(Context());
  return r.ok() ? 0 : 1;
}

// Gives each test a service over its own root and one live session, "parent", with no commits yet.
// Tests that need a stored source either close "parent" or write another session directory beside
// it.
class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence_ = std::make_shared<FilesystemPersistence>(root_);
    service_ = *Service::NewService("local", persistence_);
    CreateOptions o;
    o.session_id = "parent";
    // A fork request without a cwd gives the child this one, as the first test checks in the
    // child's header.
    o.cwd = "/work/project";
    auto rt = service_->Create(Context(), o);
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    parent_ = *rt;
  }
  void TearDown() override { (void)service_->Shutdown(Context()); }
  // This member hides the type of the same name inside the fixture, which is why the tests spell
  // out tw::session::Commit. A failed ASSERT here ends just this helper, and the test body carries
  // on.
  void Commit(const Batch& b) {
    auto c = parent_->Session()->Append(Context(), b);
    ASSERT_TRUE(c.ok()) << c.error().Message();
  }
  // The boundary is the cut the caller expects; if it is not the turn's actual one, the fork is
  // refused as stale_source. Child id, operation id and cwd stay empty, and tests on another
  // session overwrite source.session_id.
  ForkRequest Request(std::string turn, uint64_t boundary) {
    ForkRequest r;
    r.source = SessionRef{"local", "parent"};
    r.turn_id = std::move(turn);
    r.boundary_sequence = boundary;
    return r;
  }

  // Must stay above root_, whose initializer uses it; members are initialized in the order they
  // are declared. It is also destroyed after the service and persistence that work beneath it.
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<Runtime> parent_;
};

// With an operation id and no child id, the child's id is derived from the request, so a repeated
// request finds the directory made the first time and answers from it.
TEST_F(ForkTest, CreateForkIsRepeatableAndBuildsAFaithfulChild) {
  Commit(Turn("t1"));
  Commit(Turn("t2"));
  auto set = service_->ForkTargetSetFor(Context(), SessionRef{"local", "parent"});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_EQ(set->targets.size(), 2u);
  EXPECT_TRUE(set->verifiable);
  EXPECT_EQ(set->targets[0].turn_number, 1);
  EXPECT_TRUE(set->targets[0].available);
  EXPECT_EQ(set->targets[0].boundary_sequence, 4u);

  ForkRequest req = Request("t1", 4);
  req.operation_id = "op-fork-1";
  auto first = service_->CreateFork(Context(), req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string child_dir = JoinPath(root_, first->child.session_id);
  // The NULs are appended as single characters because a literal with embedded NULs would be cut
  // at the first one when converted to a string.
  EXPECT_EQ(first->child.session_id,
            deterministicID(std::string("fork") + '\0' + "parent" + '\0' + "t1" + '\0' + "op-fork-1"));
  // The manifest's inode is the witness: replacing the file by a rename would put a different
  // inode at this path.
  struct stat before{};
  ASSERT_EQ(::stat(JoinPath(child_dir, kManifestFile).c_str(), &before), 0);

  auto second = service_->CreateFork(Context(), req);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->child, first->child);
  struct stat after{};
  ASSERT_EQ(::stat(JoinPath(child_dir, kManifestFile).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // nothing written the second time

  // Read before the child is opened below, while the directory is still as the fork left it.
  auto m = readStoredManifest(JoinPath(child_dir, kManifestFile));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->inherited_events, 4u);
  EXPECT_EQ(m->writer_generation, 0u);
  ASSERT_TRUE(m->source);
  EXPECT_EQ(m->source->path, JoinPath(root_, "parent"));
  // The path names the parent, but the size is that of the child's own log, which holds t1 without
  // t2.
  EXPECT_EQ(m->source->size, static_cast<int64_t>(fs::file_size(JoinPath(child_dir, kLogFile))));
  auto h = readSessionHeader(child_dir, m->session_id);
  ASSERT_TRUE(h.ok() && h->found);
  EXPECT_EQ(h->header.origin, "fork");
  EXPECT_EQ(h->header.parent_session_id, "parent");
  EXPECT_EQ(h->header.cwd, "/work/project");
  ReplayResult replayed = Replay(child_dir);
  ASSERT_FALSE(replayed.error);
  ASSERT_EQ(replayed.commits.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the parent's
  // commit id follows the prefix.
  EXPECT_EQ(replayed.commits[0].operation_id.rfind("inherit:parent:", 0), 0u);
  // The inherited commit carries generation 1 although the child's manifest still says 0.
  EXPECT_EQ(replayed.commits[0].writer_generation, 1u);
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".fork-"), std::string::npos) << e.path();
  }

  // The child opens like any session.
  auto b = service_->Open(Context(), "local", first->child.session_id);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*b)->Runtime()->Session()->EventSequence(), 4u);
  EXPECT_FALSE((*b)->Release(Context()));

  // One child id, another cut: refused.
  ForkRequest other = Request("t2", 8);
  other.child_id = first->child.session_id;
  EXPECT_EQ(service_->CreateFork(Context(), other).error().Message(),
            "session: child session \"" + first->child.session_id + "\" already exists");
}

// A stored source (no runtime attached) is read once: its commits give the
// turns to cut at and the child's log, for a cut inside it and at its end.
TEST_F(ForkTest, AStoredSourceForksInsideAndAtItsEnd) {
  Commit(Turn("t1"));
  Commit(Turn("t2"));
  ASSERT_FALSE(service_->Close(Context(), "local", "parent"));
  struct Case {
    std::string turn;
    uint64_t boundary;
    size_t commits;
  };
  // The cut at 4 leaves t2 behind and so keeps one commit; the cut at 8 is the end of the log and
  // keeps both.
  for (const Case& c : {Case{"t1", 4, 1}, Case{"t2", 8, 2}}) {
    SCOPED_TRACE(c.turn);
    auto r = service_->CreateFork(Context(), Request(c.turn, c.boundary));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->turn.turn_id, c.turn);
    const std::string child_dir = JoinPath(root_, r->child.session_id);
    ReplayResult replayed = Replay(child_dir);
    ASSERT_FALSE(replayed.error);
    ASSERT_EQ(replayed.commits.size(), c.commits);
    EXPECT_EQ(replayed.commits.back().LastSequence(), c.boundary);
    EXPECT_EQ(replayed.commits.back().turn_id, c.turn);
    auto m = readStoredManifest(JoinPath(child_dir, kManifestFile));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->inherited_events, c.boundary);
  }
  // t2 ends at 8, so 7 does not match its boundary and is reported as stale, not as a cut inside a
  // batch.
  auto stale = service_->CreateFork(Context(), Request("t2", 7));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(As<ForkUnavailableError>(stale.error())->reason, kForkStaleSource);
}

// A long stored source (its log decoded ahead on several threads, its
// inherited commits rewritten and encoded side by side): the child holds the
// parent's events through the cut, each commit rewritten as the child's.
TEST_F(ForkTest, ALongStoredSourceForksCommitByCommit) {
  const std::string parent_dir = JoinPath(root_, "long");
  ASSERT_FALSE(createSessionDir(parent_dir, "long", std::chrono::system_clock::now()));
  const std::vector<tw::session::Commit> commits = StoredTurns("long", 900);
  StringWriter log;
  ASSERT_TRUE(encodeV4Commits(Context(), log, nullptr, commits).ok());
  ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(parent_dir, kLogFile), log.out, 0600));

  // 500 turns cut at sequence 2000, inside the log; 900 turns cut at 3600, its end.
  for (size_t turns : {size_t{500}, commits.size()}) {
    SCOPED_TRACE(turns);
    ForkRequest req = Request("t" + std::to_string(turns), 4 * turns);
    req.source.session_id = "long";
    auto r = service_->CreateFork(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::string child_id = r->child.session_id;
    ReplayResult replayed = Replay(JoinPath(root_, child_id));
    ASSERT_FALSE(replayed.error) << replayed.error.Message();
    ASSERT_EQ(replayed.commits.size(), turns);
    for (size_t k = 0; k < turns; ++k) {
      const tw::session::Commit& got = replayed.commits[k];
      const tw::session::Commit& want = commits[k];
      // The new commit id depends on the child's id and the parent's commit id, so two children of
      // one parent get different commit ids that can still be predicted.
      ASSERT_EQ(got.id, deterministicID(std::string("fork") + '\0' + child_id + '\0' + want.id)) << k;
      ASSERT_EQ(got.operation_id, "inherit:long:" + want.id) << k;
      // The hash has to be taken again under the child's id, even though the events keep their
      // ids, sequences and payloads.
      ASSERT_EQ(got.operation_hash, *hashOperation(child_id, want.turn_id, want.events)) << k;
      ASSERT_EQ(got.events.size(), want.events.size()) << k;
      for (size_t i = 0; i < got.events.size(); ++i) {
        ASSERT_EQ(got.events[i].id, want.events[i].id) << k;
        ASSERT_EQ(got.events[i].sequence, want.events[i].sequence) << k;
        ASSERT_EQ(got.events[i].payload.str(), want.events[i].payload.str()) << k;
      }
    }
    auto b = service_->Open(Context(), "local", child_id);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ((*b)->Runtime()->Session()->EventSequence(), 4 * turns);
    EXPECT_FALSE((*b)->Release(Context()));
  }
}

// The frames of a log in order: each one's record and compressed bytes.
std::vector<FrameRead> LogFrames(const std::string& log) {
  std::vector<FrameRead> out;
  auto dec = Decompressor::New();
  BytesSource src(log);
  int64_t at = 0;
  while (true) {
    auto fr = readV4Frame(Context(), src, at, *dec);
    // The end of the log and a frame that cannot be read both stop the loop without a report, so a
    // damaged log shows up as a shorter list.
    if (!fr.ok() || !fr->found) break;
    // consumed spans the whole frame, which makes the new offset the start of the next one.
    at += fr->consumed;
    out.push_back(std::move(*fr));
  }
  return out;
}

// The log with every frame compressed again as another writer might have
// (a higher level), so its bytes differ from what this encoder makes.
std::string Recompressed(const std::string& log) {
  std::string out;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Parameters set on the context stay in force for each later ZSTD_compress2 call, so setting
  // them once covers all frames.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 12);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  for (const FrameRead& fr : LogFrames(log)) {
    // Sized for the worst case first, then cut down to the length the compressor returns.
    std::string packed(ZSTD_compressBound(fr.json.size()), '\0');
    packed.resize(ZSTD_compress2(cctx, packed.data(), packed.size(), fr.json.data(), fr.json.size()));
    // The header gives the compressed size first, then the size of the record once unpacked.
    const uint32_t sizes[2] = {static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(fr.json.size())};
    out += kFrameMagic;
    for (uint32_t v : sizes) {
      // Writes the highest byte first: 300 is 0x012C and goes out as 00 00 01 2C.
      for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
    }
    out += packed;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// A stored source whose frames another writer compressed: the child's log
// takes the frames of inline events over as they are (the same bytes), while
// its batch records and an event stored by reference are written anew; the
// child reads back the parent's events and opens like any session.
TEST_F(ForkTest, AStoredSourcesInlineEventFramesAreKeptAsTheyAre) {
  const std::string parent_dir = JoinPath(root_, "stored");
  ASSERT_FALSE(createSessionDir(parent_dir, "stored", std::chrono::system_clock::now()));
  // Turn 7's answer is stored by reference.
  const std::vector<tw::session::Commit> commits = StoredTurns("stored", 300, [](int i, Batch& b) {
    // Keeps the id t7-a and enlarges just the text, enough for the encoder to move this payload
    // into the content store.
    if (i == 7) b.events[2] = E("message/complete", MessagePayload("t7-a", "assistant", std::string(70000, 'z')));
  });
  const sessioncontent::Store content = contentStoreForSessionDir(parent_dir);
  StringWriter log;
  ASSERT_TRUE(encodeV4Commits(Context(), log, &content, commits).ok());
  const std::string parent_log = Recompressed(log.out);
  // Guards the premise: if both encodings gave the same bytes, a copied frame could not be told
  // from a newly written one.
  ASSERT_NE(parent_log, log.out);
  ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(parent_dir, kLogFile), parent_log, 0600));
  std::map<std::string, std::string> parent_frames;  // record -> compressed bytes
  // Keyed by the record's text, which works because inherited event records are the same in the
  // child and random event ids keep them distinct.
  for (FrameRead& fr : LogFrames(parent_log)) parent_frames[fr.json] = fr.packed;

  for (size_t turns : {size_t{120}, commits.size()}) {
    SCOPED_TRACE(turns);
    ForkRequest req = Request("t" + std::to_string(turns), 4 * turns);
    req.source.session_id = "stored";
    auto r = service_->CreateFork(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::string child_dir = JoinPath(root_, r->child.session_id);
    const std::string child_log = testutil::ReadAll(JoinPath(child_dir, kLogFile));
    size_t kept = 0, written = 0;
    for (const FrameRead& fr : LogFrames(child_log)) {
      auto parent = parent_frames.find(fr.json);
      // Records other than events carry the child's own ids and hashes, so finding one in the
      // parent's log would mean it was not rewritten.
      if (fr.json.find(R"("recordType":"batch/event")") == std::string::npos) {
        EXPECT_EQ(parent, parent_frames.end());  // the child's own batch records
        continue;
      }
      ASSERT_NE(parent, parent_frames.end()) << fr.json.substr(0, 200);
      // The record still has to equal the parent's, as asserted above, but its compressed bytes
      // may differ.
      if (fr.json.find(R"("payloadRef")") != std::string::npos) {
        ++written;
      } else {
        EXPECT_EQ(fr.packed, parent->second);
        ++kept;
      }
    }
    // Both cuts lie past turn 7, so exactly one event is by reference: 120 turns give 480 events
    // and 479 kept frames, 300 turns give 1199.
    EXPECT_EQ(kept, 4 * turns - 1);
    EXPECT_EQ(written, 1u);

    ReplayResult replayed = Replay(child_dir);
    ASSERT_FALSE(replayed.error) << replayed.error.Message();
    ASSERT_EQ(replayed.commits.size(), turns);
    for (size_t k = 0; k < turns; ++k) {
      ASSERT_EQ(replayed.commits[k].events.size(), commits[k].events.size()) << k;
      for (size_t i = 0; i < commits[k].events.size(); ++i) {
        ASSERT_EQ(replayed.commits[k].events[i].id, commits[k].events[i].id) << k;
        // For turn 7 this compares the full 70000-character text, so the reference must also
        // resolve from the child's directory.
        ASSERT_EQ(replayed.commits[k].events[i].payload.str(), commits[k].events[i].payload.str()) << k;
      }
    }
    auto b = service_->Open(Context(), "local", r->child.session_id);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ((*b)->Runtime()->Session()->EventSequence(), 4 * turns);
    EXPECT_FALSE((*b)->Release(Context()));
  }
}

// A stored source with a commit that does not fold (a message without an
// id) forks nothing, whether the cut lies before it or after it: the fork
// reports what folding the log reports, and no child is left behind.
TEST_F(ForkTest, AStoredSourceThatDoesNotFoldForksNothing) {
  const std::string parent_dir = JoinPath(root_, "unfolding");
  ASSERT_FALSE(createSessionDir(parent_dir, "unfolding", std::chrono::system_clock::now()));
  const std::vector<tw::session::Commit> commits = StoredTurns("unfolding", 400, [](int i, Batch& b) {
    // Replaces t5's question. Encoding does not fold the commits, so the log can still be written
    // with this event in it.
    if (i == 5) b.events[1] = E("message/complete", R"({"message":{"role":"user","content":"no id"}})");
  });
  StringWriter log;
  ASSERT_TRUE(encodeV4Commits(Context(), log, nullptr, commits).ok());
  ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(parent_dir, kLogFile), log.out, 0600));
  // Folding the same commits directly supplies the expected error, so the test does not depend on
  // its wording.
  auto folded = Project(commits);
  ASSERT_FALSE(folded.ok());

  // The first three turns would fold on their own; that their fork fails too shows the whole log
  // is folded, not just the inherited part.
  for (size_t turn : {size_t{3}, size_t{400}}) {
    SCOPED_TRACE(turn);
    ForkRequest req = Request("t" + std::to_string(turn), 4 * turn);
    req.source.session_id = "unfolding";
    // A failed fork returns no child to look up, so the id is chosen here to have a path to check
    // afterwards.
    req.child_id = "child-" + std::to_string(turn);
    auto r = service_->CreateFork(Context(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), folded.error().Message());
    EXPECT_FALSE(fs::exists(JoinPath(root_, req.child_id)));
  }
}

TEST_F(ForkTest, UnavailableCutsAreTypedErrors) {
  // Gives t1 the sequences 1 to 5 with turn/start at 2. Cutting before the turn would therefore
  // mean cutting at 1, between two events of the same batch.
  Commit(Turn("t1", /*leading_event=*/true));
  ForkRequest before = Request("t1", 1);
  before.before_turn = true;
  auto cut_inside = service_->CreateFork(Context(), before);
  ASSERT_FALSE(cut_inside.ok());
  EXPECT_EQ(cut_inside.error().Message(), R"(session: turn "t1" cannot start a fork (history_unverifiable))");
  const auto* fu = As<ForkUnavailableError>(cut_inside.error());
  ASSERT_NE(fu, nullptr);
  EXPECT_EQ(fu->reason, "history_unverifiable");

  Commit(Turn("t2"));
  // t2 holds 6 to 9, so its boundary is 9 and 3 is stale. The next line forks t1 at its end, 5,
  // which works although the cut before t1 does not.
  auto stale = service_->CreateFork(Context(), Request("t2", 3));
  EXPECT_TRUE(service_->CreateFork(Context(), Request("t1", 5)).ok());
  EXPECT_EQ(stale.error().Message(), R"(session: turn "t2" cannot start a fork (stale_source))");
  auto unknown = service_->CreateFork(Context(), Request("nope", 0));
  EXPECT_EQ(unknown.error().Message(), R"(session: turn "nope" cannot start a fork (history_unverifiable))");
  // 9 is the right boundary for t2, which leaves the relative cwd as the sole reason for refusal.
  ForkRequest rel = Request("t2", 9);
  rel.cwd = "relative/dir";
  EXPECT_EQ(service_->CreateFork(Context(), rel).error().Message(), "session: fork workspace must be an absolute path");

  // The machinery itself refuses a cut inside a batch.
  auto direct = parent_->Session()->Fork(Context(), JoinPath(root_, "direct"), "direct", 1);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(Is(direct.error(), ErrForkCut));
  EXPECT_EQ(direct.error().Message(), "session: fork cut is not an atomic batch boundary: cut 1");
  EXPECT_FALSE(fs::exists(JoinPath(root_, "direct")));
}

TEST_F(ForkTest, RewindBeforeTheFirstTurnGivesAnEmptyChild) {
  Commit(Turn("t1"));
  // t1 starts at sequence 1, so the cut before it is 0 and no commit is inherited. The child still
  // gets a log file, of zero bytes, along with its manifest and header.
  ForkRequest req = Request("t1", 0);
  req.before_turn = true;
  req.child_id = "empty-child";
  // The doubled and trailing slashes are there to show that the stored cwd is the cleaned path.
  req.cwd = "/other//place/";
  auto r = service_->CreateFork(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->turn.available);
  EXPECT_EQ(r->turn.boundary_sequence, 0u);
  const std::string dir = JoinPath(root_, "empty-child");
  EXPECT_EQ(fs::file_size(JoinPath(dir, kLogFile)), 0u);
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->inherited_events, 0u);
  auto h = readSessionHeader(dir, "empty-child");
  ASSERT_TRUE(h.ok() && h->found);
  EXPECT_EQ(h->header.cwd, "/other/place");
  EXPECT_EQ(h->header.origin, "fork");
}

TEST_F(ForkTest, ServiceForkRewindAndBranchOfALiveRuntime) {
  Commit(Turn("t1"));
  Commit(Turn("t2"));
  EXPECT_EQ(service_->Fork(Context(), "local", "parent", "zz", "c0").error().Message(),
            R"(session: completed turn "zz" not found)");
  auto forked = service_->Fork(Context(), "local", "parent", "t1", "c1");
  ASSERT_TRUE(forked.ok()) << forked.error().Message();
  EXPECT_EQ((*forked)->Session()->EventSequence(), 4u);
  // t2 starts at 5, so rewinding before it cuts at 4, the same place as the fork after t1. Branch
  // names no turn and takes all 8 events.
  auto rewound = service_->Rewind(Context(), "local", "parent", "t2", "c2");
  ASSERT_TRUE(rewound.ok()) << rewound.error().Message();
  EXPECT_EQ((*rewound)->Session()->EventSequence(), 4u);
  auto branched = service_->Branch(Context(), "local", "parent", "c3");
  ASSERT_TRUE(branched.ok()) << branched.error().Message();
  EXPECT_EQ((*branched)->Session()->EventSequence(), 8u);
  EXPECT_TRUE(Is(service_->Branch(Context(), "local", "missing", "c4").error(), ErrRuntimeNotAttached));
}

TEST_F(ForkTest, AKilledForkLeavesOnlyHiddenStagingAndTheRepeatSucceeds) {
  Commit(Turn("t1"));
  ASSERT_FALSE(parent_->Session()->Flush(Context()).error);
  // Frees the session in this process so that the helper process can work from the stored log.
  ASSERT_FALSE(service_->Close(Context(), "local", "parent"));
  // Different delays let the kill land at different points. Which point is hit is not fixed, so
  // the checks must hold for a fork that has not begun, is half done or has finished.
  for (int delay_ms : {0, 1, 3, 6, 12}) {
    // Each round uses the same operation id and so aims at the same child; a later round may find
    // it already published.
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("ForkHelper", {root_, "t1", "op-kill"});
    ASSERT_TRUE(child.WaitReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL cannot be caught, so the helper gets no chance to tidy its staging directory.
    child.Kill(SIGKILL);
    child.Wait();
    for (const auto& e : fs::directory_iterator(root_)) {
      const std::string n = e.path().filename().string();
      if (n == "parent" || n[0] == '.') continue;
      // A visible child is always whole.
      EXPECT_TRUE(fs::exists(JoinPath(e.path().string(), kManifestFile))) << n;
      EXPECT_FALSE(Replay(e.path().string()).error) << n;
    }
  }
  // Same turn, boundary and operation id as the helper's request, hence the same child id. It must
  // succeed whether or not a killed round got as far as publishing.
  ForkRequest req = Request("t1", 4);
  req.operation_id = "op-kill";
  auto r = service_->CreateFork(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Replay(JoinPath(root_, r->child.session_id)).commits.size(), 1u);
}

TEST(ForkTargetsTest, NoTurnsAndOpenTurns) {
  Projection empty;
  auto [none, verifiable] = ForkTargets(empty);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(verifiable);
  // A turn that has started but not ended is still listed as a target, with its reason, and the
  // set counts as verifiable.
  Projection open;
  open.turn_id = "t9";
  open.turn_status = "in_progress";
  open.current_turn_start = 3;
  auto [targets, v2] = ForkTargets(open);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(v2);
  EXPECT_EQ(targets[0].reason, "turn_open");
  EXPECT_FALSE(targets[0].available);
  EXPECT_EQ(ForkSequence("t9", open)->availability, "turn_open");
  // An id of nothing but spaces is treated as missing. That is an error, while an open turn is a
  // normal result with its availability set.
  EXPECT_EQ(ForkSequence("  ", open).error().Message(), "session: fork needs a turn id");
  EXPECT_EQ(rewindSequence("", open).error().Message(), "session: rewind needs a turn id");
  // Hiding the turn outweighs its being open: the reason changes from turn_open to
  // history_unverifiable with all else the same.
  open.hidden_turns["t9"] = true;
  EXPECT_EQ(ForkSequence("t9", open)->availability, "history_unverifiable");
}

}  // namespace
}  // namespace tw::session
