// The controller's memory manager and the /memory command against a real
// memory store and real instruction documents in a temporary home: the
// single-use claims, the writes with their notes and reloads (an explicit
// store stays the session's), /remember, and the replies of /memory.

#include <filesystem>

#include "control/controller.h"
#include "control/memory_command.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "testing/temp_home.h"

namespace tw::control {
namespace {

// Runs the controller and the /memory replies against files in temporary directories. Each test
// builds a controller with Make, from a set read by Load or from none, and then checks replies,
// files on disk, notices taken from the recorder, or the text that ComposeSynthetic adds for the
// next turn. The controller, workspace path and recorder are shared by the helpers, so Make has to
// come before any use of the controller. TearDown closes the last controller made.
class MemoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved up front, because the tests compare this path with the ones the
    // controller reports.
    ws_ = std::filesystem::canonical(ws_dir_.path()).string();
    state_ = home_.Join("state");
  }
  void TearDown() override {
    if (c_) c_->Close();
  }
  // Replaces the current controller without closing it, so a test that calls this twice closes the
  // first one itself.
  void Make(std::shared_ptr<const memory::Set> set) {
    Options o;
    o.sink = rec_;
    o.workspace_root = ws_;
    o.memory = std::move(set);
    c_ = Controller::New(o);
  }
  // Without a store argument the set derives its store from the workspace and state directories;
  // passing one makes it explicit.
  std::shared_ptr<const memory::Set> Load(const std::optional<memory::Store>& store = std::nullopt) {
    return memory::Load(ws_, state_, store);
  }
  // Id, revision and activation are left at their defaults, so the save has to supply an id and
  // the unpin case starts from an unset activation.
  memory::Memory Fact(std::string name) {
    memory::Memory m;
    m.name = std::move(name);
    m.title = "Tabs";
    m.description = "indent with tabs";
    m.body = "Use tabs.";
    m.type = "feedback";
    m.scope = "project";
    return m;
  }
  // Later notices overwrite earlier ones in the loop; the result is empty when none was recorded.
  std::string LastNotice() const {
    std::string last;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kNotice) last = e.text;
    }
    return last;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_dir_;
  std::string ws_;
  std::string state_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
};

// Approvals are counted by the exact text of the arguments: two notes allow two claims and the
// third fails.
TEST_F(MemoryCommandTest, ClaimsAreSingleUseByTheExactArgumentBytes) {
  Make(nullptr);
  const std::string args = R"({"title":"x","body":"y"})";
  EXPECT_FALSE(c_->ClaimAutoMemoryWrite(args));
  c_->noteAutoMemoryWrite(args, true);
  c_->noteAutoMemoryWrite(args, true);
  // The same fields in another order are a different text, so this approval must not serve as a
  // third claim on the first one.
  c_->noteAutoMemoryWrite(R"({"body":"y","title":"x"})", true);
  EXPECT_TRUE(c_->ClaimAutoMemoryWrite(args));
  EXPECT_TRUE(c_->ClaimAutoMemoryWrite(args));
  EXPECT_FALSE(c_->ClaimAutoMemoryWrite(args));
  EXPECT_FALSE(c_->ClaimAutoMemoryWrite(R"({"title": "x","body":"y"})"));
  // A revoke takes every approval of those bytes.
  c_->noteAutoMemoryWrite(args, true);
  c_->noteAutoMemoryWrite(args, true);
  c_->noteAutoMemoryWrite(args, false);
  EXPECT_FALSE(c_->ClaimAutoMemoryWrite(args));
}

// A save without a set succeeds with an empty path, while both restores report an error.
TEST_F(MemoryCommandTest, WithoutASetWritesAreEmptyAndRestoresUnavailable) {
  Make(nullptr);
  Result<std::string> saved = c_->SaveMemory(Fact("tabs"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, "");
  EXPECT_EQ(c_->RestoreMemory("tabs", 1).error().Message(), "memory unavailable");
  EXPECT_EQ(c_->RestoreArchivedMemory("/x").error().Message(), "memory unavailable");
  // False means no error here: forgetting without a set does nothing and does not fail.
  EXPECT_FALSE(c_->ForgetMemory("tabs"));
  EXPECT_TRUE(c_->MemoryRevisions("tabs").empty());
  EXPECT_EQ(MemoryCommandText(c_.get(), "/memory restore tabs 1"), "memory restore: memory unavailable");
  // A missing control and a control without a set must give the same "none" text.
  EXPECT_EQ(MemoryCommandText(nullptr, "/memory"), MemoryCommandText(c_.get(), "list"));
}

TEST_F(MemoryCommandTest, SaveDocQueuesTheTrimmedContentAndAFailedOneKeepsTheSet) {
  Make(Load());
  const std::string path = ws_ + "/AGENTS.md";
  Result<std::string> written = c_->SaveDoc(path, "\n\n# Rules\n\nUse tabs.\n\n\n");
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(*written, path);
  // The file keeps the leading blank lines and loses only the extra trailing ones, while the
  // queued note below has both ends trimmed.
  EXPECT_EQ(ws_dir_.ReadFile("AGENTS.md"), "\n\n# Rules\n\nUse tabs.\n");
  const std::shared_ptr<const memory::Set> after = c_->Memory();
  ASSERT_FALSE(after->docs.empty());
  const std::string composed = c_->ComposeSynthetic("go on");
  EXPECT_NE(composed.find("- Memory file " + path + " was just edited. Its current contents:\n# Rules\n\nUse tabs.\n"),
            std::string::npos)
      << composed;
  Result<std::string> refused = c_->SaveDoc(ws_ + "/notes.txt", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("not a recognized memory file"), std::string::npos);
  // Comparing the pointers shows that a refused save did not reload the set.
  EXPECT_EQ(c_->Memory(), after);
  // The first compose already used up the note of the successful save, so an update block here
  // could only come from the refused one.
  EXPECT_EQ(c_->ComposeSynthetic("go on").find("<memory-update>"), std::string::npos);
}

TEST_F(MemoryCommandTest, RememberAddsTheNoteToTheProjectDocument) {
  Make(Load());
  c_->Submit("/remember use tabs");
  EXPECT_EQ(LastNotice(), "remembered \xe2\x86\x92 " + ws_ + "/AGENTS.md");
  EXPECT_NE(ws_dir_.ReadFile("AGENTS.md").find("## Notes\n\n- use tabs"), std::string::npos);
  c_->Submit("/remember   ");
  EXPECT_EQ(LastNotice(), "nothing to remember");
  // A submitted line that starts with "# " is added as a note just like /remember.
  c_->Submit("# prefer rg");
  EXPECT_NE(ws_dir_.ReadFile("AGENTS.md").find("- prefer rg"), std::string::npos);
  // Both notes wait for the next compose and arrive in one update block, in the order they were
  // given.
  EXPECT_NE(c_->ComposeSynthetic("x").find("- use tabs\n- prefer rg\n</memory-update>"), std::string::npos);
}

// Saving, pinning and queueing must each leave the session on the store it was given and not move
// it to the derived one.
TEST_F(MemoryCommandTest, AReloadKeepsAnExplicitStore) {
  memory::Store own{home_.Join("seat/memory"), home_.Join("seat/global")};
  Make(Load(own));
  ASSERT_EQ(c_->Memory()->store.dir, own.dir);
  ASSERT_TRUE(c_->SaveMemory(Fact("tabs")).ok());
  EXPECT_EQ(c_->Memory()->store.dir, own.dir);
  EXPECT_EQ(c_->Memory()->store.global_dir, own.global_dir);
  EXPECT_TRUE(std::filesystem::exists(own.dir + "/tabs.md"));
  EXPECT_EQ(MemoryCommandText(c_.get(), "/memory pin tabs"),
            "tabs is now pinned (takes effect in session-context on the next real user turn)");
  EXPECT_EQ(c_->Memory()->store.dir, own.dir);
  c_->QueueMemory("x");
  EXPECT_EQ(c_->Memory()->store.dir, own.dir);
  // A derived store is derived again.
  c_->Close();
  Make(Load());
  const std::string derived = c_->Memory()->store.dir;
  ASSERT_TRUE(c_->SaveMemory(Fact("tabs")).ok());
  EXPECT_EQ(c_->Memory()->store.dir, derived);
}

// Follows one memory through its life, so the steps depend on each other's revision numbers: 4
// after the saves, 5 after verify, 6 after restore.
TEST_F(MemoryCommandTest, TheRepliesOfMemory) {
  Make(Load());
  ASSERT_TRUE(c_->SaveMemory(Fact("tabs")).ok());
  // Three changed descriptions on top of the first save bring the memory to revision 4 and leave
  // history to list and restore.
  for (int i = 0; i < 3; ++i) {
    memory::Memory m = *c_->Memory()->store.Read("tabs");
    m.description = "indent with tabs " + std::to_string(i);
    ASSERT_TRUE(c_->SaveMemory(m).ok());
  }
  ASSERT_EQ(c_->Memory()->store.Read("tabs")->revision, 4);
  const std::string usage(kMemoryUsage);
  struct row {
    std::string text;
    std::string reply;
  };
  // The rows run in order on one controller. Verify comes last because it is the row that saves,
  // and its reply expects revision 4 to be still current.
  for (const row& r : std::vector<row>{
           {"/memory forget tabs", "unknown /memory subcommand forget\n" + usage},
           {"/memory pin", "usage: /memory pin <id-or-name>"},
           {"pin \"\"", "usage: /memory pin <id-or-name>"},
           {"/memory UNPIN", "usage: /memory unpin <id-or-name>"},
           {"/memory pin \"no such\"", "memory \"no such\" not found"},
           {"/memory unpin tabs", "tabs is already relevant"},
           {"/memory recall x", "usage: /memory recall"},
           {"/memory recall", "last memory recall: none"},
           {"/memory restore tabs 0", "usage: /memory restore <id-or-name> <revision>"},
           {"/memory restore tabs x", "usage: /memory restore <id-or-name> <revision>"},
           {"/memory restore tabs", "usage: /memory restore <id-or-name> <revision>"},
           {"/memory archived x", "usage: /memory archived"},
           {"/memory archived", "archived memories: none"},
           {"/memory recover", "usage: /memory recover <archive-path>"},
           {"/memory verify", "usage: /memory verify <id-or-name>"},
           {"/memory subjects",
            "no subject keys in use\nassign one with remember's subject_key to track single-valued facts (e.g. "
            "project.package_manager)"},
           {"/memory verify tabs", "tabs verified; freshness clock renewed (revision 4 -> 5)"},
       }) {
    EXPECT_EQ(MemoryCommandText(c_.get(), r.text), r.reply) << r.text;
  }
  EXPECT_EQ(c_->Memory()->store.Read("tabs")->revision, 5);
  const std::string revisions = MemoryCommandText(c_.get(), "/memory revisions tabs");
  // Finding the text at position 0 is a prefix check; the rest of the line holds a time that
  // varies between runs.
  EXPECT_EQ(revisions.rfind("memory revisions id=" + c_->Memory()->store.Read("tabs")->id +
                                " name=tabs\n  revision=5 "
                                "active updated=",
                            0),
            0u)
      << revisions;
  EXPECT_NE(revisions.find("  revision=4 history updated="), std::string::npos) << revisions;
  const std::string restored = MemoryCommandText(c_.get(), "/memory restore tabs 1");
  EXPECT_EQ(restored.rfind("restored tabs as revision=6 id=mem-", 0), 0u) << restored;
  // Revision 1 had no number after its description, which proves that the old content came back
  // under the new revision.
  EXPECT_EQ(c_->Memory()->store.Read("tabs")->description, "indent with tabs");
  const std::string summary = MemoryCommandText(c_.get(), "/memory LIST");
  EXPECT_EQ(summary.rfind("memory\n\nsaved memories\n  [Tabs](tabs.md)\n    id=mem-", 0), 0u) << summary;
  EXPECT_NE(summary.find("    revision=6 scope=project type=feedback freshness=fresh\n    description=indent with "
                         "tabs\n  stored under "),
            std::string::npos)
      << summary;
  EXPECT_TRUE(summary.ends_with("\n" + usage)) << summary;
  // Extra words after "summary" are ignored, so the reply equals that of LIST above.
  EXPECT_EQ(MemoryCommandText(c_.get(), "summary x y"), summary);
  ASSERT_FALSE(c_->ForgetMemory("tabs"));
  const std::string archived = MemoryCommandText(c_.get(), "/memory archived");
  EXPECT_EQ(archived.rfind("archived memories\n  [Tabs](", 0), 0u) << archived;
  EXPECT_TRUE(archived.ends_with("recover with /memory recover <archive-path>")) << archived;
  // The archive path is read from the store and passed in quotes, which also covers the stripping
  // of quotes around a real argument.
  const std::string path = c_->Memory()->store.ListArchived().at(0).path;
  const std::string recovered = MemoryCommandText(c_.get(), "/memory recover \"" + path + "\"");
  EXPECT_EQ(recovered.rfind("recovered tabs as revision=", 0), 0u) << recovered;
  EXPECT_EQ(MemoryCommandText(c_.get(), "/memory instructions"), "instructions: none");
}

}  // namespace
}  // namespace tw::control
