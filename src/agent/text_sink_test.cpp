/*
 * Checks the text sink by the exact bytes it writes for a list of events, plus its free helper
 * functions on their own. Render feeds the events through a fresh sink into an in-memory stream
 * and hands back what was written, and Ev builds the small events. One test covers plain output
 * with no renderer, another the replacement of a streamed answer by its rendering. Expected
 * strings include the escape sequences, so a change of spacing, colour or order in the sink shows
 * up here.
 */
#include "agent/text_sink.h"

#include <cstdio>

#include "event/event.h"
#include "gtest/gtest.h"
#include "provider/usage.h"

namespace tw::agent {
namespace {

std::string Render(const std::vector<event::Event>& events, bool show_reasoning = false,
                   std::shared_ptr<MarkdownRenderer> renderer = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  {
    // The inner scope destroys the sink before its FILE is closed. The buffer and its length are
    // read only after fclose, which flushes them, and the buffer must then be released with free.
    TextSink sink(f, renderer, 80, show_reasoning);
    for (const event::Event& e : events) sink.Emit(e);
  }
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

event::Event Ev(event::Kind k, std::string text = "") {
  event::Event e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

TEST(TextSink, AnswerToolsUsageAndThinking) {
  using K = event::Kind;
  event::Event dispatch = Ev(K::kToolDispatch);
  dispatch.tool.name = "read_file";
  dispatch.tool.args = R"({"path":"a.txt"})";
  // The partial copy is sent ahead of the full dispatch, yet the expected text holds a single
  // read_file line: a partial dispatch prints nothing.
  event::Event partial = dispatch;
  partial.tool.partial = true;
  event::Event failed = Ev(K::kToolResult);
  failed.tool.name = "bash";
  failed.tool.err = "boom";
  auto exec = std::make_shared<event::ShellExecution>();
  exec->shell = "zsh";
  exec->exit_code = 2;
  failed.tool.execution = exec;
  event::Event usage = Ev(K::kUsage);
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = 150;
  u->completion_tokens = 10;
  u->total_tokens = 160;
  usage.usage = u;
  event::Event msg = Ev(K::kMessage, "Done.");
  event::Event warn = Ev(K::kNotice, "careful");
  warn.level = event::kLevelWarning;
  std::string out = Render({Ev(K::kTurnStarted), Ev(K::kReasoning, "a"), Ev(K::kReasoning, "b"), partial, dispatch,
                            failed, warn, Ev(K::kText, "Do"), Ev(K::kText, "ne."), usage, msg});
  EXPECT_EQ(out,
            "\33[2m  ▎ thinking\33[0m\n"
            "  -> read_file {\"path\":\"a.txt\"}\n"
            "  ⊘ zsh exit 2 · boom\n"
            "  ! careful\n"
            "Done.\n"
            "  · 160 tok · in 150 (0 cached / 150 new) · out 10\n"
            "\n");
  // A zero-token usage writes no line but still closes open text.
  event::Event zero = Ev(K::kUsage);
  zero.usage = std::make_shared<provider::Usage>();
  EXPECT_EQ(Render({Ev(K::kText, "x"), zero}), "x\n");
}

// Renders every answer as "[" + text + "]".
class bracketRenderer : public MarkdownRenderer {
 public:
  std::string Render(std::string_view text) override { return "[" + std::string(text) + "]\n"; }
};

// On a terminal the streamed answer is replaced by its rendering: the cursor
// goes back over exactly the answer's rows, and the usage line of the
// response, which arrives before the message, follows the rendering.
TEST(TextSink, RenderedAnswerReplacesTheStreamedRows) {
  event::Event usage = Ev(event::Kind::kUsage);
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = 1;
  u->completion_tokens = 1;
  u->total_tokens = 2;
  usage.usage = u;
  const auto r = std::make_shared<bracketRenderer>();
  using K = event::Kind;
  // The streamed text holds two newlines, so the cursor goes up two rows before the clear. The
  // one-row answer below needs no upward move.
  EXPECT_EQ(Render({Ev(K::kText, "# T\n\n"), Ev(K::kText, "- a"), usage, Ev(K::kMessage, "# T\n\n- a")}, false, r),
            "# T\n\n- a\r\33[2A\33[0J[# T\n\n- a]\n  · 2 tok · in 1 (0 cached / 1 new) · out 1\n");
  EXPECT_EQ(Render({Ev(K::kText, "x"), Ev(K::kMessage, "x")}, false, r), "x\r\33[0J[x]\n");
}

TEST(TextSink, Helpers) {
  EXPECT_EQ(CompactArgs("  abc  "), "abc");
  std::string long_args(200, 'x');
  EXPECT_EQ(CompactArgs(long_args), std::string(120, 'x') + "...");
  EXPECT_EQ(visibleWidth("\33[2mabc\33[0m"), 3);
  // At width 80 the 250 letters fill rows of 80, 80, 80 and 10, which is three moves down; the
  // newline adds the fourth.
  EXPECT_EQ(streamedRows(std::string(250, 'a') + "\nb", 80), 4);
  EXPECT_EQ(streamedRows("", 0), 0);
  provider::Usage u;
  u.prompt_tokens = 100;
  u.cache_hit_tokens = 40;
  u.completion_tokens = 5;
  u.reasoning_tokens = 3;
  u.total_tokens = 105;
  EXPECT_EQ(FormatQuotedUsageLine(&u, nullptr, nullptr),
            "  · 105 tok · in 100 (40 cached / 60 new) · out 5 (3 reasoning)");
  EXPECT_EQ(FormatQuotedUsageLine(nullptr, nullptr, nullptr), "");
}

}  // namespace
}  // namespace tw::agent
