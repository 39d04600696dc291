/*
 * Runs the subagent result tool and its text helpers against a real SubagentStore, with only the
 * transcripts replaced by a map in memory. Finished creates a run through the store, puts the
 * answers straight into that map, saves an outcome and releases the run. Call then executes the
 * tool as a chosen parent session. Who descends from whom is decided by the fixture's parents_
 * map, which the store reads through a callback.
 */
#include "agent/read_subagent_result.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/agent.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "provider/message.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

// Child transcripts held by reference; records are the store's real files.
class MemoryTranscripts : public SubagentPersistence {
 public:
  explicit MemoryTranscripts(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  Result<std::shared_ptr<SubagentTranscript>> Create(const Context&, const SubagentMeta& meta,
                                                     const std::vector<provider::Message>& initial) override {
    messages[meta.ref] = initial;
    return std::shared_ptr<SubagentTranscript>();
  }
  Error Delete(const Context&, std::string_view ref) override {
    messages.erase(std::string(ref));
    return {};
  }
  Result<std::vector<provider::Message>> Read(const Context&, std::string_view ref) override {
    // An unknown ref reads as an empty transcript, not as an error, and leaves an empty entry in
    // the map.
    return messages[std::string(ref)];
  }
  // Public so that the fixture can append answers to a run after the store has created it.
  std::map<std::string, std::vector<provider::Message>> messages;

 private:
  std::string root_;
};

provider::Message Assistant(std::string text) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  m.content = SharedText(std::move(text));
  return m;
}

class ReadSubagentResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transcripts_ = std::make_shared<MemoryTranscripts>(dir_.Join(".subagents"));
    store_ = NewSubagentStore(transcripts_);
    // An id that is not in the map gives an empty string, not an error, so root and unlisted ids
    // have no parent.
    store_->WithParentCatalog([this](const Context&, const std::string& id) -> Result<std::string> {
      auto it = parents_.find(id);
      return it == parents_.end() ? std::string() : it->second;
    });
    tool_ = NewSubagentResultTool(store_, "/w");
  }
  // A finished run of the parent whose transcript ends with the answers.
  std::string Finished(const std::string& parent, std::vector<std::string> answers,
                       SubagentOutcome outcome = {"", "completed"}) {
    SubagentSpec spec;
    spec.ParentSession = parent;
    spec.WorkspaceRoot = "/w";
    // The order matters: the run must exist before its reference can key the transcript, and the
    // outcome is saved before Release, since a run released without one still counts as in
    // progress.
    auto run = store_->PrepareFresh(spec);
    EXPECT_TRUE(run.ok());
    for (std::string& a : answers) transcripts_->messages[(*run)->Ref].push_back(Assistant(std::move(a)));
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success.
    EXPECT_FALSE(store_->SaveOutcome(run->get(), outcome));
    EXPECT_FALSE((*run)->Release());
    return (*run)->Ref;
  }
  Result<std::string> Call(const std::string& parent, const std::string& args) const {
    return tool_->Execute(WithParentSession(Background(), parent), args);
  }

  // Declared first and therefore destroyed last, after the store and the transcripts that use its
  // path.
  tw::testing::TempDir dir_;
  // The chain is child, mid, root, with sibling directly below root; neither sibling nor root
  // descends from mid.
  std::map<std::string, std::string> parents_{{"child", "mid"}, {"mid", "root"}, {"sibling", "root"}};
  std::shared_ptr<MemoryTranscripts> transcripts_;
  std::shared_ptr<SubagentStore> store_;
  std::shared_ptr<SubagentResultTool> tool_;
};

TEST_F(ReadSubagentResultTest, PagesALongAnswer) {
  const std::string ref = Finished("root", {std::string(30000, 'a')});
  // The blanks around the reference check that it is trimmed; the header and the closing line must
  // show it without them.
  auto first = Call("root", R"({"ref":" )" + ref + R"( "})");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string head = "Subagent result " + ref + " (status=completed, bytes 0-12288 of 30000):\n";
  EXPECT_EQ(first->substr(0, head.size()), head);
  // The exact size shows that the page holds the header, 12288 bytes of answer and the closing
  // line, and nothing more.
  EXPECT_EQ(first->size(), head.size() + 12288 +
                               std::string("\n\nMore remains. Call read_subagent_result with ref=\"" + ref +
                                           "\" and offset_bytes=12288.")
                                   .size());
  EXPECT_TRUE(
      first->ends_with("\n\nMore remains. Call read_subagent_result with ref=\"" + ref + "\" and offset_bytes=12288."));
  // 12288 + 24576 is 36864, beyond the answer, so the end is held to 30000 and the page closes
  // with the end line.
  auto second = Call("root", R"({"ref":")" + ref + R"(","offset_bytes":12288,"limit_bytes":24576})");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->starts_with("Subagent result " + ref + " (status=completed, bytes 12288-30000 of 30000):\n"));
  EXPECT_TRUE(second->ends_with(std::string(10, 'a') + "\n\nEnd of subagent result."));
  auto end = Call("root", R"({"ref":")" + ref + R"(","offset_bytes":30000})");
  ASSERT_TRUE(end.ok());
  // The header's newline and the two before the end line make three in a row when the page is
  // empty.
  EXPECT_EQ(*end,
            "Subagent result " + ref + " (status=completed, bytes 30000-30000 of 30000):\n\n\nEnd of subagent result.");
}

TEST_F(ReadSubagentResultTest, CutsAtCharacterBoundaries) {
  // "€" is three bytes; one starts at 12287, so byte 12288 is inside it.
  const std::string answer = std::string(12287, 'a') + "\xe2\x82\xac" + "tail";
  // The answer has 12287 + 3 + 4 = 12294 bytes. The default limit would cut on the second byte of
  // the "€", so the first page stops one byte short, at 12287.
  const std::string ref = Finished("root", {answer});
  auto first = Call("root", R"({"ref":")" + ref + R"("})");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->find("bytes 0-12287 of 12294") != std::string::npos) << first->substr(0, 100);
  EXPECT_TRUE(first->ends_with("offset_bytes=12287."));
  auto inside = Call("root", R"({"ref":")" + ref + R"(","offset_bytes":12288})");
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().Message(),
            "offset_bytes 12288 is not at a UTF-8 character boundary; use next_offset_bytes from the previous page");
  // Two bytes cannot hold the three-byte character: end steps back from 12289 to start, so the
  // page is empty and the offset it names is unchanged.
  auto tiny = Call("root", R"({"ref":")" + ref + R"(","offset_bytes":12287,"limit_bytes":2})");
  ASSERT_TRUE(tiny.ok());
  EXPECT_TRUE(tiny->find("bytes 12287-12287 of 12294):\n\n\nMore remains") != std::string::npos) << *tiny;
  EXPECT_TRUE(tiny->ends_with("offset_bytes=12287."));
  // One past the size is the smallest offset that is refused.
  auto beyond = Call("root", R"({"ref":")" + ref + R"(","offset_bytes":12295})");
  EXPECT_EQ(beyond.error().Message(), "offset_bytes 12295 exceeds result size 12294");
}

TEST_F(ReadSubagentResultTest, Refusals) {
  // The last message is blank, so the answer expected below is the older one before it.
  const std::string ref = Finished("mid", {"old answer", "  "});
  auto from_child = Call("child", R"({"ref":")" + ref + R"("})");  // the owner is the child's parent
  ASSERT_TRUE(from_child.ok()) << from_child.error().Message();
  EXPECT_TRUE(from_child->find("\nold answer\n") != std::string::npos);
  const std::string root_ref = Finished("root", {"x"});
  // Runs that did not complete can be read too; the status in the header tells them apart.
  const std::string cancelled = Finished("root", {"kept"}, {"", "cancelled"});
  const std::string failed = Finished("root", {"notes"}, {"", "partial", "", "max_steps", true});
  EXPECT_TRUE(Call("root", R"({"ref":")" + cancelled + R"("})")->find("(status=cancelled,") != std::string::npos);
  EXPECT_TRUE(Call("root", R"({"ref":")" + failed + R"("})")->find("(status=partial,") != std::string::npos);

  SubagentSpec spec;
  spec.ParentSession = "root";
  spec.WorkspaceRoot = "/w";
  // Kept open, with no outcome saved, until the Release further down, so that the table meets a
  // run that is still held.
  auto running = store_->PrepareFresh(spec);
  ASSERT_TRUE(running.ok());
  const std::string running_ref = (*running)->Ref;

  struct Case {
    std::string parent, args, want;
  };
  const std::string q = "subagent reference \"";
  // The run of mid is refused to sibling and to root: access passes down from the owner to its
  // descendants, not up to its ancestors. The rows using root_ref with a bad limit or offset name
  // a run that root may read, so the argument alone causes the refusal.
  for (const Case& c : std::vector<Case>{
           {"sibling", R"({"ref":")" + ref + R"("})",
            q + ref + "\" does not belong to the current conversation lineage"},
           {"root", R"({"ref":")" + ref + R"("})", q + ref + "\" does not belong to the current conversation lineage"},
           {"root", R"({"ref":")" + root_ref + R"(","limit_bytes":24577})", "limit_bytes must be between 1 and 24576"},
           {"root", R"({"ref":")" + root_ref + R"(","limit_bytes":-1})", "limit_bytes must be between 1 and 24576"},
           {"root", R"({"ref":")" + root_ref + R"(","offset_bytes":-1})", "offset_bytes must be non-negative"},
           {"root", R"({"ref":"  "})", "ref is required"},
           {"root", R"({"ref":"sa_../x"})", "invalid subagent reference \"sa_../x\""},
           {"", R"({"ref":")" + root_ref + R"("})", "subagent result retrieval requires a persisted parent session"},
           {"root", R"({"ref":")" + running_ref + R"("})",
            q + running_ref + "\" is already running; retry after it finishes"},
       }) {
    auto got = Call(c.parent, c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error().Message(), c.want) << c.args;
  }
  // An undeclared field and an empty argument text both fail while decoding, before the reference
  // is looked at.
  EXPECT_TRUE(Call("root", R"({"ref":"x","extra":1})").error().Message().starts_with("invalid args: "));
  EXPECT_TRUE(Call("root", "").error().Message().starts_with("invalid args: "));
  // This context carries no parent session either, but Execute checks for the store first, so that
  // is the error reported.
  EXPECT_EQ(NewSubagentResultTool(nullptr, "")->Execute(Background(), R"({"ref":"sa_x"})").error().Message(),
            "subagent result storage is not available in this session");
  // The same store, session and reference with another workspace root: only the root given to the
  // tool differs.
  EXPECT_EQ(NewSubagentResultTool(store_, "/other")
                ->Execute(WithParentSession(Background(), "root"), R"({"ref":")" + root_ref + R"("})")
                .error()
                .Message(),
            q + root_ref + "\" belongs to a different workspace");

  // Released but still running (another process): in progress. Cleaned at
  // start-up: interrupted.
  ASSERT_FALSE((*running)->Release());
  EXPECT_EQ(Call("root", R"({"ref":")" + running_ref + R"("})").error().Message(),
            q + running_ref + "\" is still in progress");
  // Only the saved record is changed here, so the new message shows that the status comes from it.
  auto meta = store_->LoadMeta(running_ref);
  meta->status = "interrupted";
  ASSERT_FALSE(store_->saveMeta(*meta));
  EXPECT_EQ(Call("root", R"({"ref":")" + running_ref + R"("})").error().Message(),
            q + running_ref + "\" was interrupted; only completed or retained partial results can be read");
}

TEST(SubagentResultTextTest, InlineAndSplit) {
  EXPECT_EQ(boundedInline(" a  b\n\tc ", 100), "a b c");
  const std::string twenty(20, 'x');
  // 10 - 3 leaves seven bytes of text before the ellipsis; the limit of 2 below is too small for
  // one and cuts plainly.
  EXPECT_EQ(boundedInline(twenty, 10), std::string(7, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(boundedInline(twenty, 2), "xx");
  EXPECT_EQ(boundedInline(twenty, 0), "");
  // Byte 3 lies inside the "€" that starts at 2, so the cut moves back to 2 and the result is
  // shorter than the limit.
  EXPECT_EQ(boundedInline("ab\xe2\x82\xac", 3), "ab");
  EXPECT_EQ(extractSubagentRef("Subagent reference: sa_1\nrest"), "sa_1");
  EXPECT_EQ(extractSubagentRef("Subagent reference: sa.1\nrest"), "");
  // The prefix must match up to its colon and space, so a reference line with a note in between
  // gives none.
  EXPECT_EQ(extractSubagentRef("Subagent reference (failed): sa_1"), "");
  // Both the leading blank and the dot rule out a reference, so the whole trimmed text is the
  // answer.
  EXPECT_EQ(splitSubagentRunResult(" Subagent reference: sa.1\nx "),
            std::make_pair(std::string("Subagent reference: sa.1\nx"), std::string()));
  // Of the three newlines the marker takes the last two, and the blanks around the answer are
  // trimmed.
  EXPECT_EQ(splitSubagentRunResult("Subagent reference: sa_1\n\n\nFinal answer:\n done "),
            std::make_pair(std::string("done"), std::string("sa_1")));
}

}  // namespace
}  // namespace tw::agent
