/*
 * Runs whole sessions through create, export, import, copy, retitle and delete, and checks both
 * the returned errors and what is left on disk. A Service over a temporary store root does the
 * work: the fixture writes and closes a source session, a test acts on it, then directory entries,
 * manifests, headers and log references are read back directly. Those direct reads matter because
 * a staged leftover or an object missing from a bundle would not show in a successful return
 * value. Errors convert to true when set, so EXPECT_FALSE around a call means that it succeeded.
 * The interrupted copy runs in a child process, since SIGKILL cannot be tried inside the test
 * process itself.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/path.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/manifest.h"
#include "session/projection_test_util.h"
#include "session/service.h"
#include "session/store.h"
#include "session/test_util.h"
#include "sessioncontent/store.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessagePayload;

// The payload is taken as raw JSON text and is not checked here, so a caller must pass valid JSON.
Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// A missing directory gives an empty list, the same as an empty one. Names are sorted because
// directory iteration has no fixed order, and two listings are compared for equality below. Hidden
// names are included, which is what lets the tests find staging leftovers.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Copies session args[1] of root args[0] with operation args[2], optionally
// killing itself after args[3] milliseconds.
TW_TEST_HELPER(CopySessionHelper) {
  auto persistence = std::make_shared<FilesystemPersistence>(args.at(0));
  auto service = *Service::NewService("local", persistence);
  CopyRequest req{SessionRef{"local", args.at(1)}, "", args.at(2), ""};
  // Readiness is signalled after the service is built and just before the copy, so the parent's
  // delay is measured against the copy and not against process start.
  tw::testing::SignalReady();
  auto r = service->CopySession(Context(), req);
  (void)service->Shutdown(Context());
  return r.ok() ? 0 : 1;
}

// Gives each test its own temporary store root with one service over it; TearDown shuts that
// service down before the members are destroyed.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence_ = std::make_shared<FilesystemPersistence>(root_);
    service_ = *Service::NewService("local", persistence_);
  }
  void TearDown() override { (void)service_->Shutdown(Context()); }
  // A closed session with one small and one large (content store) message.
  void MakeSession(const std::string& id) {
    // A failed ASSERT in here returns from this helper alone; the calling test goes on with its
    // next line.
    CreateOptions o;
    o.session_id = id;
    o.cwd = "/work/src";
    auto rt = service_->Create(Context(), o);
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    // Both events go in one batch and take sequences 1 and 2, which is why an imported session is
    // later expected to report event sequence 2.
    Batch b;
    b.operation_id = "op-1";
    b.events.push_back(E("message/complete", MessagePayload("m1", "user", "hello")));
    // The 100000 bytes are there to push this payload out of the log into the content store.
    // Without such a payload LogRefs would find nothing, and the tests that require a non-empty
    // list would fail.
    b.events.push_back(E("message/complete", MessagePayload("m2", "assistant", std::string(100000, 'z'))));
    ASSERT_TRUE((*rt)->Session()->Append(Context(), b).ok());
    // Flush comes before Close so that a write failure shows here, and the close leaves the
    // session without a live runtime for the cold operations that follow.
    ASSERT_FALSE((*rt)->Session()->Flush(Context()).error);
    ASSERT_FALSE(service_->Close(Context(), "local", id));
  }
  // Collects the content references of a session or bundle by scanning its log from offset 0 and
  // sequence 1. The visitor returns true to keep the scan going to the end of the log.
  std::vector<sessioncontent::Ref> LogRefs(const std::string& dir) {
    std::vector<sessioncontent::Ref> refs;
    fileutil::UniqueFd fd(::open(JoinPath(dir, kLogFile).c_str(), O_RDONLY | O_CLOEXEC));
    FdSource src(fd.get());
    sessioncontent::Store content = contentStoreForSessionDir(dir);
    Error err = scanV4CommitFileRefs(Context(), src, 0, 1, &content, nullptr, [&](int64_t, const Commit& c) {
      for (const Event& e : c.events) {
        if (e.payload_ref) refs.push_back(*e.payload_ref);
      }
      return true;
    });
    // EXPECT is used because GoogleTest's fatal assertions need a function that returns void.
    EXPECT_FALSE(err) << err.Message();
    return refs;
  }

  // Must stay declared before root_, whose initializer calls it: members are initialised in
  // declaration order. The reverse order of destruction also lets go of the service and
  // persistence before the directory object.
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Service> service_;
};

TEST_F(LifecycleTest, ExportBundleIsSelfContained) {
  MakeSession("s1");
  const std::string bundle = tmp_.Join("out/bundle");
  ASSERT_FALSE(service_->Export(Context(), SessionRef{"local", "s1"}, bundle));
  std::vector<std::string> names = Entries(bundle);
  // The lock file and the offset index belong to the store the session lives in, so neither may
  // travel with the bundle.
  EXPECT_EQ(std::count(names.begin(), names.end(), "writer.lock"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "events.offset-index.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".content-v1"), 1);
  auto m = readStoredManifest(JoinPath(bundle, kManifestFile));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->content_root, ".content-v1");
  std::vector<sessioncontent::Ref> refs = LogRefs(bundle);
  ASSERT_FALSE(refs.empty());
  // References are verified against the bundle's own content directory, not the shared one in the
  // store root. An object left behind in the source store would otherwise go unnoticed.
  sessioncontent::Store own(JoinPath(bundle, ".content-v1"));
  for (const auto& r : refs) EXPECT_FALSE(own.Verify(Context(), r)) << r.digest;
  // The parent directory may hold nothing but the finished bundle, so a staging directory left
  // beside it fails here.
  for (const std::string& n : Entries(tmp_.Join("out"))) EXPECT_EQ(n, "bundle");

  // Destinations: existing, inside, equal.
  EXPECT_TRUE(Is(service_->Export(Context(), SessionRef{"local", "s1"}, bundle), ErrSessionExists));
  // The destination lies inside the session being exported, where the copy would become part of
  // its own source. It must be refused before the directory is created.
  const std::string inside = JoinPath(root_, "s1", "sub");
  EXPECT_EQ(service_->Export(Context(), SessionRef{"local", "s1"}, inside).Message(),
            "session: invalid export destination " + Quote(inside));
  EXPECT_FALSE(fs::exists(inside));

  // A live session exports too (flushed first).
  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(service_->Export(Context(), SessionRef{"local", "s1"}, tmp_.Join("out/live")));
  // While the binding above is held, the cold variant reports the held lock, whereas Export
  // succeeds on the same live session.
  EXPECT_TRUE(Is(service_->TryExportCold(Context(), SessionRef{"local", "s1"}, tmp_.Join("out/try")),
                 identitylock::kErrLockHeld));
  EXPECT_FALSE((*b)->Release(Context()));
}

TEST_F(LifecycleTest, ExportRefusesLinksAndMissingContent) {
  MakeSession("s1");
  fs::create_directories(JoinPath(root_, "s1", "attachments"));
  // Following the link would put a file from outside the session into the bundle. The error names
  // the path relative to the session directory.
  fs::create_symlink("/etc/passwd", JoinPath(root_, "s1", "attachments", "leak"));
  EXPECT_EQ(service_->Export(Context(), SessionRef{"local", "s1"}, tmp_.Join("b1")).Message(),
            "session: export refuses symlink attachments/leak");
  // A refused export must not leave a partial destination.
  EXPECT_FALSE(fs::exists(tmp_.Join("b1")));
  fs::remove(JoinPath(root_, "s1", "attachments", "leak"));

  // An attachment reference inside a payload whose object is not stored.
  const std::string digest(64, 'a');
  auto rt = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(rt.ok());
  Batch b;
  b.operation_id = "op-att";
  // The digest sits in nested JSON of an ordinary payload, not in the event's payload_ref, so the
  // export has to look inside payloads to notice it. Appending succeeds although no such object is
  // stored; the gap is reported at export.
  b.events.push_back(E("diagnostic", R"({"file":{"content":{"digest":")" + digest + R"(","bytes":12}}})"));
  auto c = (*rt)->Runtime()->Session()->Append(Context(), b);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Released first, so that the export below does not run with this binding still open.
  ASSERT_FALSE((*rt)->Release(Context()));
  Error err = service_->Export(Context(), SessionRef{"local", "s1"}, tmp_.Join("b2"));
  EXPECT_TRUE(Is(err, ErrDamagedStore));
  EXPECT_EQ(err.Message(), "export referenced content: damaged session store: missing exported content " + digest);
  EXPECT_FALSE(fs::exists(tmp_.Join("b2")));
  // A payload that cannot be read back stops the export as well.
  fs::remove_all(JoinPath(root_, ".content-v1"));
  Error gone = service_->Export(Context(), SessionRef{"local", "s1"}, tmp_.Join("b3"));
  // rfind with position 0 tests for a prefix: the result is 0 when the message starts with it. The
  // rest of the message is left open.
  EXPECT_EQ(gone.Message().rfind("export referenced content: ", 0), 0u) << gone.Message();
  EXPECT_FALSE(fs::exists(tmp_.Join("b3")));
  // All three refused exports used destinations directly under the temporary directory, so their
  // staging directories would be visible in this listing.
  for (const std::string& n : Entries(tmp_.path())) EXPECT_EQ(n.find(".session-export-"), std::string::npos);
}

TEST_F(LifecycleTest, ImportTwiceAndImportOfAPlainDirectory) {
  MakeSession("s1");
  const std::string bundle = tmp_.Join("bundle");
  ASSERT_FALSE(service_->Export(Context(), SessionRef{"local", "s1"}, bundle));
  auto other_root = tmp_.Join("other");
  // A second service on a separate root stands for another store; importing into the first would
  // meet the existing s1.
  auto other = *Service::NewService("local", std::make_shared<FilesystemPersistence>(other_root));
  auto first = other->Import(Context(), bundle);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->session_id, "s1");
  // Without settings the import keeps the bundle's session id, so a repeat collides and is refused
  // instead of replacing the first.
  auto second = other->Import(Context(), bundle);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "session already exists: s1");
  auto b = other->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*b)->Runtime()->Session()->EventSequence(), 2u);
  EXPECT_FALSE((*b)->Release(Context()));
  EXPECT_FALSE(other->Shutdown(Context()));

  // A session directory inside a store keeps its large payloads in the shared content root, so it
  // lacks what a bundle has to carry.
  auto plain = service_->Import(Context(), JoinPath(root_, "s1"));
  EXPECT_EQ(plain.error().Message(), "session: import is not a self-contained export");
  // The link leads to a valid bundle that was imported above, so the refusal can come from nothing
  // but the link itself.
  fs::create_directory_symlink(bundle, tmp_.Join("link"));
  EXPECT_EQ(service_->Import(Context(), tmp_.Join("link")).error().Message(),
            "session: import source must be a real directory");
}

// An import copies the bundle once into its staging directory: a renamed
// copy is complete and opens, and a bundle whose object bytes were altered is
// refused with nothing left in the store root.
TEST_F(LifecycleTest, ImportUnderAnotherIdAndOfAnAlteredBundle) {
  MakeSession("s1");
  const std::string bundle = tmp_.Join("bundle");
  ASSERT_FALSE(service_->Export(Context(), SessionRef{"local", "s1"}, bundle));
  const std::string other_root = tmp_.Join("other");
  auto other = *Service::NewService("local", std::make_shared<FilesystemPersistence>(other_root));
  // Replaces the id, working directory and origin on import; the manifest and header are read back
  // below because the id has to change in both.
  ImportSettings settings;
  settings.session_id = "renamed";
  settings.cwd = "/elsewhere";
  settings.origin = std::string(kOriginCanonicalImport);
  auto imported = other->ImportWithHeader(Context(), bundle, settings);
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  EXPECT_EQ(imported->session_id, "renamed");
  const std::string dir = JoinPath(other_root, "renamed");
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->session_id, "renamed");
  EXPECT_EQ(m->content_root, ".content-v1");
  auto header = readSessionHeader(dir, "renamed");
  ASSERT_TRUE(header.ok() && header->found);
  EXPECT_EQ(header->header.cwd, "/elsewhere");
  EXPECT_EQ(header->header.origin, kOriginCanonicalImport);
  const std::vector<sessioncontent::Ref> refs = LogRefs(dir);
  ASSERT_FALSE(refs.empty());
  // The imported session keeps a content directory of its own, so its references are checked there
  // and not in the new store's shared root.
  sessioncontent::Store own(JoinPath(dir, ".content-v1"));
  for (const auto& r : refs) EXPECT_FALSE(own.Verify(Context(), r)) << r.digest;
  auto b = other->Open(Context(), "local", "renamed");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*b)->Runtime()->Session()->EventSequence(), 2u);
  EXPECT_FALSE((*b)->Release(Context()));

  // One byte of a stored object changed, its size kept.
  const std::vector<sessioncontent::Ref> bundle_refs = LogRefs(bundle);
  ASSERT_FALSE(bundle_refs.empty());
  const std::string object = sessioncontent::Store(JoinPath(bundle, ".content-v1")).ObjectPath(bundle_refs[0].digest);
  ::chmod(object.c_str(), 0600);
  {
    fileutil::UniqueFd fd(::open(object.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Overwriting one byte in place keeps the file length, so a check of sizes alone would accept
    // the object; the digest has to be computed to find the change.
    ASSERT_EQ(::pwrite(fd.get(), "#", 1, 0), 1);
  }
  // Taken after the successful import and including hidden names, so the comparison below catches
  // both a published session and a leftover staging directory.
  const std::vector<std::string> before = Entries(other_root);
  auto altered = other->Import(Context(), bundle);
  ASSERT_FALSE(altered.ok());
  EXPECT_TRUE(Is(altered.error(), ErrDamagedStore)) << altered.error().Message();
  EXPECT_EQ(Entries(other_root), before);
  EXPECT_FALSE(other->Shutdown(Context()));
}

TEST_F(LifecycleTest, CopyIsRepeatableWithOneOperationId) {
  MakeSession("src");
  // An operation id of one space counts as missing. The id is what ties a repeated request to its
  // earlier result.
  EXPECT_EQ(service_->CopySession(Context(), CopyRequest{SessionRef{"local", "src"}, "", " ", ""}).error().Message(),
            "session: copy operation id is required");
  // The child id is left empty, so the service picks it. A repeat of the same request must arrive
  // at the same child.
  CopyRequest req{SessionRef{"local", "src"}, "", "op-copy", "/new/place"};
  auto first = service_->CopySession(Context(), req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string child = JoinPath(root_, first->child.session_id);
  struct stat before{};
  ASSERT_EQ(::stat(JoinPath(child, "copy-receipt.json").c_str(), &before), 0);
  auto second = service_->CopySession(Context(), req);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->child, first->child);
  struct stat after{};
  ASSERT_EQ(::stat(JoinPath(child, "copy-receipt.json").c_str(), &after), 0);
  // An equal inode shows that the repeat returned the earlier copy: a receipt written anew and
  // renamed into place would have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  auto h = readSessionHeader(child, first->child.session_id);
  ASSERT_TRUE(h.ok() && h->found);
  EXPECT_EQ(h->header.parent_session_id, "src");
  EXPECT_EQ(h->header.origin, "canonical-v4-import");
  EXPECT_EQ(h->header.cwd, "/new/place");
  ReplayResult a = Replay(JoinPath(root_, "src"));
  ReplayResult c = Replay(child);
  ASSERT_EQ(a.commits.size(), c.commits.size());
  // The copy keeps the source's commit ids, so the history is carried over and not appended afresh
  // under new ids.
  EXPECT_EQ(a.commits[0].id, c.commits[0].id);
  // Another operation onto the same child id is refused.
  CopyRequest clash{SessionRef{"local", "src"}, first->child.session_id, "op-other", ""};
  EXPECT_EQ(service_->CopySession(Context(), clash).error().Message(),
            "session already exists: " + first->child.session_id);
  for (const std::string& n : Entries(root_)) EXPECT_EQ(n.find(".copy-export-"), std::string::npos) << n;
}

TEST_F(LifecycleTest, KilledCopyLeavesOnlyHiddenStagingAndTheRepeatSucceeds) {
  MakeSession("src");
  // The delays spread the kill over different moments of the copy. All rounds share one operation
  // id and one root, so later rounds also run on top of whatever earlier ones left.
  for (int delay_ms : {0, 2, 5, 10, 20}) {
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("CopySessionHelper", {root_, "src", "op-kill"});
    ASSERT_TRUE(child.WaitReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.Kill(SIGKILL);
    child.Wait();
    for (const std::string& n : Entries(root_)) {
      // Names beginning with a dot are never sessions, so staging may remain there. Any other name
      // except the source must be a finished child, recognised by its receipt.
      const bool visible_session = n == "src" || n[0] == '.';
      if (!visible_session) {
        // A visible child is always a whole, published copy.
        EXPECT_TRUE(fs::exists(JoinPath(root_, n, "copy-receipt.json"))) << n;
      }
    }
  }
  // Uses the id of the killed runs, so it must succeed whether one of them already published the
  // child or none did.
  auto done = service_->CopySession(Context(), CopyRequest{SessionRef{"local", "src"}, "", "op-kill", ""});
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(fs::exists(JoinPath(root_, done->child.session_id, "copy-receipt.json")));
}

TEST_F(LifecycleTest, TitlesModelAndDelete) {
  MakeSession("s1");
  const SessionRef ref{"local", "s1"};
  // The title is stored with its spaces as given, while the model reference is trimmed, as the
  // projection below shows.
  ASSERT_FALSE(service_->SetTitle(Context(), ref, "  spaced title "));
  ASSERT_FALSE(service_->SetModel(Context(), ref, " gpt-x ", " id-1 "));
  auto snap = service_->Query()->Snapshot(Context(), "s1");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->projection.title, "  spaced title ");
  EXPECT_EQ(snap->projection.model_ref, "gpt-x");
  const uint64_t seq = snap->projection.title_sequence;
  // The title changes only if its sequence is still the expected one. With seq + 7 the check fails
  // and the title stays, so the next call with seq itself succeeds.
  EXPECT_TRUE(Is(service_->SetTitleIfSequence(Context(), ref, seq + 7, "other"), ErrTitleChanged));
  EXPECT_FALSE(service_->SetTitleIfSequence(Context(), ref, seq, "other"));

  // A subagent session of s1 goes with it.
  auto nested = service_->Subagents();
  ASSERT_TRUE(nested.ok());
  CreateOptions o;
  o.session_id = "sa_sub1";
  auto sub = (*nested)->Create(Context(), o);
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE((*nested)->Close(Context(), "local", "sa_sub1"));
  const std::string meta = JoinPath((*nested)->Persistence()->Root(), "sa_sub1.meta.json");
  // This record is the only thing here that names s1 as the parent; the create options above carry
  // no parent.
  testutil::WriteAll(meta, R"({"ref":"sa_sub1","parentSession":"s1","status":"completed"})");
  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  // A bound runtime blocks deletion, and the same call succeeds once the binding is released.
  EXPECT_TRUE(Is(service_->Delete(Context(), ref), ErrRuntimeBound));
  EXPECT_FALSE((*b)->Release(Context()));
  ASSERT_FALSE(service_->Delete(Context(), ref));
  EXPECT_FALSE(fs::exists(JoinPath(root_, "s1")));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_FALSE(fs::exists(JoinPath((*nested)->Persistence()->Root(), "sa_sub1")));
  // Holds both when the trash directory is empty and when it does not exist, since Entries returns
  // an empty list for either.
  EXPECT_TRUE(Entries(JoinPath(root_, ".trash")).empty());
  Error missing = service_->Delete(Context(), ref);
  EXPECT_TRUE(Is(missing, ErrSessionNotFound));
  EXPECT_EQ(missing.Message(), "session not found: s1");
}

}  // namespace
}  // namespace tw::session
