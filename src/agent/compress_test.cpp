// Explicit compression of a visible range, through CompressContext, the
// compress tool and the summarise-at-a-turn operations, against the
// scripted model.

#include "agent/compress.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "agent/context_report.h"
#include "event/recorder_for_test.h"
#include "testing/scripted_provider.h"
#include "tool/builtin/session_tools.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// The origin stays unset, so a user message built here counts as user-authored and can be an
// anchor; tests that need a host message set origin afterwards. A created_at of 0 stands for a
// turn without a creation time, which can then be located only by its text.
provider::Message Msg(std::string role, std::string content, int64_t created_at = 0) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = created_at;
  return m;
}

// The size is checked before each append, so the result reaches at least 2000 bytes and may
// overshoot: "alpha " is 6 bytes, 333 copies give 1998, and one more gives 2004. The added space
// keeps the loop finite even for an empty word.
std::string Long(std::string_view word) {
  std::string s;
  while (s.size() < 2000) {
    s += word;
    s += ' ';
  }
  return s;
}

// Tests compare whole message texts, so this must match the agent's wording byte for byte; they
// append the scripted summary, a newline and the closing tag to get the full message.
constexpr std::string_view kSummaryOf =
    "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save context):\n";

// Lifecycle hooks whose PreCompact adds guidance; the tool hooks do nothing.
class precompactHooks : public ToolHooks {
 public:
  PreResult PreToolUse(const Context&, std::string_view, std::string_view) override { return {}; }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  void PostToolUseFailure(const Context&, std::string_view, std::string_view, std::string_view, const Error&) override {
  }
  void SubagentStop(const Context&, std::string_view) override {}
  std::string PreCompact(const Context&, std::string_view trigger) override {
    // Copied into a string because the view need not outlive the call.
    triggers.push_back(std::string(trigger));
    return "keep the parser notes";
  }
  std::vector<std::string> triggers;
};

class CompressTest : public ::testing::Test {
 protected:
  // Reads tools_ and hooks_ at the time of the call, so a test that wants either must assign it
  // first. The provider and recorder are shared by every agent a test makes, while session_ is
  // replaced and afterwards points at the newest agent's transcript.
  std::shared_ptr<Agent> Make(std::vector<provider::Message> messages, int64_t window = 0) {
    AgentOptions o;
    o.model_ref = "scripted/m";
    o.context_window = window;
    o.tool_hooks = hooks_;
    session_ = std::make_shared<Session>(std::move(messages));
    return Agent::New(prov_, tools_, session_, rec_, o);
  }
  // A conversation of five user turns with long answers.
  std::shared_ptr<Agent> MakeLong() {
    // User turns sit at transcript indexes 1, 3, 5 and 7 with creation times 1 to 4. The 2000-byte
    // answers between them give a one-letter summary something to save; short ones could fail the
    // check that the result is smaller.
    return Make({Msg("system", "sys"), Msg("user", "first question", 1), Msg("assistant", Long("alpha")),
                 Msg("user", "second question", 2), Msg("assistant", Long("beta")), Msg("user", "third question", 3),
                 Msg("assistant", Long("gamma")), Msg("user", "fourth question", 4)});
  }
  // Replies are consumed in the order they are queued, one per model request, so this has to be
  // called before the compression that will use it.
  void Summary(std::string text) {
    prov_->Enqueue(ProviderScript{
        {ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(50, 5, "stop"), provider::DoneChunk()}});
  }
  // Keeps only compaction events, in emission order, so that tests can compare the whole sequence
  // without unrelated events getting in. A notice counts only if it is the telemetry one. The
  // recorder is never cleared, so the list covers everything since the test began.
  std::vector<event::Kind> Kinds() const {
    std::vector<event::Kind> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kCompactionStarted || e.kind == event::Kind::kCompactionDone ||
          e.kind == event::Kind::kContextMaintenance ||
          (e.kind == event::Kind::kNotice && e.text == "compaction telemetry"))
        out.push_back(e.kind);
    }
    return out;
  }
  std::vector<std::string> Visible(Agent& a) const {
    std::vector<std::string> out;
    for (const provider::Message& m : a.modelVisibleMessages()) out.push_back(m.content);
    return out;
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  // Null unless a test assigns a registry before Make; CompressContext is called directly in most
  // tests and needs no tool.
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<precompactHooks> hooks_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  SessionPtr session_;
};

TEST_F(CompressTest, RefusalsOfTheArgumentsAndTheAnchor) {
  auto a = Make({Msg("system", "sys"), Msg("user", "fix the parser please"), Msg("assistant", "the parser is fixed"),
                 Msg("user", "now fix the parser tests"), Msg("user", "<compaction-summary>\nold parser notes")});
  // Exactly at the anchor limit; one more byte makes the 513 that is refused.
  const std::string a512(512, 'x');
  struct Case {
    std::string direction, anchor, focus, want;
  };
  // "Before" is refused while " before " passes, so the direction is trimmed but case-sensitive.
  // "fix the parser" occurs in the user messages at indexes 1 and 3, hence two matches; the
  // assistant's similar text is not counted.
  const std::vector<Case> cases = {
      {"Before", "parser", "", "compress: direction must be before or after"},
      {"after", "  ", "", "compress: anchor must not be empty"},
      {"after", a512 + "x", "", "compress: anchor exceeds 512 bytes"},
      {"after", "parser", std::string(2001, 'f'), "compress: focus exceeds 2000 bytes"},
      // 512 bytes of anchor and 2000 of focus pass the checks; nothing matches.
      {"after", a512, std::string(2000, 'f'),
       "compress: anchor did not match any current user message; retry with an exact excerpt from a visible user "
       "turn"},
      {" before ", "fix the parser", "",
       "compress: anchor matched 2 user messages; retry with a longer unique excerpt"},
      // Only an assistant message or a summary holds these.
      {"before", "is fixed", "",
       "compress: anchor did not match any current user message; retry with an exact excerpt from a visible user "
       "turn"},
      {"before", "old parser notes", "",
       "compress: anchor did not match any current user message; retry with an exact excerpt from a visible user "
       "turn"},
  };
  for (const Case& c : cases) {
    Result<tool::CompressResult> r = a->CompressContext(Background(), c.direction, c.anchor, c.focus);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The first user turn after the system prompt has nothing before it.
  Result<tool::CompressResult> r = a->CompressContext(Background(), "before", "please", "");
  // An empty range is a successful result with status "noop", not an error, so callers have to
  // look at the status as well.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "noop");
  EXPECT_EQ(r->reason, "selected range is empty");
  EXPECT_EQ(r->anchor, "fix the parser please");
  // Nothing was replaced, so the context measures the same before and after.
  EXPECT_EQ(r->source_tokens, r->projection_tokens);
  // Covers the refusals above too: neither they nor the empty range may emit a compaction event or
  // cost a model request.
  EXPECT_TRUE(Kinds().empty());
  EXPECT_TRUE(prov_->Requests().empty());
}

TEST_F(CompressTest, BeforeFoldsTheVisiblePrefixIntoOneSummary) {
  auto a = MakeLong();
  Summary("S");
  Result<tool::CompressResult> r = a->CompressContext(Background(), "before", "third question", " keep names ");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->direction, "before");
  EXPECT_EQ(r->anchor, "third question");
  // Indexes 1 to 4: two questions and their answers. The system message is never folded, and with
  // "before" the anchor itself stays.
  EXPECT_EQ(r->messages, 4);
  EXPECT_EQ(r->mode, "summarized");
  EXPECT_LT(r->projection_tokens, r->source_tokens);
  EXPECT_TRUE(r->reason.empty());

  std::vector<std::string> want = {"sys", std::string(kSummaryOf) + "S\n</compaction-summary>", "third question",
                                   Long("gamma"), "fourth question"};
  EXPECT_EQ(Visible(*a), want);
  EXPECT_EQ(session_->Len(), 8u);  // the transcript is untouched

  // The request carries the fold behind the same system message, then the
  // instruction with the focus.
  std::vector<provider::Request> reqs = prov_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const provider::MessageList& sent = reqs[0].messages;
  // The system message, four folded messages and the closing instruction.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].content, "sys");
  EXPECT_EQ(sent[1].content, "first question");
  EXPECT_TRUE(sent[5].content.ends_with("prioritize keeping this):\nkeep names")) << sent[5].content;

  // The started event is always closed by a done event, which comes last, after the new projection
  // has been reported.
  EXPECT_EQ(Kinds(), (std::vector<event::Kind>{event::Kind::kCompactionStarted, event::Kind::kContextMaintenance,
                                               event::Kind::kNotice, event::Kind::kCompactionDone}));
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kCompactionStarted) {
      EXPECT_EQ(e.compaction.trigger, "tool");
    }
    if (e.kind == event::Kind::kCompactionDone) {
      EXPECT_EQ(e.compaction.messages, 4);
      EXPECT_EQ(e.compaction.summary, "S");
    }
    if (e.kind == event::Kind::kNotice) {
      // The fold begins directly behind the system message, which is the case
      // foldMatchesVisiblePrefix recognises.
      EXPECT_TRUE(e.detail.starts_with("trigger=tool mode=summarized summary_input=cache_prefix"));
    }
  }
  CompactionState st = a->compactionState();
  ASSERT_NE(st.last_receipt, nullptr);
  EXPECT_EQ(st.last_receipt->trigger, "tool");
  EXPECT_EQ(st.last_receipt->action, "summary");
  // Counts the whole transcript of 8 messages, not just the 4 folded ones. Messages from index 8
  // onwards are therefore shown after the projection, as the append below checks.
  EXPECT_EQ(st.projection.covered_count, 8);

  // A message appended later follows the projection.
  session_->Add(Msg("assistant", "done"));
  EXPECT_EQ(Visible(*a).back(), "done");
  EXPECT_EQ(Visible(*a).size(), 6u);
}

TEST_F(CompressTest, PreCompactHooksAddToTheFocus) {
  // Must come before MakeLong, which hands the hooks to the agent.
  hooks_ = std::make_shared<precompactHooks>();
  auto a = MakeLong();
  Summary("S");
  ASSERT_EQ(a->CompressContext(Background(), "before", "third question", "keep names")->status, "ok");
  EXPECT_EQ(hooks_->triggers, std::vector<std::string>{"tool"});
  provider::MessageList sent = prov_->Requests().back().messages;
  // The caller's focus comes first and the hook's text follows on its own line.
  EXPECT_TRUE(sent.back().content.ends_with("prioritize keeping this):\nkeep names\nkeep the parser notes"))
      << sent.back().content;
}

TEST_F(CompressTest, AfterStopsBeforeTheRunningTurnAndEarlierSummariesJoin) {
  auto a = MakeLong();
  // Marks "fourth question", created at 4, as the running turn, which becomes the upper limit of
  // an "after" range.
  a->setActiveTurnCreatedAtForTesting(4);
  Summary("S1");
  ASSERT_EQ(a->CompressContext(Background(), "before", "second question", "")->status, "ok");
  // Eight messages, less the first question and its answer, plus one summary.
  EXPECT_EQ(Visible(*a).size(), 7u);  // sys, S1, second ... fourth

  // "after" includes the anchor and stops before the running turn; the
  // earlier summary joins the new one, which takes its place.
  Summary("S2");
  Result<tool::CompressResult> r = a->CompressContext(Background(), "after", "third question", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "ok");
  // The S1 summary, "third question" and its answer. "second question" and "beta" lie between the
  // old summary and the anchor and are left alone, so the selected messages need not be
  // contiguous.
  EXPECT_EQ(r->messages, 3);
  std::vector<std::string> want = {"sys", std::string(kSummaryOf) + "S2\n</compaction-summary>", "second question",
                                   Long("beta"), "fourth question"};
  EXPECT_EQ(Visible(*a), want);
  provider::MessageList sent = prov_->Requests().back().messages;
  EXPECT_TRUE(sent[1].content.starts_with(kSummaryOf));  // the old summary is summarised again
  EXPECT_EQ(sent[2].content, "third question");
  // Each successful compression raises the version by one.
  EXPECT_EQ(a->compactionState().projection.projection_version, 2u);
}

TEST_F(CompressTest, ASummaryThatIsNotSmallerChangesNothing) {
  auto a = Make({Msg("system", "sys"), Msg("user", "hi"), Msg("assistant", "yo"), Msg("user", "next")});
  // Over 2000 bytes of summary would replace "hi" and "yo", so the projection would grow.
  Summary(Long("long"));
  Result<tool::CompressResult> r = a->CompressContext(Background(), "before", "next", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "noop");
  EXPECT_EQ(r->reason, "compressed context would not be smaller");
  EXPECT_EQ(r->messages, 2);
  EXPECT_GE(r->projection_tokens, r->source_tokens);
  // The model was asked, so there is telemetry, but no context maintenance event because no
  // projection was installed.
  EXPECT_EQ(Kinds(), (std::vector<event::Kind>{event::Kind::kCompactionStarted, event::Kind::kNotice,
                                               event::Kind::kCompactionDone}));
  EXPECT_TRUE(a->compactionState().projection.messages.empty());
  EXPECT_EQ(a->compactionState().last_receipt, nullptr);
}

TEST_F(CompressTest, ARangeOfPinnedRevisionsHasNothingToSummarise) {
  provider::Message rev = Msg("user", "<pinned_context_revision schema_version=\"1\">x</pinned_context_revision>");
  // The host origin keeps this user-role message from counting as something the user wrote.
  rev.origin = "host";
  auto a = Make({Msg("system", "sys"), rev, Msg("user", "go on")});
  Result<tool::CompressResult> r = a->CompressContext(Background(), "before", "go on", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "noop");
  EXPECT_EQ(r->reason, "selected range contains no summarizable messages");
  // Unlike an empty range, this one does hold a message, so the compaction starts and finishes,
  // yet no model request is made.
  EXPECT_EQ(Kinds(), (std::vector<event::Kind>{event::Kind::kCompactionStarted, event::Kind::kCompactionDone}));
  EXPECT_TRUE(prov_->Requests().empty());
}

TEST_F(CompressTest, AChangeAfterTheSnapshotIsRefused) {
  auto a = MakeLong();
  compressionRequest req;
  req.snapshot = a->snapshotExplicitCompression();
  // Moves the transcript past the snapshot, so a projection built from it would no longer cover
  // the current conversation.
  session_->Add(Msg("assistant", "late"));
  Result<tool::CompressResult> r = a->compressVisibleRange(Background(), "tool", "before", 5, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), errCompressConversationChanged));
  ASSERT_NE(AsSummaryError(r.error()), nullptr);
  EXPECT_EQ(AsSummaryError(r.error())->Code, "summary_context_changed");
  // The change is detected before the started event, so no unfinished compaction is left on
  // display.
  EXPECT_TRUE(Kinds().empty());
}

TEST_F(CompressTest, AnchorPreviewAndPrefixMatch) {
  EXPECT_EQ(anchorPreview("@src/a.go explain this"), "explain this");
  std::string hundred(100, 'a');
  EXPECT_EQ(anchorPreview(hundred), std::string(77, 'a') + "…");
  std::string eighty(80, 'b');
  // Exactly 80 characters is still within the limit and comes back whole.
  EXPECT_EQ(anchorPreview(eighty), eighty);
  std::string cjk;
  // 81 characters but 243 bytes in UTF-8: the limit and the cut count characters, so no character
  // is split.
  for (int i = 0; i < 81; ++i) cjk += "中";
  std::string kept;
  for (int i = 0; i < 77; ++i) kept += "中";
  EXPECT_EQ(anchorPreview(cjk), kept + "…");

  std::vector<provider::Message> visible = {Msg("system", "s"), Msg("user", "a"), Msg("assistant", "b")};
  // The fold may be shorter than the visible list, but it must start right after the system
  // message, be non-empty and not run past the end.
  EXPECT_TRUE(foldMatchesVisiblePrefix(visible, {Msg("user", "a")}));
  EXPECT_FALSE(foldMatchesVisiblePrefix(visible, {Msg("assistant", "b")}));
  EXPECT_FALSE(foldMatchesVisiblePrefix(visible, {}));
  EXPECT_FALSE(foldMatchesVisiblePrefix(visible, {Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")}));

  provider::Message host = Msg("user", "x");
  host.origin = "host";
  // Same role and text as the message accepted below; the origin alone decides.
  EXPECT_FALSE(compressAnchorCandidate(host));
  EXPECT_FALSE(compressAnchorCandidate(Msg("assistant", "x")));
  EXPECT_TRUE(compressAnchorCandidate(Msg("user", "x")));
}

TEST_F(CompressTest, SummarizingAtATurnBoundary) {
  auto a = Make({Msg("system", "sys"), Msg("user", "same words"), Msg("assistant", Long("alpha")),
                 Msg("user", "same words"), Msg("assistant", Long("beta")), Msg("user", "last", 9)},
                100000);
  // An assistant message, or an index outside the transcript, is no boundary.
  EXPECT_FALSE(a->SummarizeUpTo(Background(), 2));
  // A false Error means success, so an index that is no turn boundary is quietly ignored.
  EXPECT_FALSE(a->SummarizeUpTo(Background(), 99));
  EXPECT_FALSE(a->SummarizeFrom(Background(), -1));
  EXPECT_TRUE(Kinds().empty());
  EXPECT_TRUE(a->compactionState().projection.messages.empty());
  // A turn whose text occurs twice and that has no creation time.
  EXPECT_EQ(a->SummarizeUpTo(Background(), 3).Message(),
            "summarize boundary is ambiguous in the current model context");

  // A turn with a creation time is found by it.
  Summary("S");
  // The index refers to the transcript; the creation time 9 is what locates the turn in the
  // visible list.
  ASSERT_FALSE(a->SummarizeUpTo(Background(), 5));
  EXPECT_EQ(Visible(*a),
            (std::vector<std::string>{"sys", std::string(kSummaryOf) + "S\n</compaction-summary>", "last"}));
  EXPECT_EQ(a->compactionState().last_receipt->trigger, "manual");
  // Only the summary is left before it; summarising it again saves nothing.
  Summary("S");
  // The index is still 5 because the transcript did not shrink. Here a result that is not smaller
  // comes back as an error, where CompressContext reports a "noop".
  EXPECT_EQ(a->SummarizeUpTo(Background(), 5).Message(),
            "context compression skipped: compressed context would not be smaller");
  EXPECT_EQ(a->compactionState().projection.projection_version, 1u);
  // A range with nothing in it below the ceiling is a success.
  auto b = Make({Msg("system", "sys"), Msg("user", "only")}, 100000);
  EXPECT_FALSE(b->SummarizeUpTo(Background(), 1));
  // Summarising from the first turn: its text now matches only the
  // transcript, not the model context.
  EXPECT_EQ(a->SummarizeFrom(Background(), 1).Message(),
            "context compression unavailable: selected turn is no longer present in the model context");
}

TEST_F(CompressTest, TheCompressToolReachesTheRunningAgent) {
  // Needed before Make, since the model's call has to find the tool in the agent's registry.
  tools_ = std::make_shared<tool::Registry>();
  tools_->Add(tool::builtin::NewCompress());
  auto a = Make({Msg("system", "sys"), Msg("user", "old request", 1), Msg("assistant", Long("alpha"))});
  // Three replies are used in turn: this tool call, the summary requested while the tool runs, and
  // the closing text.
  prov_->Enqueue(
      ProviderScript{{ScriptedProvider::Call("c1", "compress", R"({"direction":"before","anchor":"squash"})"),
                      ScriptedProvider::Usage(5, 1, "tool_calls")}});
  Summary("S");
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("done"), ScriptedProvider::Usage(5, 1, "stop")}});
  // The anchor "squash" matches only this running request, so "before" folds the old request and
  // its answer and keeps the turn in progress.
  ASSERT_FALSE(a->Run(Background(), "please squash the context"));
  std::string result;
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kToolResult && e.tool.name == "compress") result = e.tool.output;
  }
  EXPECT_NE(result.find(R"("status":"ok")"), std::string::npos) << result;
  std::vector<std::string> visible = Visible(*a);
  // Only a lower bound, as messages of the running turn follow the summary.
  ASSERT_GE(visible.size(), 3u);
  EXPECT_EQ(visible[0], "sys");
  EXPECT_TRUE(visible[1].starts_with(kSummaryOf));
  EXPECT_EQ(a->compactionState().last_receipt->trigger, "tool");
}

}  // namespace
}  // namespace tw::agent
