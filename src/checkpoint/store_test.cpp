/*
 * Runs the checkpoint store and the parts under it (mutation barrier, blob store, confined file
 * access, observer) against real files in a temporary directory. Most store tests follow one path:
 * New opens the store, Begin starts a turn, a before-capture records a file, the test changes the
 * file, and an after-capture records the result. The outcome is then checked in memory through
 * Record, on disk through meta.json and the before-files, and often again through a second store
 * opened on the same directory. The order matters: a capture belongs to the turn begun last, and a
 * before-capture must precede the write it covers. Crash behaviour is tested by forking a child
 * and killing it.
 */
#include "checkpoint/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "checkpoint/confined.h"
#include "checkpoint/observer.h"
#include "diff/diff.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "testing/temp_home.h"

namespace tw::checkpoint {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// alike here. Tests that need the difference ask fs::exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates an existing file in place, so its inode, mode and hard links stay as they were. The
// stream is closed on return, so a capture made right after it reads the whole data.
void spit(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A workspace, a checkpoint directory and a private TMPDIR, all beneath one
// temporary directory; TZ is UTC while the test runs.
class CheckpointTest : public ::testing::Test {
 protected:
  // cp_ is only named, not created: the store has to make it. TMPDIR points at scratch_, beside
  // the workspace and not above it, so files under ws_ are not taken for scratch files although
  // everything lies in one temporary directory.
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    cp_ = tmp_.Join("cp");
    scratch_ = tmp_.Join("scratch");
    fs::create_directories(ws_);
    fs::create_directories(scratch_);
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // replaces the variable.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    // old_tmpdir_ stays empty when TMPDIR was not set at all; the variable is then removed again
    // rather than left as an empty value.
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Gives the absolute spelling of a workspace path. Tests pass it beside the bare relative name
  // to show that both reach the same record entry.
  std::string w(std::string_view rel) const { return ws_ + "/" + std::string(rel); }

  testing::TempDir tmp_;
  std::string ws_, cp_, scratch_;
  std::optional<std::string> old_tmpdir_;
};

// ---------------------------------------------------------------------------
// Mutation barrier.

TEST(MutationBarrierTest, GenerationsTriesAndClose) {
  MutationBarrier b;
  EXPECT_EQ(b.Generation(), 0u);
  EXPECT_FALSE(b.Busy());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call that returns
  // one means that the call succeeded. The whole file uses this form.
  ASSERT_FALSE(b.EnterWrite());
  EXPECT_TRUE(b.Busy());
  // Writers share the barrier with each other but not with an exclusive holder: the try is refused
  // while one writer is inside, yet a second writer gets in.
  EXPECT_FALSE(b.TryEnterExclusive());
  EXPECT_TRUE(b.TryEnterWrite());
  b.ExitWrite();
  b.ExitWrite();
  // The generation rises when a holder leaves, not when it enters: two writers came and went, so
  // it is 2.
  EXPECT_EQ(b.Generation(), 2u);
  b.ExitWrite();  // unbalanced: nothing counted, generation unchanged
  EXPECT_EQ(b.Generation(), 2u);
  ASSERT_TRUE(b.TryEnterExclusive());
  EXPECT_FALSE(b.TryEnterWrite());
  EXPECT_FALSE(b.TryEnterExclusive());

  // A writer waits for the exclusive holder and gets in when it leaves.
  std::thread waiter([&] {
    EXPECT_FALSE(b.EnterWrite());
    b.ExitWrite();
  });
  b.ExitExclusive();
  // The join comes before the generation check so that the waiter's own exit is counted: 2 before,
  // plus the exclusive exit, plus the waiter's exit makes 4.
  waiter.join();
  EXPECT_EQ(b.Generation(), 4u);
  b.ExitExclusive();  // unbalanced: still raises the generation
  EXPECT_EQ(b.Generation(), 5u);

  // A waiting writer fails when the barrier closes; one inside still leaves.
  ASSERT_FALSE(b.EnterExclusive());
  // The exclusive holder is still inside, so this writer cannot get in whichever thread runs
  // first: it either waits and is woken by Close or finds the barrier closed already. Both give
  // the same message.
  std::thread blocked([&] { EXPECT_EQ(b.EnterWrite().Message(), "mutation barrier closed"); });
  b.Close();
  blocked.join();
  // Close turns away newcomers but does not evict the holder, so the barrier stays busy until
  // ExitExclusive.
  EXPECT_TRUE(b.Busy());
  b.ExitExclusive();
  EXPECT_EQ(b.EnterWrite().Message(), "mutation barrier closed");
  EXPECT_EQ(b.EnterExclusive().Message(), "mutation barrier closed");
  EXPECT_FALSE(b.TryEnterWrite());
}

// ---------------------------------------------------------------------------
// Blob store.

TEST_F(CheckpointTest, OpeningRemovesTheTemporaryFilesOfKilledTransactionWrites) {
  fs::create_directories(cp_ + "/transactions");
  const std::string old_tmp = cp_ + "/transactions/.atomic-41.tmp", new_tmp = cp_ + "/transactions/.atomic-42.tmp";
  std::ofstream(old_tmp) << "{";
  std::ofstream(new_tmp) << "{";
  // Age decides what is removed. One file is dated an hour back and goes; the other was made just
  // now and stays, as a fresh temporary file may belong to a write still under way.
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_tmp.c_str(), times, 0), 0);
  auto store = New(cp_, ws_);
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(new_tmp));
}

TEST_F(CheckpointTest, BlobStore) {
  BlobStore bs(tmp_.Join("blobs"));
  auto r1 = bs.Put("hello");
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  // The reference is the digest of the content, so storing the same bytes twice gives the same
  // reference and needs no second blob.
  EXPECT_EQ(*bs.Put("hello"), *r1);
  EXPECT_EQ(*r1, Digest("hello"));
  // A blob lies two directory levels deep, named by the first two and the next two digits of its
  // digest, with the full digest as the file name.
  std::string path = tmp_.Join("blobs") + "/" + r1->substr(0, 2) + "/" + r1->substr(2, 2) + "/" + *r1;
  EXPECT_EQ(slurp(path), "hello");
  auto empty = bs.Put("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*bs.Get(*empty), "");

  // A reference must be the full digest in lower case. The same digits in upper case are refused
  // as invalid before any lookup, and so is a reference one digit short.
  std::string upper = *r1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(bs.Get(upper).error().Message(), "invalid blob ref \"" + upper + "\"");
  EXPECT_FALSE(bs.Get(r1->substr(1)).ok());

  // The damaged content has the same length as the good one, so a size check would not notice it.
  // Get hashes the bytes it read and reports the digest it found, and Has answers false for the
  // same blob.
  spit(path, "hellp");
  auto bad = bs.Get(*r1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "blob " + *r1 + " failed content-address verification: got " + Digest("hellp"));
  EXPECT_FALSE(bs.Has(*r1));
  // A damaged blob of the right size is replaced by a good copy.
  ASSERT_TRUE(bs.Put("hello").ok());
  EXPECT_TRUE(bs.Has(*r1));

  // A blob that does not exist is reported as kErrNotExist, apart from a damaged or invalid one,
  // while removing it counts as success.
  EXPECT_TRUE(Is(bs.Get(Digest("never")).error(), kErrNotExist));
  EXPECT_FALSE(bs.Remove(Digest("never")));
  // Five bytes for "hello" and none for the empty blob; only content is counted.
  EXPECT_EQ(*bs.Size(), 5);
  // The argument lists the references to keep, not those to delete: the empty blob goes because it
  // is not named, and the empty list on the next call removes what is left. The fan-out
  // directories stay behind.
  EXPECT_FALSE(bs.Prune({*r1}));
  EXPECT_TRUE(bs.Has(*r1));
  EXPECT_FALSE(bs.Has(*empty));
  EXPECT_FALSE(bs.Prune({}));
  EXPECT_FALSE(bs.Has(*r1));
  EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));

  // A blob store without a directory fails only where content would have to be stored or fetched.
  // Has answers false, Remove and Prune succeed with nothing to do, and Size is 0.
  BlobStore none("");
  EXPECT_EQ(none.Put("x").error().Message(), "blob store unavailable");
  EXPECT_EQ(none.Get(*r1).error().Message(), "blob store unavailable");
  EXPECT_FALSE(none.Has(*r1));
  EXPECT_FALSE(none.Remove(*r1));
  EXPECT_FALSE(none.Prune({}));
  EXPECT_EQ(*none.Size(), 0);
}

// ---------------------------------------------------------------------------
// Confined workspace access.

TEST_F(CheckpointTest, PathChecks) {
  // The ".." is resolved before the comparison with the root, so a path that merely starts with
  // "/w/" does not pass. The message still quotes the path as it was given.
  EXPECT_EQ(workspaceRelative("/w", "/w/../etc/passwd").error().Message(),
            "checkpoint path \"/w/../etc/passwd\" escapes workspace \"/w\"");
  EXPECT_EQ(*workspaceRelative("/w", "/w"), ".");
  // Here a relative path is an error, while safePath below accepts one and joins it to the root.
  EXPECT_FALSE(workspaceRelative("/w", "src/a.txt").ok());
  EXPECT_EQ(*safePath("/w", "/w"), "/w");
  EXPECT_EQ(splitLocalPath("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  // The root splits into no components, which leaves no file name to open a parent for; that is
  // why secureOpenParent refuses the root as a target.
  EXPECT_TRUE(splitLocalPath(".").empty());
  EXPECT_EQ(secureOpenParent("/w", "/w", false).error().Message(), "workspace root is not a file target");

  fs::create_directories(w("real"));
  spit(w("real/a.txt"), "A");
  // The link leads to a directory inside the same workspace and is refused all the same: the rule
  // is about links on the path, not about where they end.
  fs::create_directory_symlink(w("real"), w("link"));
  EXPECT_EQ(*safePath(ws_, "real/a.txt"), w("real/a.txt"));
  auto sp = safePath(ws_, w("link/a.txt"));
  ASSERT_FALSE(sp.ok());
  EXPECT_TRUE(Is(sp.error(), errWorkspaceSymlink));
  EXPECT_EQ(sp.error().Message(), "workspace path contains symbolic link: " + w("link"));
  // The kernel reports a link opened as a directory without following it as
  // "not a directory" (Linux) or "too many levels of symbolic links".
  EXPECT_TRUE(
      secureReadFile(ws_, w("link/a.txt")).error().Message().starts_with("open workspace directory \"link\": "));

  // The root itself may be a link.
  fs::create_directory_symlink(ws_, tmp_.Join("wslink"));
  // Links are refused only beneath the root. A workspace that is itself reached through a link
  // still works.
  EXPECT_EQ(*secureReadFile(tmp_.Join("wslink"), tmp_.Join("wslink/real/a.txt")), "A");
}

TEST_F(CheckpointTest, ConfinedOperations) {
  std::string f = w("new/dir/f.txt");
  // Missing parent directories are created on the way, and the requested mode ends up on the file.
  ASSERT_FALSE(secureWriteNew(ws_, f, "one", 0600));
  EXPECT_EQ(slurp(f), "one");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // secureWriteNew only creates. A file already there makes it fail and keeps its content;
  // replacing one is the job of secureRename.
  Error again = secureWriteNew(ws_, f, "two", 0600);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.Message().ends_with(": file exists")) << again.Message();
  EXPECT_EQ(slurp(f), "one");

  // A missing file in an existing directory is an answer, false. A missing parent directory is an
  // error, so a caller must look at the error before it uses the value.
  EXPECT_FALSE(*securePathExists(ws_, w("new/missing")));
  EXPECT_FALSE(securePathExists(ws_, w("gone/missing")).ok());
  fs::create_symlink(f, w("final"));
  // For a link as the last component there is neither a yes nor a no, only an error, and chmod
  // does not follow it either.
  EXPECT_FALSE(securePathExists(ws_, w("final")).ok());
  EXPECT_TRUE(secureChmod(ws_, w("final"), 0600));
  ASSERT_FALSE(secureChmod(ws_, f, 0640));
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A named pipe is refused instead of blocking the reader.
  ASSERT_EQ(::mkfifo(w("pipe").c_str(), 0644), 0);
  EXPECT_FALSE(secureReadFile(ws_, w("pipe")).ok());

  EXPECT_TRUE(secureRemove(ws_, w("new/dir")));  // a directory is refused
  ASSERT_FALSE(secureRemove(ws_, w("final")));   // a link goes as a link
  EXPECT_TRUE(fs::exists(f));
  spit(w("target.txt"), "old");
  // Rename replaces an existing target, and the next one creates the missing parent directory of
  // its destination.
  ASSERT_FALSE(secureRename(ws_, f, w("target.txt")));
  EXPECT_EQ(slurp(w("target.txt")), "one");
  ASSERT_FALSE(secureRename(ws_, w("target.txt"), w("made/here.txt")));
  EXPECT_EQ(slurp(w("made/here.txt")), "one");

  // A directory swapped for a link between the check and the act.
  fs::create_directories(w("d"));
  fs::create_directories(tmp_.Join("outside"));
  spit(w("d/x"), "inside");
  spit(tmp_.Join("outside/x"), "secret");
  // The path passes the check before the swap, so the refusal that follows must come from the way
  // the file is opened, not from this check.
  ASSERT_TRUE(safePath(ws_, w("d/x")).ok());
  // The hook runs inside secureReadFile, after its check and before it acts, and puts a link to
  // the outside directory where "d" was. It is cleared right after that read because a second run
  // would try to rename "d" again.
  internal::SetConfinedActHook([&] {
    fs::rename(w("d"), w("d.old"));
    fs::create_directory_symlink(tmp_.Join("outside"), w("d"));
  });
  auto read = secureReadFile(ws_, w("d/x"));
  internal::SetConfinedActHook(nullptr);
  EXPECT_FALSE(read.ok());
  // By now "d" is the link itself; the write must fail and must not create a file in the directory
  // behind it.
  EXPECT_TRUE(secureWriteNew(ws_, w("d/y"), "z", 0644));
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/y")));

  // A failed write leaves no file behind (the size limit makes write fail).
  pid_t pid = ::fork();
  // The size limit cannot be raised again once its hard value is lowered, so it is set in a child.
  // SIGXFSZ is ignored there to make write return an error instead of ending the process, and
  // _exit keeps the child from running the fixture's cleanup on the directory it shares with the
  // parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // The text is 20 bytes and the limit is 4, so the file can be created and perhaps partly
    // filled before the failure. The child reports success only when the call failed and the file
    // is gone.
    Error e = secureWriteNew(ws_, w("big.txt"), "more than four bytes", 0644);
    ::_exit(e && !fs::exists(w("big.txt")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Without a root the ordinary calls are used.
  ASSERT_FALSE(secureWriteNew("", tmp_.Join("plain/p.txt"), "p", 0644));
  // With an empty root there is nothing to confine to, so a path outside the workspace works;
  // missing parents are still created.
  EXPECT_EQ(*secureReadFile("", tmp_.Join("plain/p.txt")), "p");
}

// ---------------------------------------------------------------------------
// Turn records.

std::string metaOf(const std::string& cp, int turn) {
  return slurp(cp + "/turns/" + std::to_string(turn) + "/meta.json");
}

TEST_F(CheckpointTest, TurnRecordsPersistAndLoad) {
  {
    auto s = New(cp_, ws_);
    // NextTurn is one more than the highest known turn, and 0 for a store without records.
    EXPECT_EQ(s->NextTurn(), 0);
    EXPECT_TRUE(s->List().empty());
    EXPECT_FALSE(s->FileState(w("a")).second);
    // Set before Begin so that the record written at the start of the turn already carries the
    // session ID.
    s->SetSessionID("sess");
    s->Begin(0, "first", 2, "t-0");
    // The record exists from the turn's start, before any file.
    EXPECT_TRUE(fs::exists(cp_ + "/turns/0/meta.json"));
    EXPECT_TRUE(fs::is_directory(cp_ + "/turns/0/files"));
    std::string meta = metaOf(cp_, 0);
    EXPECT_EQ(meta.find('\n'), std::string::npos) << "compact";
    EXPECT_NE(meta.find("\"schemaVersion\":3"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"coverage\":\"none\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"files\":[]"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"sessionId\":\"sess\""), std::string::npos) << meta;
    // Matches the entire record, so it fixes the order of the fields and also that unset ones,
    // such as the list of writers or the gaps, are left out.
    EXPECT_TRUE(
        std::regex_match(meta, std::regex(R"re(\{"schemaVersion":3,"turn":0,"turnId":"t-0","time":"[0-9T:.-]+Z",)re"
                                          R"re("prompt":"first","msgIndex":2,"sessionId":"sess","files":\[\],)re"
                                          R"re("coverage":"none"\})re")))
        << meta;
    EXPECT_EQ(s->NextTurn(), 1);
    // Bounds maps each turn to the message index given to Begin, here turn 0 to 2.
    EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 2}}));
    EXPECT_EQ(s->TurnIDs(), (std::map<int64_t, std::string>{{0, "t-0"}}));
  }
  // A record in turns/7 saying turn 9 loads as 7; turns/x and version 2 are skipped.
  std::string rec = metaOf(cp_, 0);
  // The folder name decides the turn number, not the number inside the record. The 8 characters of
  // "turn":0 are replaced by the same length of text, so the rest of the JSON is untouched.
  spit(cp_ + "/turns/7/meta.json", std::string(rec).replace(rec.find("\"turn\":0"), 8, "\"turn\":9"));
  spit(cp_ + "/turns/x/meta.json", rec);
  std::string v2 = rec;
  v2.replace(v2.find("\"schemaVersion\":3"), 17, "\"schemaVersion\":2");
  spit(cp_ + "/turns/8/meta.json", v2);
  spit(cp_ + "/turns/9/meta.json", "{not json");
  auto s = New(cp_, ws_);
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].turn, 0);
  EXPECT_EQ(list[1].turn, 7);
  EXPECT_EQ(list[1].prompt, "first");
  EXPECT_FALSE(list[1].can_undo_files);
  // Folders 8 and 9 exist but their records were skipped, so they do not count: the highest loaded
  // turn is 7 and the next is 8.
  EXPECT_EQ(s->NextTurn(), 8);

  // Truncating from 0 drops the memory of all turns together with their folders, and numbering
  // starts again at 0.
  ASSERT_FALSE(s->TruncateFrom(0));
  EXPECT_EQ(s->NextTurn(), 0);
  EXPECT_FALSE(fs::exists(cp_ + "/turns/7"));
  EXPECT_TRUE(s->LastUndoTransactionID().empty());
}

// A process killed right after its turn began leaves the turn's record.
TEST_F(CheckpointTest, ATurnKilledAtItsStartIsListed) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = New(cp_, ws_);
    s->SetSessionID("sess");
    s->Begin(0, "killed", 1, "t-0");
    // SIGKILL cannot be caught, so no destructor or exit handler gets to save anything. What the
    // parent finds afterwards was written by Begin itself.
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Makes sure the child died from the signal and did not end earlier in some other way, which
  // would make the rest of the test mean something else.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto s = New(cp_, ws_);
  auto list = s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].prompt, "killed");
  EXPECT_EQ(s->NextTurn(), 1);
}

TEST_F(CheckpointTest, CaptureAroundAWrite) {
  spit(w("f.txt"), "x\n");
  {
    auto s = New(cp_, ws_);
    auto obs = MutationObserver::New(s);
    s->Begin(0, "p", 0, "");
    // An empty source is recorded as "before_mutation", as checked in the JSON below; a source
    // that is given, like "custom" further down, is kept.
    obs->BeforeMutation("f.txt", "write", "");
    obs->BeforeMutation(w("f.txt"), "write", "");  // another spelling: no second entry
    spit(w("f.txt"), "y\n");
    EXPECT_TRUE(obs->AfterMutation(w("f.txt"), "write"));
    auto rec = s->Record(0);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->files.size(), 1u);
    EXPECT_EQ(rec->files[0].path, "f.txt");
    EXPECT_EQ(rec->coverage, "complete");
    // Only after-captures take a sequence number: two before-captures and one after-capture leave
    // it at 1.
    EXPECT_EQ(rec->last_mutation_seq, 1);

    std::string text = metaOf(cp_, 0);
    // The content stays out of meta.json, which holds only digests. The bytes are in the
    // before-file, whose name is the entry's index in four digits.
    EXPECT_NE(text.find("\"content\":null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sha256\":\"" + Digest("x\n") + "\""), std::string::npos);
    EXPECT_NE(text.find("\"afterSha256\":\"" + Digest("y\n") + "\""), std::string::npos);
    EXPECT_NE(text.find("\"afterExisted\":true"), std::string::npos);
    EXPECT_NE(text.find("\"captureSource\":\"before_mutation\""), std::string::npos);
    EXPECT_EQ(slurp(cp_ + "/turns/0/files/0000.before"), "x\n");

    // A file that did not exist: no content, no digest; the write makes it changed.
    obs->BeforeMutation("new.txt", "write", "custom");
    spit(w("new.txt"), "n");
    EXPECT_TRUE(obs->AfterMutation("new.txt", "write"));
    rec = s->Record(0);
    EXPECT_FALSE(rec->files[1].Existed());
    EXPECT_EQ(rec->files[1].capture_source, "custom");
    EXPECT_TRUE(*rec->files[1].after_existed);
    // Unchanged content after a write: false, but the after-state is kept.
    obs->BeforeMutation("same.txt", "write", "");
    // This file is never created, so it is missing both before and after the write and counts as
    // unchanged.
    EXPECT_FALSE(obs->AfterMutation("same.txt", "write"));
  }
  {
    auto s = New(cp_, ws_);
    auto [st, found] = s->FileState("f.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(*st.content, "x\n");
    EXPECT_EQ(st.sha256, Digest("x\n"));
    EXPECT_TRUE(st.owned);
    auto rec0 = s->Record(0);
    auto revs = revisions(&*rec0);
    ASSERT_EQ(revs.size(), 3u);
    EXPECT_EQ(*encodeRevisionContent(revs[0]), "x\n");
    // The file did not exist before its turn, so there are no bytes to put back and asking for
    // them is an error, not an empty string.
    EXPECT_EQ(encodeRevisionContent(revs[1]).error().Message(), "missing payload for new.txt");
    // After-capture of a path of a finished turn updates that turn's record.
    s->Begin(1, "q", 0, "");
    spit(w("f.txt"), "z\n");
    // Turn 1 has no entry for this path, so the after-state goes to turn 0, the turn that captured
    // it, and that record is written again.
    EXPECT_TRUE(s->CaptureAfter("f.txt", {}));
    EXPECT_NE(metaOf(cp_, 0).find(Digest("z\n")), std::string::npos);
  }
  // An altered before-file loads without content.
  spit(cp_ + "/turns/0/files/0000.before", "X\n");
  auto s = New(cp_, ws_);
  auto rec = s->Record(0);
  // The changed byte no longer gives the recorded digest, so the content is dropped rather than
  // trusted. The digest itself stays and still tells what the file was.
  EXPECT_FALSE(rec->files[0].content);
  EXPECT_EQ(rec->files[0].sha256, Digest("x\n"));
}

// The after digest of a file read in many pieces is that of its whole
// content; a file past the capture limit is a gap, not a digest.
TEST_F(CheckpointTest, AfterDigestOfALargeFile) {
  std::string big;
  for (int i = 0; big.size() < 300001; ++i) big += std::to_string(i) + "\n";
  spit(w("big.txt"), "old\n");
  auto s = New(cp_, ws_);
  auto obs = MutationObserver::New(s);
  s->Begin(0, "p", 0, "");
  obs->BeforeMutation("big.txt", "write", "");
  spit(w("big.txt"), big);
  EXPECT_TRUE(obs->AfterMutation("big.txt", "write"));
  ASSERT_EQ(s->Record(0)->files.size(), 1u);
  EXPECT_EQ(s->Record(0)->files[0].after_sha256, Digest(big));
  EXPECT_EQ(s->Record(0)->files[0].sha256, Digest("old\n"));
  // Growing the file with truncate puts it one byte past the limit without writing 32 MiB of data.
  ASSERT_EQ(::truncate(w("big.txt").c_str(), kDefaultCaptureLimit + 1), 0);
  EXPECT_FALSE(s->CaptureAfter("big.txt", {}));
  // A refused after-capture leaves the last good digest in place and lowers the coverage instead.
  EXPECT_EQ(s->Record(0)->files[0].after_sha256, Digest(big));
  EXPECT_NE(s->Record(0)->coverage, "complete");
}

TEST_F(CheckpointTest, CoverageGaps) {
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  fs::create_directories(w("real"));
  spit(w("real/a"), "a");
  fs::create_directory_symlink(w("real"), w("link"));
  s->CaptureBefore("link/a", {});
  auto rec = s->Record(0);
  ASSERT_EQ(rec->coverage_gaps.size(), 1u);
  EXPECT_EQ(rec->coverage_gaps[0].reason, "symlink");
  EXPECT_EQ(rec->coverage_gaps[0].path, "link/a");
  EXPECT_EQ(rec->coverage, "partial");
  s->RecordGap("bash_side_effect", "shell side effects are not path-tracked", "bash", "");
  s->RecordGap("bash_side_effect", "shell side effects are not path-tracked", "bash", "");
  // The same gap recorded twice is kept once: the symlink gap and one shell gap make 2.
  EXPECT_EQ(s->Record(0)->coverage_gaps.size(), 2u);

  // Tests both sides of the limit: 33554432 bytes are captured with their content, and one byte
  // more is refused.
  std::string limit(33554432, 'a');
  spit(w("exact"), limit);
  s->CaptureBefore("exact", {});
  limit.push_back('a');
  spit(w("over"), limit);
  s->CaptureBefore("over", {});
  rec = s->Record(0);
  EXPECT_EQ(rec->coverage_gaps.back().reason, "oversized");
  EXPECT_EQ(rec->coverage_gaps.back().detail, "size 33554433 exceeds limit 33554432");
  // These point into rec->files, so they hold only until rec is assigned again further down.
  const FileSnap* exact = nullptr;
  const FileSnap* over = nullptr;
  for (const auto& f : rec->files) {
    if (f.path == "exact") exact = &f;
    if (f.path == "over") over = &f;
  }
  ASSERT_TRUE(exact && over);
  EXPECT_TRUE(exact->content.has_value());
  // Refused after it was found: existing, with its digest, without content.
  EXPECT_FALSE(over->content.has_value());
  EXPECT_EQ(over->sha256, Digest(limit));
  EXPECT_TRUE(over->Existed());
  EXPECT_FALSE(fs::exists(cp_ + "/turns/0/files/0002.before"));
  fs::remove(w("exact"));
  fs::remove(w("over"));

  spit(w("h1"), "h");
  fs::create_hard_link(w("h1"), w("h2"));
  s->CaptureBefore("h1", {});
  // A file with a second name is refused, but its digest is still recorded.
  EXPECT_EQ(s->Record(0)->coverage_gaps.back().detail, "hard link nlink=2");
  EXPECT_EQ(s->Record(0)->files.back().sha256, Digest("h"));

  fs::create_directories(w("dir"));
  s->CaptureBefore("dir", {});
  // Whether a directory has more than one link depends on the file system, so either refusal is
  // accepted.
  std::string reason = s->Record(0)->coverage_gaps.back().reason;
  EXPECT_TRUE(reason == "hardlink" || reason == "capture_failed") << reason;

  spit(scratch_ + "/t.txt", "t");
  // The path is outside the workspace too, but the scratch rule takes precedence and gives its own
  // reason. The entry does not say that the file existed, although it does.
  s->CaptureBefore(scratch_ + "/t.txt", {});
  rec = s->Record(0);
  EXPECT_EQ(rec->coverage_gaps.back().reason, "scratch");
  EXPECT_EQ(rec->coverage_gaps.back().detail, "scratch path is not a project file");
  EXPECT_FALSE(rec->files.back().Existed());

  s->CaptureBefore("/opt/elsewhere.txt", {});
  EXPECT_EQ(s->Record(0)->coverage_gaps.back().reason, "outside_workspace");

  // A change of kind "create" records no content even when the file exists.
  spit(w("c.txt"), "c");
  diff::Change ch;
  ch.path = "c.txt";
  ch.kind = "create";
  s->CaptureBeforeFromChange({}, ch);
  EXPECT_FALSE(s->Record(0)->files.back().Existed());
  EXPECT_EQ(s->Record(0)->files.back().capture_source, "previewer");
  // A "modify" whose file cannot be read keeps the old text and its digest.
  ch.path = "m.txt";
  ch.kind = "modify";
  ch.old_text = "old";
  // m.txt was never written, so there is nothing on disk to read and the text of the change stands
  // in. No bytes were decoded, so the entry has no encoding.
  s->CaptureBeforeFromChange({}, ch);
  EXPECT_EQ(*s->Record(0)->files.back().content, "old");
  EXPECT_EQ(s->Record(0)->files.back().sha256, Digest("old"));
  EXPECT_FALSE(s->Record(0)->files.back().encoding);
}

TEST_F(CheckpointTest, PersistFailureOnlyLogs) {
  log::ScopedCapture cap;
  // A plain file where the turn's folder belongs makes writing the record fail, while the store in
  // memory goes on as usual.
  spit(cp_ + "/turns/0", "not a directory");
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  spit(w("a"), "a");
  s->CaptureBefore("a", {});
  EXPECT_EQ(s->Record(0)->files.size(), 1u);
  bool logged = false;
  for (const auto& e : cap.sink().Entries()) logged = logged || e.message == "checkpoint: persist failed";
  EXPECT_TRUE(logged);
}

// A file captured in turns 3 and 5: the content of turn 3, ownership from
// turn 5; an expired earliest payload hides the state; truncation drops
// later turns only.
TEST_F(CheckpointTest, FileStateAcrossTurnsAndTruncation) {
  auto s = New(cp_, ws_);
  spit(w("f"), "v3");
  s->Begin(3, "p3", 1, "");
  s->CaptureBefore("f", {});
  spit(w("f"), "v5");
  s->CaptureAfter("f", {});
  s->Begin(5, "p5", 4, "");
  s->CaptureBefore(w("f"), {});
  auto [st, found] = s->FileState("f");
  ASSERT_TRUE(found);
  // The content comes from the earliest turn that captured the path, the ownership from the
  // latest. Turn 3 saw "v3" and has an after-state; turn 5 saw "v5" and has none until the next
  // CaptureAfter.
  EXPECT_EQ(*st.content, "v3");
  EXPECT_FALSE(st.owned);  // the entry of turn 5 has no after-state yet
  s->CaptureAfter("f", {});
  EXPECT_TRUE(s->FileState("f").first.owned);
  EXPECT_FALSE(s->FileState("../escape").second);

  ASSERT_FALSE(s->TruncateFrom(4));
  // A dropped turn number is free again: the highest turn left is 3, so the next one is 4 and not
  // 6.
  EXPECT_EQ(s->NextTurn(), 4);
  EXPECT_FALSE(fs::exists(cp_ + "/turns/5"));
  EXPECT_TRUE(fs::exists(cp_ + "/turns/3"));

  // An expired payload: no before-file is kept and the state is not found.
  std::string meta = metaOf(cp_, 3);
  // Replacing zero characters inserts the field in front of "captureSource".
  meta.replace(meta.find("\"captureSource\""), 0, "\"payloadExpired\":true,");
  spit(cp_ + "/turns/3/meta.json", meta);
  auto r = New(cp_, ws_);
  EXPECT_FALSE(r->FileState("f").second);
  auto rec3 = r->Record(3);
  auto revs = revisions(&*rec3);
  ASSERT_EQ(revs.size(), 1u);
  // An expired payload differs from a file that was not there: the revision says that the file
  // existed, and only its content is missing.
  EXPECT_TRUE(revs[0].existed);
  EXPECT_FALSE(revs[0].content);
  r->Begin(6, "p6", 0, "");
  auto tc = r->FreezeTurnChanges(3);
  EXPECT_EQ(tc.reasons, std::vector<std::string>{"snapshot_unavailable"});
  EXPECT_FALSE(fs::exists(cp_ + "/turns/3/files/0000.before"));  // the freeze wrote the record
}

TEST_F(CheckpointTest, MemoryOnlyStore) {
  auto s = New("", ws_);
  EXPECT_FALSE(s->Blobs());
  s->Begin(0, "p", 0, "");
  spit(w("a"), "a");
  s->CaptureBefore("a", {});
  spit(w("a"), "b");
  EXPECT_TRUE(s->CaptureAfter("a", {}));
  EXPECT_EQ(*s->FileState("a").first.content, "a");
  EXPECT_EQ(s->List().at(0).can_undo_files, true);
}

// The raw bytes go back, not a re-encoding of the decoded text.
TEST(EncodeRevisionTest, RawBytesWinAndTextMustMatchItsDigest) {
  // The length is passed because the data contains zero bytes, at which a plain string constructor
  // would stop.
  std::string raw("\x00\xd8\x41\x00\x42\x00\x43\x00\x44\x00\x45\x00\x46\x00\x47\x00\x48\x00", 18);
  FileRevision rev;
  rev.path = "bin";
  rev.existed = true;
  rev.sha256 = Digest(raw);
  // This text does not re-encode to the recorded digest, but the raw bytes match it and are used
  // without looking at the text. Once they are reset only the text is left, and the call fails
  // rather than return bytes that the file never had.
  rev.content = "garbled";
  rev.encoding = 6;
  rev.raw_content = raw;
  EXPECT_EQ(*encodeRevisionContent(rev), raw);
  rev.raw_content.reset();
  EXPECT_EQ(encodeRevisionContent(rev).error().Message(), "missing payload for bin");
  rev.content = "plain";
  rev.encoding = 0;
  rev.sha256 = Digest("plain");
  EXPECT_EQ(*encodeRevisionContent(rev), "plain");
}

// ---------------------------------------------------------------------------
// Observer, writers and turn changes.

TEST_F(CheckpointTest, ObserverSequenceAndWriters) {
  auto s = New(cp_, ws_);
  auto root = MutationObserver::New(s);
  EXPECT_EQ(root->writer_id(), "root");
  EXPECT_EQ(root->OwnershipTurn(), 0);
  // Clones share the sequence counter of the observer they came from, so the three after-captures
  // below number 1, 2 and 3 across all of them.
  auto c1 = root->CloneForSubagent("sub-1", 4, false);
  auto c2 = root->CloneForSubagent("sub-2", 4, false);
  s->Begin(0, "p", 0, "");
  spit(w("a"), "a");
  root->BeforeMutation("a", "t", "");
  // An empty path is ignored and takes no sequence number; the next real capture is still number
  // 1.
  EXPECT_FALSE(root->AfterMutation("", "t"));
  root->AfterMutation("a", "t");
  EXPECT_EQ(s->Record(0)->last_mutation_seq, 1);
  c1->AfterMutation("a", "t");
  EXPECT_EQ(s->Record(0)->last_mutation_seq, 2);
  c2->AfterMutation("a", "t");
  EXPECT_EQ(s->Record(0)->last_mutation_seq, 3);

  uint64_t g = s->Barrier()->Generation();
  ASSERT_FALSE(root->RegisterWriter("w2", "job", 3));
  ASSERT_FALSE(root->RegisterWriter("w1", "watch", 5));
  ASSERT_FALSE(root->RegisterWriter("w1", "watch", 5));  // no second slot
  auto writers = c1->ActiveWriters();
  ASSERT_EQ(writers.size(), 2u);
  // The list is ordered by ID and not by registration: w2 was registered first but w1 leads.
  EXPECT_EQ(writers[0].id, "w1");
  EXPECT_EQ(s->Record(0)->active_writers, writers);
  EXPECT_NE(metaOf(cp_, 0).find("\"activeWriters\""), std::string::npos);
  // Each registered writer holds a write slot of the barrier until it is unregistered, and that
  // alone keeps a snapshot out.
  EXPECT_EQ(s->FreezeSnapshot([] { return Error(); }).Message(), "file checkpoints have an active writer or rewind");

  root->NoteCrossTurnBackgroundWriter(5);
  root->NoteCrossTurnBackgroundWriter(5);
  auto gaps = s->Record(0)->coverage_gaps;
  // Only w2 is reported: it belongs to turn 3, before the turn 5 given here, while w1 belongs to
  // turn 5 itself. The second call adds nothing, and the gap carries the kind of the writer as its
  // tool.
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].reason, "background_writer_cross_turn");
  EXPECT_EQ(gaps[0].tool, "job");

  auto tc = s->FreezeTurnChanges(0);
  EXPECT_EQ(tc.coverage, "partial");
  EXPECT_TRUE(tc.files.empty());
  EXPECT_NE(std::find(tc.reasons.begin(), tc.reasons.end(), "active_writer"), tc.reasons.end());

  root->UnregisterWriter("w1");
  // The barrier was entered once for w1, so it is left once and the generation rises by 1.
  // Unregistering an unknown writer must not leave again, as that would free the slot of w2.
  EXPECT_EQ(s->Barrier()->Generation(), g + 1);
  root->UnregisterWriter("w1");
  EXPECT_EQ(s->Barrier()->Generation(), g + 1);
  root->UnregisterWriter("w2");
  EXPECT_FALSE(s->Barrier()->Busy());
  EXPECT_FALSE(root->HasActiveWriters());
  EXPECT_EQ(metaOf(cp_, 0).find("\"activeWriters\""), std::string::npos);
  EXPECT_TRUE(New(cp_, ws_)->Record(0)->active_writers.empty());
  int ran = 0;
  EXPECT_FALSE(s->FreezeSnapshot([&] {
    ran++;
    return Error();
  }));
  EXPECT_EQ(ran, 1);

  s->Barrier()->Close();
  EXPECT_EQ(root->RegisterWriter("w3", "", 0).Message(), "register background writer: mutation barrier closed");
  // A registration that the barrier refuses leaves no writer in the list, so nothing waits for one
  // that never started.
  EXPECT_FALSE(root->HasActiveWriters());
}

TEST_F(CheckpointTest, TurnChanges) {
  auto s = New(cp_, ws_);
  auto obs = MutationObserver::New(s);
  // A turn without a record has the coverage "unknown", which is not the same as "none".
  EXPECT_EQ(s->TurnChanges(0).coverage, "unknown");
  s->Begin(0, "p", 0, "");
  obs->BeforeMutation("three.txt", "write", "");
  spit(w("three.txt"), "1\n2\n3\n");
  obs->AfterMutation("three.txt", "write");
  spit(w("mode.sh"), "#!/bin/sh\n");
  obs->BeforeMutation("mode.sh", "chmod", "");
  fs::permissions(w("mode.sh"), fs::perms::owner_exec, fs::perm_options::add);
  obs->AfterMutation("mode.sh", "chmod");
  spit(w("back.txt"), "same\n");
  obs->BeforeMutation("back.txt", "write", "");
  obs->AfterMutation("back.txt", "write");

  auto tc = s->FreezeTurnChanges(0);
  auto text = *json::Marshal(tc);
  EXPECT_EQ(tc.coverage, "complete") << text;
  // Three files were captured but back.txt ended as it began, so it is left out. A changed mode
  // with the same content still counts, as mode_only and without a patch.
  ASSERT_EQ(tc.files.size(), 2u) << text;
  EXPECT_EQ(tc.files[0].path, "three.txt");
  EXPECT_EQ(tc.files[0].kind, "create");
  EXPECT_EQ(tc.files[0].added, 3);
  EXPECT_EQ(tc.files[0].removed, 0);
  EXPECT_NE(tc.files[0].patch.find("--- a/three.txt"), std::string::npos) << tc.files[0].patch;
  EXPECT_NE(tc.files[0].patch.find("+++ b/three.txt"), std::string::npos);
  EXPECT_NE(text.find("\"kind\":\"create\",\"added\":3,\"removed\":0"), std::string::npos) << text;
  EXPECT_EQ(tc.files[1].kind, "modify");
  EXPECT_TRUE(tc.files[1].mode_only);
  EXPECT_TRUE(tc.files[1].patch.empty());
  // The ID joins the turn number and the start time of the turn in nanoseconds, so a turn number
  // that is used again after a truncation gets another ID.
  EXPECT_EQ(tc.id, "0:" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             ParseRFC3339(s->Record(0)->time)->time_since_epoch())
                                             .count()));
  EXPECT_TRUE(Summary(tc).files[0].patch.empty());

  spit(w("three.txt"), "changed\n");
  // The summary was stored by the first freeze, so the later change to the file neither alters it
  // nor shows up as an external change. A reopened store reads the same text from the record.
  EXPECT_EQ(*json::Marshal(s->FreezeTurnChanges(0)), text);
  EXPECT_EQ(*json::Marshal(New(cp_, ws_)->TurnChanges(0)), text);

  // Someone else changed the file after the tool: external_change.
  s->Begin(1, "q", 0, "");
  obs->BeforeMutation("three.txt", "write", "");
  spit(w("three.txt"), "tool\n");
  obs->AfterMutation("three.txt", "write");
  spit(w("three.txt"), "someone else\n");
  tc = s->FreezeTurnChanges(1);
  EXPECT_EQ(tc.coverage, "partial");
  EXPECT_EQ(tc.reasons, std::vector<std::string>{"external_change"});
  // The file on disk no longer matches the state that the tool left, so it is left out of the list
  // and only the reason remains.
  EXPECT_TRUE(tc.files.empty());

  // Past 2 MiB of text the budget runs out.
  s->Begin(2, "r", 0, "");
  // Each file has 900001 bytes, 2700003 together against a budget of 2097152, so they cannot all
  // fit. The checks below accept one or two files.
  for (int i = 0; i < 3; i++) {
    std::string name = "big" + std::to_string(i);
    obs->BeforeMutation(name, "write", "");
    spit(w(name), std::string(900000, 'a' + i) + "\n");
    obs->AfterMutation(name, "write");
  }
  tc = s->FreezeTurnChanges(2);
  EXPECT_EQ(tc.coverage, "partial");
  EXPECT_NE(std::find(tc.reasons.begin(), tc.reasons.end(), "size_limit"), tc.reasons.end());
  EXPECT_GE(tc.files.size(), 1u);
  EXPECT_LT(tc.files.size(), 3u);
}

// Any reader of meta.json alone during a turn (another program, a look
// after a crash) finds the writers and the captures of the turn so far.
TEST_F(CheckpointTest, ATurnsMetaJsonAloneListsItsWritersAndCaptures) {
  auto s = New(cp_, ws_);
  auto root = MutationObserver::New(s);
  s->Begin(0, "p", 0, "t-0");
  ASSERT_FALSE(root->RegisterWriter("w1", "watch", 0));
  ASSERT_FALSE(root->RegisterWriter("w2", "job", 0));
  spit(w("a"), "before");
  root->BeforeMutation("a", "write", "");
  spit(w("a"), "after");
  root->AfterMutation("a", "write");
  // Parsed with a plain JSON reader and not by the store, since the point is what the file alone
  // says while the turn is still open.
  const auto meta = nlohmann::json::parse(metaOf(cp_, 0));
  ASSERT_EQ(meta.at("activeWriters").size(), 2u);
  EXPECT_EQ(meta.at("activeWriters")[0].at("id"), "w1");
  EXPECT_EQ(meta.at("activeWriters")[1].at("id"), "w2");
  EXPECT_EQ(meta.at("activeWriters")[1].at("kind"), "job");
  ASSERT_EQ(meta.at("files").size(), 1u);
  EXPECT_EQ(meta.at("files")[0].at("sha256"), Digest("before"));
  EXPECT_EQ(meta.at("files")[0].at("afterSha256"), Digest("after"));
  EXPECT_EQ(meta.at("coverage"), "complete");
  EXPECT_EQ(meta.at("lastMutationSeq"), 1);
  EXPECT_FALSE(fs::exists(cp_ + "/turns/0/meta.journal"));
  root->UnregisterWriter("w1");
  root->UnregisterWriter("w2");
}

// An earlier build kept the current turn's changes as lines of
// turns/<N>/meta.journal that extend its meta.json; a store folds them into
// meta.json when it opens, ignoring a torn last line and lines of another
// meta.json, and removes the journal.
TEST_F(CheckpointTest, AJournalOfAnEarlierBuildIsFoldedIntoMetaJsonOnOpen) {
  {
    auto s = New(cp_, ws_);
    s->Begin(0, "p", 0, "t-0");
    (void)s->FreezeTurnChanges(0);
  }
  // Read after the store has made its last write: the journal lines name the digest of these exact
  // bytes, and any later change to meta.json would make them foreign.
  const std::string meta0 = metaOf(cp_, 0);
  spit(cp_ + "/turns/0/files/0000.before", "before a");
  const std::string record =
      R"("record":{"schemaVersion":3,"turn":0,"turnId":"t-0","time":"2026-12-01T10:00:00Z","prompt":"",)"
      R"("msgIndex":0,"files":[],"coverage":"%s")";
  // Fills in the coverage and closes the record's brace, so extra fields go inside the record and
  // anything added after the call belongs to the line itself.
  auto fields = [&](const std::string& coverage, const std::string& more) {
    std::string r = record;
    r.replace(r.find("%s"), 2, coverage);
    return r + more + "}";
  };
  const std::string base = R"({"base":")" + Digest(meta0) + R"(",)";
  std::string journal;
  // The first line adds file 0. Its content is null because the bytes are in 0000.before, written
  // above, and they must match the digest given here.
  journal += base + R"("index":0,"file":{"path":"a","content":null,"mode":420,"sha256":")" + Digest("before a") +
             R"(","captureSource":"before_mutation"},)" + fields("complete", R"(,"lastMutationSeq":1)") + "}\n";
  // Index -1 means that no file changed: the line carries only the record's fields, here two
  // writers, and a new gap.
  journal += base + R"("index":-1,)" +
             fields("partial", R"(,"activeWriters":[{"id":"w1","turn":0,"startedAt":"2026-12-01T10:00:01Z"},)"
                               R"({"id":"w2","turn":0,"startedAt":"2026-12-01T10:00:02Z","kind":"job"}])") +
             R"(,"gaps":[{"reason":"hardlink","detail":"hard link nlink=2","path":"b"}]})" + "\n";
  // This line is whole and readable, but it names another meta.json, so its file must not show up
  // in the record.
  journal +=
      R"({"base":")" + Digest("another meta.json") + R"(","index":0,"file":{"path":"evil","content":null}})" + "\n";
  // Cut off in the middle of a string and without a newline, as a write broken off would leave it.
  journal += base + R"("index":1,"file":{"path":"torn)";
  spit(cp_ + "/turns/0/meta.journal", journal);

  auto expectFolded = [&](const Checkpoint& c) {
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].path, "a");
    EXPECT_EQ(c.files[0].content, std::optional<std::string>("before a"));
    ASSERT_EQ(c.active_writers.size(), 2u);
    EXPECT_EQ(c.active_writers[1].kind, "job");
    ASSERT_EQ(c.coverage_gaps.size(), 1u);
    EXPECT_EQ(c.coverage_gaps[0].reason, "hardlink");
    EXPECT_EQ(c.coverage, "partial");
    EXPECT_EQ(c.turn_id, "t-0");
    // The journal's records have an empty prompt, so "p" shows that the prompt comes from
    // meta.json and is not overwritten.
    EXPECT_EQ(c.prompt, "p");
  };
  expectFolded(*New(cp_, ws_)->Record(0));
  EXPECT_FALSE(fs::exists(cp_ + "/turns/0/meta.journal"));
  const auto meta = nlohmann::json::parse(metaOf(cp_, 0));
  EXPECT_EQ(meta.at("activeWriters").size(), 2u);
  EXPECT_EQ(meta.at("files")[0].at("path"), "a");
  EXPECT_EQ(meta.at("files")[0].at("content"), nullptr);
  EXPECT_EQ(meta.at("coverageGaps").size(), 1u);
  // The journal is gone by now, so this open finds everything in meta.json alone.
  expectFolded(*New(cp_, ws_)->Record(0));
}

// The byte quota counts every turn folder as the store's own writes change
// it, without measuring the folders again.
TEST_F(CheckpointTest, ByteQuotaFollowsTheStoresWrites) {
  Options o;
  o.max_bytes = 40000;
  auto s = New(cp_, ws_, o);
  for (int t = 0; t < 6; t++) {
    s->Begin(t, "p", 0, "");
    for (int i = 0; i < 3; i++) {
      std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
      // Three files of 5000 bytes make 15000 a turn before the JSON. Two turns, 30000, fit into
      // the 40000; three, 45000, do not.
      spit(w(name), std::string(5000, static_cast<char>('a' + i)));
      s->CaptureBefore(name, {});
    }
  }
  // About 15 KB a turn: the oldest turns went, the current one stays.
  auto list = s->List();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().turn, 5);
  EXPECT_LE(list.size(), 3u);
  EXPECT_GE(list.size(), 2u);
  EXPECT_FALSE(fs::exists(cp_ + "/turns/0"));
  int64_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(cp_ + "/turns"))
    if (e.is_regular_file()) on_disk += static_cast<int64_t>(e.file_size());
  // Leaves room for one more turn of about 16000 bytes above the quota.
  EXPECT_LE(on_disk, 40000 + 16000);
  // A reopened store measures what it finds once and keeps the quota too.
  auto r = New(cp_, ws_, o);
  r->Begin(6, "p", 0, "");
  // This file and a single older turn already come to 45000 bytes, over the quota, so at most one
  // older turn may remain beside the current one.
  spit(w("big"), std::string(30000, 'z'));
  r->CaptureBefore("big", {});
  EXPECT_EQ(r->List().back().turn, 6);
  EXPECT_LE(r->List().size(), 2u);
}

TEST_F(CheckpointTest, KilledWhilePersisting) {
  // The delay grows by 15 ms a round, from 20 to 95, so the kills land at different points of the
  // work. Each child continues in the directory that the ones before it left.
  for (int round = 0; round < 6; round++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto s = New(cp_, ws_);
      s->Begin(s->NextTurn(), "p", 0, "");
      for (int i = 0;; i++) {
        std::string name = "f" + std::to_string(i % 50);
        // Length and letter both change with i, so a mix of two writes would not give the recorded
        // digest.
        spit(w(name), std::string(4096 + i, static_cast<char>('a' + i % 26)));
        s->CaptureBefore(name, {});
        s->CaptureAfter(name, {});
      }
    }
    ::usleep(20000 + round * 15000);
    ::kill(pid, SIGKILL);
    // The child is waited for before the store is opened, so nothing writes to the directory any
    // more while it is checked.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto s = New(cp_, ws_);
    for (const auto& m : s->List()) {
      auto rec = s->Record(m.turn);
      ASSERT_TRUE(rec);
      for (const auto& f : rec->files) {
        // An entry may lack its content, since a before-file that does not match its digest loads
        // without any. Content that is there must give exactly the recorded digest.
        if (f.content) {
          EXPECT_EQ(Digest(*f.raw_content), f.sha256);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw::checkpoint
