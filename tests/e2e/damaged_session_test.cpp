// Continuing a session whose files were cut or damaged, as a crash, a full
// disk or a bad sector leaves them: `run --continue` opens it with every
// turn saved before the damage and every whole one after it, says once how
// many turns it recovered and lost and where the damaged part is kept, and
// the next turn is stored.

#include <filesystem>

#include "harness.h"
#include "session/frames.h"
#include "session/manifest.h"

namespace tw {
namespace {

using namespace e2e;

class DamagedSessionE2E : public RunE2E {
 protected:
  // The one session of the workspace: two turns.
  void Seed() {
    server_.Enqueue(StreamResponse(Sse({Answer("first answer"), "[DONE]"})));
    Outcome a = Run({"run", "first question"});
    ASSERT_EQ(a.code, 0) << a.err;
    server_.Enqueue(StreamResponse(Sse({Answer("second answer"), "[DONE]"})));
    Outcome b = Run({"run", "--continue", "second question"});
    ASSERT_EQ(b.code, 0) << b.err;
    auto list = Store().List(Background(), "", 10);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->sessions.size(), 1u);
    id_ = list->sessions[0].session_id;
    root_ = boot::SessionStoreRoot(ws_);
    dir_ = JoinPath(root_, id_);
    pristine_ = JoinPath(ws_dir_.path(), "../pristine-" + id_);
    fs::remove_all(pristine_);
    fs::copy(root_, pristine_, fs::copy_options::recursive);
  }
  void TearDown() override {
    if (!pristine_.empty()) fs::remove_all(pristine_);
    RunE2E::TearDown();
  }
  void Restore() {
    fs::remove_all(root_);
    fs::copy(pristine_, root_, fs::copy_options::recursive);
  }
  std::string Log() const { return ReadAll(JoinPath(dir_, session::kLogFile)); }
  void SetLog(const std::string& bytes) const { WriteAll(JoinPath(dir_, session::kLogFile), bytes); }
  // Where the last commit of the log begins.
  int64_t LastCommit() const {
    const int fd = ::open(JoinPath(dir_, session::kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    session::FdSource src(fd);
    int64_t last = 0;
    Error err = session::scanV4CommitFile(Background(), src, 0, 1, nullptr, nullptr, [&](int64_t begin, const auto&) {
      last = begin;
      return true;
    });
    ::close(fd);
    EXPECT_FALSE(err) << err.Message();
    return last;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string id_, root_, dir_, pristine_;
};

TEST_F(DamagedSessionE2E, ContinueKeepsTheTurnsBeforeTheDamageSaysSoAndStoresTheNext) {
  Seed();
  if (HasFatalFailure()) return;
  const std::string whole = Log();
  const int64_t last = LastCommit();
  ASSERT_GT(last, 0);
  struct damage {
    std::string name;
    std::function<void()> apply;
    bool second_kept;    // the second question is still in the session
    std::string notice;  // what stderr says ("" for nothing)
    bool damaged_copy;   // the notice names a kept copy
  };
  const std::vector<damage> cases = {
      {"the last 7 bytes cut", [&] { SetLog(whole.substr(0, whole.size() - 7)); }, true, "turn(s)", true},
      {"a byte of the last commit flipped",
       [&] {
         std::string b = whole;
         b[static_cast<size_t>(last) + (whole.size() - static_cast<size_t>(last)) / 2] ^= 0x20;
         SetLog(b);
       },
       true, "turn(s)", true},
      {"garbage appended", [&] { SetLog(whole + "\x01garbage after the last commit\n"); }, true, "recovered 2 turn(s)",
       true},
      {"cut in half", [&] { SetLog(whole.substr(0, whole.size() / 2)); }, false, "turn(s)", true},
      {"emptied", [&] { SetLog(""); }, false, "recovered 0 turn(s); later ones are lost", false},
      {"header.json damaged", [&] { WriteAll(JoinPath(dir_, session::kHeaderFile), "{\"schemaVer"); }, true, "", false},
      {"manifest.json damaged", [&] { WriteAll(JoinPath(dir_, session::kManifestFile), "{\"schemaVersion\":4,\"co"); },
       true, "", false},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    Restore();
    d.apply();
    const size_t before = server_.requests().size();
    server_.Enqueue(StreamResponse(Sse({Answer("third answer"), "[DONE]"})));
    Outcome o = Run({"run", "--continue", "third question"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("third answer"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("level="), std::string::npos) << o.err;
    if (d.notice.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(d.notice), std::string::npos) << o.err;
      // One notice, and the damaged copy it names is there.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
      const size_t at = o.err.find(" kept in ");
      EXPECT_EQ(at != std::string::npos, d.damaged_copy) << o.err;
      if (at != std::string::npos) {
        const std::string kept = std::string(TrimSpace(o.err.substr(at + 9)));
        EXPECT_TRUE(fs::exists(kept)) << kept;
      }
    }
    ASSERT_EQ(server_.requests().size(), before + 1);
    const std::string body = server_.requests().back().body;
    EXPECT_NE(body.find("third question"), std::string::npos);
    EXPECT_EQ(body.find("second question") != std::string::npos, d.second_kept) << body;
    // The third turn is stored: the session goes on from there.
    std::string stored;
    for (const session::MessagePtr& m : Messages(id_)) stored += std::string(m->content.view()) + "\n";
    EXPECT_NE(stored.find("third answer"), std::string::npos) << stored;
    if (d.second_kept) {
      EXPECT_NE(stored.find("second answer"), std::string::npos) << stored;
    }
  }
}

// A byte flipped near the start of the log spoils one commit of the first
// turn: the continued session holds every turn after it, and the notice
// says how many turns it kept and how many lost a part.
TEST_F(DamagedSessionE2E, AFlippedByteNearTheStartKeepsEveryLaterTurn) {
  Seed();
  if (HasFatalFailure()) return;
  server_.Enqueue(StreamResponse(Sse({Answer("third answer"), "[DONE]"})));
  ASSERT_EQ(Run({"run", "--continue", "third question"}).code, 0);
  std::string log = Log();
  ASSERT_GT(log.size(), 40u);
  log[20] = static_cast<char>(log[20] ^ 0x5a);
  SetLog(log);
  const size_t before = server_.requests().size();
  server_.Enqueue(StreamResponse(Sse({Answer("fourth answer"), "[DONE]"})));
  Outcome o = Run({"run", "--continue", "fourth question"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("fourth answer"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("recovered 3 turn(s); 1 turn(s) lost or cut short"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  const size_t at = o.err.find(" kept in ");
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(std::string(TrimSpace(o.err.substr(at + 9)))));
  ASSERT_EQ(server_.requests().size(), before + 1);
  const std::string body = server_.requests().back().body;
  for (const char* later : {"second question", "second answer", "third question", "third answer", "fourth question"}) {
    EXPECT_NE(body.find(later), std::string::npos) << later << "\n" << body;
  }
  std::string stored;
  for (const session::MessagePtr& m : Messages(id_)) stored += std::string(m->content.view()) + "\n";
  for (const char* later : {"second answer", "third answer", "fourth answer"}) {
    EXPECT_NE(stored.find(later), std::string::npos) << later << "\n" << stored;
  }
}

}  // namespace
}  // namespace tw
