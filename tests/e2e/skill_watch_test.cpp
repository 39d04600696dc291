// Watched skill folders in the built program: tarnwick started as the
// skill-watch helper child answers its frames, and a skill the model writes
// during a run is found by the next read_skill because the runtime's watch
// service saw the folder change.

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/path.h"
#include "harness.h"
#include "skill/skillwatch/frame.h"
#include "skill/skillwatch/helper.h"

namespace tw::e2e {
namespace {

namespace sw = skill::skillwatch;

// Whether an inotify descriptor of process `pid` watches the inode `ino`
// (the "ino:" field of its fdinfo lines is hexadecimal).
bool WatchesInode(pid_t pid, ino_t ino) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // A process that has already ended has no directory here and counts as not watching, so the
  // polling caller simply tries again.
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other names are descriptor numbers, and each has a file of the same
    // name under fdinfo.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(proc + "/fdinfo/" + e->d_name);
    for (std::string line; !found && std::getline(in, line);) {
      if (line.rfind("inotify wd:", 0) != 0) continue;
      const size_t at = line.find(" ino:");
      // " ino:" is five characters long, so parsing starts at the first digit and stops at the
      // blank after the number: " ino:1f " gives 31.
      if (at != std::string::npos && std::strtoull(line.c_str() + at + 5, nullptr, 16) == ino) found = true;
    }
  }
  ::closedir(d);
  return found;
}

TEST(SkillWatchHelperE2E, TheProgramServesFramesAsTheHelperChild) {
  testing::TempDir dir;
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // below as its descriptors 0 and 1.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Added to a copy of the environment, so this process and its other tests do not see the
  // variable. The pointers in envp point into these strings, so env must not change after they are
  // taken.
  env.push_back(std::string(sw::kHelperEnv) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = TARNWICK_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, TARNWICK_BIN, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // As long as this process holds the write end of out, the read loop below would never reach end
  // of file, even after the child has exited.
  close(in[0]);
  close(out[1]);

  const std::string root = fs::canonical(dir.path()).string();
  ASSERT_FALSE(sw::writeFrame(in[1], sw::frame{sw::kindRegister, 1, 1, 0, {root}, {}}));
  // Sent before anything is read, and in[1] stays open until the loop is over: it is this frame,
  // not the end of its input, that makes the child finish.
  ASSERT_FALSE(sw::writeFrame(in[1], sw::frame{sw::kindShutdown, 0, 0, 0, {}, {}}));
  std::vector<std::string> got;
  for (;;) {
    Result<sw::frame> f = sw::readFrame(out[0]);
    if (!f.ok()) break;
    // Encoding the frames again lets the whole exchange be compared as text, order included.
    got.push_back(sw::encodeFrame(*f));
  }
  close(in[1]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, (std::vector<std::string>{R"({"kind":5})", R"({"kind":6,"id":1})"}));
}

TEST_F(RunE2E, ASkillWrittenDuringARunIsFoundByTheNextRead) {
  auto LastToolResult = [](const json::Value& body) {
    std::optional<json::Value> msgs = body.Find("messages");
    std::string out = "<none>";
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      if (Str(msgs->At(i), "role") == "tool") out = Str(msgs->At(i), "content");
    }
    return out;
  };
  // Quote supplies the quotation marks and escapes the newlines, so both strings can be spliced
  // into the call's arguments as they are.
  const std::string write = json::Quote(".tarnwick/skills/x/SKILL.md");
  const std::string content = json::Quote("---\ndescription: Fresh skill\n---\n\nThe new body of x.\n");
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "read_skill", R"({"name":"x"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_2", "write_file", R"({"path":)" + write + R"(,"content":)" + content + "}"), "[DONE]"})));
  // The third answer is held until the program watches the new skill's
  // folder: its watch service has then seen the change and rescanned.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_3", "read_skill", R"({"name":"x"})")}), StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));

  // Started without waiting for its end, because the test has to act while the third answer is
  // still held.
  Process p({"run", "read x, write it, read it again"}, ws_);
  // The third request carries the result of write_file, so the write has been answered by now.
  ASSERT_TRUE(server_.WaitForRequests(3));
  const std::string x = JoinPath(ws_, ".tarnwick/skills/x");
  bool watched = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !watched && std::chrono::steady_clock::now() < deadline;) {
    struct stat st;
    // A missing folder fails the stat and counts as not watched yet; the inode is read afresh in
    // each round.
    watched = ::stat(x.c_str(), &st) == 0 && WatchesInode(p.pid(), st.st_ino);
    if (!watched) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Released even if the wait timed out, so that the run can go on and end before the assertion on
  // watched fails.
  server_.ReleaseHeld();
  Outcome o = p.Wait();
  ASSERT_TRUE(watched) << "the new skill's folder was never watched";
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), 4u);

  // Request 1 answers call_1, made before the file existed; request 3 answers call_3, made after
  // the release.
  const std::string first = LastToolResult(Body(1));
  EXPECT_EQ(first.find("The new body of x."), std::string::npos) << first;
  const std::string last = LastToolResult(Body(3));
  EXPECT_NE(last.find("The new body of x."), std::string::npos) << last;
}

}  // namespace
}  // namespace tw::e2e
