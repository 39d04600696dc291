// The chat's formatters and block texts: token counts, the footer's groups
// and layout, receipts and session cost, completion summaries, compaction
// and session-operation lines, read-progress labels, the approval banner's
// pieces, the to-do panel and the replay of stored messages.

#include "cli/chat/status.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "billing/quote.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "provider/message.h"
#include "provider/usage.h"
#include "sessioncontext/sessioncontext.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
namespace {

using render::setColorProfile;
using termtext::Strip;

// Fixes the colour profile for each test. With true colour on, exact comparisons against
// paletteText or footerMetric also check the colours, while tests about wording compare Strip
// output. TearDown sets the no-terminal profile because the setting is process-wide state that
// would otherwise leak into tests run later.
class StatusText : public ::testing::Test {
 protected:
  void SetUp() override { setColorProfile(termtext::Profile::kTrueColor); }
  void TearDown() override { setColorProfile(termtext::Profile::kNoTerminal); }
};

// The unit is picked after rounding, not before: 999949 is 999.949 thousand and prints as
// "999.9K", but 999950 would round to "1000.0K", so it moves up to "1.0M".
TEST_F(StatusText, ShortTokensRoundsAtTheUnitEdges) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},           {999, "999"},     {1000, "1.0K"},     {1200, "1.2K"},
      {999949, "999.9K"}, {999950, "1.0M"}, {150000, "150.0K"}, {2500000, "2.5M"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(shortTokens(n), want) << n;
}

// COMPACT shows the compaction ratio less the share in use, floored at zero: 150000 of 200000 is
// 75%, so a ratio of 0.8 leaves 5%, while 85% in use gives 0% and not -5%. A ratio of 0 or 1
// yields no COMPACT group, and CTX then names the window as well. No use at all yields no groups.
TEST_F(StatusText, ContextGroupsColourByDistanceToCompaction) {
  struct Case {
    int64_t used, window;
    double ratio;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {150000,
       200000,
       0.8,
       {footerMetric("CTX", paletteText("warn", "150.0K (75%)")), footerMetric("COMPACT", paletteText("warn", "5%"))}},
      {170000,
       200000,
       0.8,
       {footerMetric("CTX", paletteText("warn", "170.0K (85%)")),
        footerMetric("COMPACT", paletteText("danger", "0%"))}},
      {40000,
       200000,
       0.8,
       {footerMetric("CTX", paletteText("muted", "40.0K (20%)")),
        footerMetric("COMPACT", paletteText("muted", "60%"))}},
      {150000, 200000, 0, {footerMetric("CTX", paletteText("warn", "150.0K / 200.0K (75%)"))}},
      {180000, 200000, 1, {footerMetric("CTX", paletteText("danger", "180.0K / 200.0K (90%)"))}},
      {0, 200000, 0.8, {}},
  };
  // Compares the styled strings, so a wrong colour fails even when the wording is right.
  for (const Case& c : cases) {
    EXPECT_EQ(renderContextStatusGroups(c.used, c.window, c.ratio), c.want) << c.used << " " << c.ratio;
  }
  EXPECT_EQ(Strip(renderContextStatusGroups(150000, 200000, 0.8)[0]), "CTX 150.0K (75%)");
}

// A zero total gives an empty label instead of a division by zero, and a metric whose value is
// just spaces vanishes together with its label.
TEST_F(StatusText, CacheRateAndMetrics) {
  EXPECT_EQ(cacheRateLabel("turn hit %s", 90, 100), "turn hit 90.00%");
  EXPECT_EQ(cacheRateLabel("avg %s", 1, 3), "avg 33.33%");
  EXPECT_EQ(cacheRateLabel("avg %s", 1, 0), "");
  EXPECT_EQ(footerMetric("BAL", "  "), "");
  EXPECT_EQ(Strip(footerMetric("BAL", "¥3")), "BAL ¥3");
}

TEST_F(StatusText, CycleHintLeavesOnlyWhenAKeyGroupCannotFit) {
  // The catalogue texts are read at run time, yet the expectation below spells out "ready", so
  // this test depends on the English catalogue being current.
  const i18n::Messages& t = i18n::Current();
  const std::string line =
      "  tag \xc2\xb7 " + footerValue(t.ChatStatusIdle) + " \xc2\xb7 " + footerHint(t.ChatStatusCycleHintCompact);
  EXPECT_EQ(hideStatusHintWhenKeyNamesCannotFit(line, 80), line);
  // When the line is too wide, the hint group goes as a whole, along with the separator before it,
  // so no dangling dot is left at the end.
  EXPECT_EQ(Strip(hideStatusHintWhenKeyNamesCannotFit(line, 40)), "  tag \xc2\xb7 ready");
}

TEST_F(StatusText, LayoutMovesGroupsBeforeCuttingThem) {
  // Two sides that fit share a row; otherwise the right side gets its own.
  EXPECT_EQ(layoutStatusSides("left", "right", 20), "left           right");
  // The two sides take 9 and 10 cells, which would leave a single cell between them in 20. That is
  // too tight, so the right side moves to a row of its own, indented by two cells and not
  // right-aligned.
  EXPECT_EQ(layoutStatusSides("left side", "right side", 20), "left side\n  right side");
  // With nothing on the left, the right side is still pushed to the edge: three spaces and one
  // letter fill 4 cells.
  EXPECT_EQ(layoutStatusSides("", "r", 4), "   r");
  // Two groups with their separator take 4 + 3 + 4 = 11 of 12 cells. The third would need 18, so
  // it starts a new row with a two-cell indent, and the separator at the break is dropped.
  EXPECT_EQ(wrapStatusGroups("aaaa \xc2\xb7 bbbb \xc2\xb7 cccc", 12), "aaaa \xc2\xb7 bbbb\n  cccc");
  // A group too wide for any row is cut by cells, here 3 + 3 + 2.
  EXPECT_EQ(wrapStatusGroups("abcdefgh", 3), "abc\ndef\ngh");
  // The indent and the gaps are two cells wide: 2 + 4 + 2 + 4 = 12 fits in 14, and a third group
  // would make 18.
  EXPECT_EQ(packStatusGroups({"AAAA", "BBBB", "CCCC"}, 14), "  AAAA  BBBB\n  CCCC");
  // The indent counts towards the first row, leaving room for 4 of the 10 letters; the remaining 6
  // fill the next row without an indent.
  EXPECT_EQ(packStatusGroups({"AAAAAAAAAA"}, 6), "  AAAA\nAAAAAA");
  EXPECT_EQ(packStatusGroups({}, 10), "");
  EXPECT_EQ(Strip(statusFooterDivider(5)), "  \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80");
  // At 2 cells the indent would use up the whole row, so the rule is drawn from the first column
  // instead.
  EXPECT_EQ(Strip(statusFooterDivider(2)), "\xe2\x94\x80\xe2\x94\x80");
  // Escapes take no cells and stay whole.
  EXPECT_EQ(hardWrapCells("\x1b[1mabcd\x1b[0m", 2), "\x1b[1mab\ncd\x1b[0m");
}

TEST_F(StatusText, StatuslineCommandGivesItsFirstLine) {
  std::string seen;
  // Records its arguments in seen, so the checks below cover both the output handling and what the
  // spawner was given.
  statuslineSpawner fake = [&](std::string_view cmd, std::string_view input, int ms) {
    seen = std::string(cmd) + "|" + std::string(input) + "|" + std::to_string(ms);
    return std::string("  first line \nsecond\n");
  };
  EXPECT_EQ(runStatuslineCmdWith(fake, "my-line", "{}", 2000), "first line");
  // The input arrives with a line feed added, which lets a command that reads by line, such as the
  // shell's read, get a complete line. The command and the time limit pass through unchanged.
  EXPECT_EQ(seen, "my-line|{}\n|2000");
  EXPECT_EQ(statuslineInput(5, 10, "/w", "m"), R"({"contextUsed":5,"contextWindow":10,"cwd":"/w","model":"m"})");
  // The real spawner: standard input reaches the command, stderr does not
  // count, and a command that outlives its time gives what it printed.
  EXPECT_EQ(runStatuslineCmdWith(defaultStatuslineSpawn, "read x; echo \"got $x\"; echo err >&2", "hi", 2000),
            "got hi");
  // exec puts sleep in the shell's own process, so stopping that process ends the command and no
  // child is left holding the output pipe open. The 300 ms limit keeps the test short, and the
  // text printed before it still counts.
  EXPECT_EQ(runStatuslineCmdWith(defaultStatuslineSpawn, "echo early; exec sleep 30", "", 300), "early");
  EXPECT_EQ(runStatuslineCmdWith(defaultStatuslineSpawn, "exit 3", "", 2000), "");
}

// The total alone decides whether there is a receipt; the other counts and the quote just add
// items to it.
TEST_F(StatusText, ReceiptItemsFollowTheUsage) {
  provider::Usage u;
  u.total_tokens = 1400;
  u.prompt_tokens = 1200;
  u.cache_hit_tokens = 1000;
  u.completion_tokens = 200;
  // No cache miss count is set here, so "new" is derived as prompt less cached: 1200 - 1000 = 200.
  EXPECT_EQ(Strip(renderQuotedTurnReceipt(&u, nullptr, nullptr)),
            "  TURN  1.4K tok \xc2\xb7 in 1.2K \xc2\xb7 cached 1.0K \xc2\xb7 new 200 \xc2\xb7 out 200");
  // A reported miss count wins over the derived one: "new" becomes 150 although prompt less cached
  // is still 200.
  u.cache_miss_tokens = 150;
  u.reasoning_tokens = 30;
  u.estimated = true;
  billing::CostQuote q;
  q.cost_complete = true;
  q.original = {"0.01234", "USD"};
  q.rate_band = "peak";
  event::CacheDiagnostics cache;
  cache.prefix_changed = true;
  cache.prefix_change_reasons = {"tools", "system"};
  // The expected text is split after the first approximation sign because a hex escape takes in
  // every hex digit that follows; joined up, the "1" of "1.4K" would become part of the escape.
  // The amount 0.01234 is shown with four decimals.
  EXPECT_EQ(Strip(renderQuotedTurnReceipt(&u, &q, &cache)),
            "  TURN  \xe2\x89\x88"
            "1.4K tok \xc2\xb7 in 1.2K \xc2\xb7 cached 1.0K \xc2\xb7 new 150 \xc2\xb7 out 200 "
            "\xc2\xb7 reasoning 30 \xc2\xb7 \xe2\x89\x88$0.0123 \xc2\xb7 peak \xc2\xb7 estimated \xc2\xb7 cache prefix "
            "changed: tools+system");
  // A complete quote worth nothing: "cost n/a" here, no COST in the footer.
  q.original = {"0", "USD"};
  EXPECT_NE(Strip(renderQuotedTurnReceipt(&u, &q, nullptr)).find("cost n/a"), std::string::npos);
  EXPECT_EQ(sessionCostText(&q), "");
  // No tokens, no receipt, whatever it cost.
  u.total_tokens = 0;
  q.original = {"1", "USD"};
  EXPECT_EQ(renderQuotedTurnReceipt(&u, &q, nullptr), "");
  // A missing usage is accepted and counts as no tokens.
  EXPECT_EQ(renderQuotedTurnReceipt(nullptr, &q, nullptr), "");
}

// Folding adds the amounts and reconciles the rate bands: equal bands stay, while peak with
// off_peak turns into "mixed". The amounts are decimal strings, 0.5 + 0.25 giving $0.7500.
TEST_F(StatusText, SessionCostFoldsBandsIntoMixedRates) {
  auto quote = [](const char* amount, const char* band) {
    billing::CostQuote q;
    q.cost_complete = true;
    q.complete = true;
    q.original = {amount, "USD"};
    q.rate_band = band;
    return q;
  };
  billing::CostQuote peak = quote("0.5", "peak"), off = quote("0.25", "off_peak"), none = quote("0.25", "");
  // A null earlier aggregate starts the session, so the first quote becomes the total with its own
  // band.
  auto total = foldSessionCostQuote(nullptr, peak);
  EXPECT_EQ(sessionCostText(total.get()), "\xe2\x89\x88$0.5000 \xc2\xb7 peak");
  auto mixed = foldSessionCostQuote(total.get(), off);
  EXPECT_EQ(mixed->rate_band, "mixed");
  EXPECT_EQ(sessionCostText(mixed.get()), "\xe2\x89\x88$0.7500 \xc2\xb7 mixed rates");
  // A quote without a band clears the band of the total instead of making it "mixed", so no rate
  // is claimed for a sum that is partly unlabelled.
  EXPECT_EQ(foldSessionCostQuote(total.get(), none)->rate_band, "");
  billing::CostQuote incomplete = peak;
  // The other completeness flag stays true, which shows that cost_complete by itself is enough to
  // hide the cost.
  incomplete.cost_complete = false;
  EXPECT_EQ(sessionCostText(&incomplete), "");
}

TEST_F(StatusText, CompletionSummaryWarnsAboutGaps) {
  event::CompletionSummaryInfo info;
  EXPECT_FALSE(completionSummaryNeedsAttention(nullptr));
  // An empty verdict reads as "complete", and the counts are printed even when they are zero.
  EXPECT_EQ(formatCompletionSummaryLine(&info),
            "complete \xc2\xb7 mut=0 \xc2\xb7 checks 0\xe2\x9c\x93/0\xe2\x9c\x97/0\xe2\x8a\x98");
  // The verdict is matched after trimming and without regard to case, so " Blocked " counts as
  // blocked.
  info.verdict = " Blocked ";
  EXPECT_TRUE(completionSummaryNeedsAttention(&info));
  EXPECT_EQ(completionSummaryWarning(&info), i18n::Current().CompletionSummaryBlocked);
  info.verdict = "done";
  // Gap kinds are matched without regard to case too. Here the gap forces attention although the
  // verdict is "done", whereas the "style" gap below is listed in the line but raises no warning.
  info.gap_kinds = {"UNBACKED_CLAIM"};
  EXPECT_TRUE(completionSummaryNeedsAttention(&info));
  EXPECT_EQ(completionSummaryWarning(&info), i18n::Current().CompletionSummaryNeedsAttention);
  info.gap_kinds = {"style"};
  EXPECT_FALSE(completionSummaryNeedsAttention(&info));
  info.review = "none";
  EXPECT_EQ(formatCompletionSummaryLine(&info).find("review="), std::string::npos);
  // Unlike verdicts and gap kinds, the review value is compared exactly: "none" is left out, while
  // "NONE" is printed as it stands.
  info.review = "NONE";
  info.constraint_degraded = true;
  info.mutations = 2;
  info.checks_passed = 3;
  EXPECT_EQ(formatCompletionSummaryLine(&info),
            "done \xc2\xb7 mut=2 \xc2\xb7 checks 3\xe2\x9c\x93/0\xe2\x9c\x97/0"
            "\xe2\x8a\x98 \xc2\xb7 review=NONE \xc2\xb7 gaps=style \xc2\xb7 "
            "constraints");
}

TEST_F(StatusText, SessionOperationLines) {
  event::SessionOperationInfo op;
  op.operation_id = "op";
  struct Case {
    std::string status, activity, detail;
    std::string want;
  };
  // An empty status is treated as running, and the activity then picks the wording. Statuses are
  // trimmed and matched without regard to case; a detail is trimmed and follows a colon.
  const Case cases[] = {
      {"", "", "", "  \xe2\x8b\xaf compacting conversation\xe2\x80\xa6"},
      {"running", "cancelling", "", "  \xe2\x8b\xaf stopping compaction\xe2\x80\xa6"},
      {"running", "finalizing", "", "  \xe2\x8b\xaf saving compaction result\xe2\x80\xa6"},
      {"  FAILED ", "", "", "  ! compaction failed"},
      {"failed", "", " disk full ", "  ! compaction failed: disk full"},
      {"noop", "", "", "  \xc2\xb7 No history to compact"},
      {"cancelled", "", "", "  \xe2\x96\xa0 Compaction stopped"},
      {"recovery_required", "", "", "  ! Compaction needs recovery"},
      {"interrupted", "", "x", "  ! The previous compaction was interrupted: x"},
  };
  // One op is reused for the whole table, so status, activity and detail must be set on every pass
  // or a value from the previous row would leak in.
  for (const Case& c : cases) {
    op.status = c.status;
    op.activity = c.activity;
    op.detail = c.detail;
    EXPECT_EQ(Strip(sessionOperationLine(op)), c.want) << c.status << "/" << c.activity;
  }
  // A completed operation renders as the compaction card. The detail "x" from the last table row
  // is still set and does not appear in it, an empty trigger reads as "manual", and the line feed
  // ending the summary adds no blank gutter row.
  op.status = "completed";
  op.activity.clear();
  op.messages = 12;
  op.summary = "kept the plan\n";
  op.archive = "a1";
  EXPECT_EQ(Strip(sessionOperationLine(op)),
            "\xe2\x97\x86 Context compacted \xc2\xb7 12 messages \xc2\xb7 manual\n"
            "  \xe2\x94\x82 kept the plan\n  \xe2\x94\x82 archived a1");
  // The token line appears once counts are known; the card above, without them, has none.
  op.input_tokens = 50000;
  op.result_tokens = 2000;
  EXPECT_NE(Strip(sessionOperationLine(op)).find("  \xe2\x94\x82 estimated tokens: ~50.0K \xe2\x86\x92 ~2.0K"),
            std::string::npos);
  EXPECT_TRUE(sessionOperationTerminal(" Completed "));
  // An operation waiting for recovery is not finished, so more updates may follow it.
  EXPECT_FALSE(sessionOperationTerminal("recovery_required"));
  // A status-only update keeps what was known.
  event::SessionOperationInfo only;
  // The update carries just an id and a status. Its empty strings and zero counts mean "not given"
  // and must not overwrite the earlier values, whereas its status does replace the earlier one.
  only.operation_id = "op";
  only.status = "cancelled";
  event::SessionOperationInfo merged = mergeSessionOperation(op, only);
  EXPECT_EQ(merged.summary, "kept the plan\n");
  EXPECT_EQ(merged.input_tokens, 50000);
  EXPECT_EQ(merged.status, "cancelled");
}

TEST_F(StatusText, ReadProgressLabels) {
  // Builds an active frame at generation 1, sequence 1, the baseline that the staleness checks
  // below are measured against.
  auto read = [](std::string id, std::string path, std::vector<provider::LineRange> covered, bool more) {
    event::ReadStatusPayload p;
    p.read_id = std::move(id);
    p.path = std::move(path);
    p.covered = std::move(covered);
    p.has_more = more;
    p.active = true;
    p.generation = 1;
    p.sequence = 1;
    return p;
  };
  event::ReadStatusPayload guide = read("a", "/repo/docs/guide.md", {{0, 120}}, true);
  EXPECT_EQ(readStatusLabelText(&guide), "reading guide.md \xc2\xb7 lines 1-120");
  guide.has_more = false;
  EXPECT_EQ(readStatusLabelText(&guide), "read guide.md \xc2\xb7 lines 1-120");
  guide.state = "needs_scope";
  EXPECT_EQ(readStatusLabelText(&guide), "read paused: guide.md; " + i18n::Current().ReadStatusRecovery);
  // An inactive read has no label, even with the needs_scope state still set.
  guide.active = false;
  EXPECT_EQ(readStatusLabelText(&guide), "");

  readStatusState st;
  event::ReadStatusPayload b = read("b", "/x/b.txt", {}, false), a = read("a", "/x/a.txt", {}, false);
  // b goes in before a, but the frames sit in a map ordered by key, so the label does not depend
  // on arrival order. With no lines covered yet, the verb stays "reading" although has_more is
  // false.
  st.ingest(&b);
  st.ingest(&a);
  EXPECT_EQ(st.readStatusLabel, "reading a.txt \xc2\xb7 reading b.txt");
  // Older generations and repeated sequence numbers change nothing.
  event::ReadStatusPayload stale = read("a", "/x/other.txt", {}, false);
  // The generation outranks the sequence: a frame of generation 0 is dropped despite its sequence
  // 9. Within generation 1, sequence 1 is a repeat and is dropped, and sequence 2 replaces the
  // frame in place.
  stale.generation = 0;
  stale.sequence = 9;
  st.ingest(&stale);
  stale.generation = 1;
  stale.sequence = 1;
  st.ingest(&stale);
  EXPECT_EQ(st.readStatusLabel, "reading a.txt \xc2\xb7 reading b.txt");
  stale.sequence = 2;
  st.ingest(&stale);
  EXPECT_EQ(st.readStatusLabel, "reading other.txt \xc2\xb7 reading b.txt");

  EXPECT_EQ(turnPhaseStatusLabel("  Working "), "working");
  EXPECT_EQ(turnPhaseStatusLabel("reviewing"), "reviewing");
  // An unknown phase gives no label instead of being echoed.
  EXPECT_EQ(turnPhaseStatusLabel("thinking"), "");
}

TEST_F(StatusText, ApprovalBannerPieces) {
  const std::string subject(60, 'x');
  // 40 - 28 is 12, below the floor, so the cut is at 16 cells, and the ellipsis is counted within
  // them.
  EXPECT_EQ(termtext::Width(truncateSubject(subject, 40)), 16);
  EXPECT_EQ(truncateSubject("short", 80), "short");
  EXPECT_EQ(approvalSubjectBody("short", "short", 80), "");
  // Width 40 leaves 36 cells a line. The 8 lines hold at most 288 of the 1000 letters, so the last
  // one gives up a cell to the ellipsis: 35 letters and the mark.
  std::string body = approvalSubjectBody(std::string(1000, 'y'), "y\xe2\x80\xa6", 40);
  std::vector<std::string> lines = Split(body, "\n");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::string(36, 'y'));
  EXPECT_EQ(lines[7], std::string(35, 'y') + "\xe2\x80\xa6");

  // An MCP name is split at its double underscores into server and tool: the tool becomes the
  // title and the server the source. The image tool gets an explanatory line ahead of its source.
  auto [img, imgDetails] = approvalToolDetails("mcp__vision__understand_image");
  EXPECT_EQ(img, "understand_image");
  EXPECT_EQ(imgDetails, i18n::Current().ToolApprovalImageUse + "\nSource: vision");
  auto [mcp, mcpDetails] = approvalToolDetails("mcp__fs__read");
  EXPECT_EQ(mcpDetails, "Source: fs");
  EXPECT_EQ(approvalToolDetails("pwsh").first, "bash");
  EXPECT_EQ(approvalToolDetails("write_file"),
            std::make_pair(std::string("write file"), std::string("Source: built-in tool")));
  EXPECT_EQ(approvalToolDetails("Bash").first, "Bash");
}

TEST_F(StatusText, TodoPanelWindowFollowsTheItemInProgress) {
  // Makes n items in which those before inProgress are completed and those after it pending, so
  // inProgress is also the number of completed items.
  auto todos = [](int n, int inProgress) {
    std::vector<event::Todo> out;
    for (int i = 0; i < n; ++i) {
      event::Todo t;
      t.content = "item " + std::to_string(i);
      t.status = i < inProgress ? "completed" : i == inProgress ? "in_progress" : "pending";
      out.push_back(t);
    }
    return out;
  };
  // The panel shows 8 items. With item 2 in progress the window stays at the start, items 0 to 7,
  // and the other 12 are counted as "more". The heading counts completed items, hence 2/20.
  std::string early = Strip(renderTodoPanelText(todos(20, 2), 80));
  EXPECT_NE(early.find("To-dos 2/20"), std::string::npos);
  EXPECT_NE(early.find("item 0"), std::string::npos);
  EXPECT_NE(early.find("item 7"), std::string::npos);
  EXPECT_EQ(early.find("item 8"), std::string::npos);
  EXPECT_NE(early.find("  +12 more"), std::string::npos);
  EXPECT_EQ(early.find("above"), std::string::npos);
  // Near the end the window stops at the last item instead of running past it: items 12 to 19 are
  // shown and 12 are counted as "above".
  std::string late = Strip(renderTodoPanelText(todos(20, 18), 80));
  EXPECT_NE(late.find("  +12 above"), std::string::npos);
  EXPECT_NE(late.find("\xe2\x96\xb6 item 18"), std::string::npos);
  EXPECT_EQ(late.find("item 11"), std::string::npos);
  EXPECT_EQ(late.find("more"), std::string::npos);
  // Exactly 8 items fill the window, so neither count appears.
  std::string eight = Strip(renderTodoPanelText(todos(8, 0), 80));
  EXPECT_EQ(eight.find("above"), std::string::npos);
  EXPECT_EQ(eight.find("more"), std::string::npos);
  EXPECT_EQ(renderTodoPanelText({}, 80), "");
}

TEST_F(StatusText, BlockRenderers) {
  // References are numbered in order of appearance, whatever their file type.
  EXPECT_EQ(displayLineForImageRefs("@.tarnwick/attachments/clipboard-20240101-120000.1.png look at "
                                    "@.tarnwick/attachments/clipboard-20240101-120001.2-abcdef12.jpg"),
            "[image1] look at [image2]");
  // An @ directly after a word character belongs to that word, as in a mail address, so the text
  // is left alone.
  EXPECT_EQ(displayLineForImageRefs("mail@.tarnwick/attachments/clipboard-20240101-120000.1.png"),
            "mail@.tarnwick/attachments/clipboard-20240101-120000.1.png");
  EXPECT_EQ(Strip(renderUserBubble("hi", 80, true)), "  \xe2\x80\xba [plan] hi");
  // On 2 cells the indent is dropped and the body is cut to the two letters that fit.
  EXPECT_TRUE(Strip(renderAssistantMarkdown("Hello", 2)).starts_with("\xe2\x97\x86 Tarnwick\n\nHe"));
  EXPECT_EQ(Strip(renderAssistantMarkdown("Hello", 40)), "  \xe2\x97\x86 Tarnwick\n\n  Hello");
  // The receipt is wrapped to 6 cells under a divider of the same width. The first row, indent
  // included, is exactly full, and the spaces at the break are dropped.
  EXPECT_EQ(Strip(renderTurnReceiptBand("  TURN  5 tok", 6)),
            "  \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n"
            "  TURN\n5 tok");
  EXPECT_EQ(Strip(renderTurnReceiptBand("x", 2)), "\xe2\x94\x80\xe2\x94\x80\nx");
  // A receipt that is blank once its escapes are ignored yields nothing, not even the divider.
  EXPECT_EQ(renderTurnReceiptBand("\x1b[2m   \x1b[0m", 40), "");
  // Empty lines stay empty, so the indent leaves no trailing spaces.
  EXPECT_EQ(indentTranscriptBlock("a\n\nb", "  "), "  a\n\n  b");
}

TEST_F(StatusText, ReplayShowsTheConversationInOrder) {
  auto msg = [](std::string role, std::string content) {
    provider::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  answerRenderer answer = [](std::string_view md, int) { return "A:" + std::string(md); };
  reasoningRenderer reasoning = [](std::string_view t, int, int) { return "R:" + std::string(t); };
  std::vector<provider::Message> history;
  history.push_back(msg("user", "first question"));
  provider::Message a = msg("assistant", "first answer");
  // The fields are replayed as reasoning, answer, then tool calls, and the tool's own result
  // message below adds nothing to the transcript.
  a.reasoning_content = "mulling";
  a.tool_calls.push_back(provider::ToolCall{.id = "c1", .name = "read_file", .arguments = R"({"path":"a.txt"})"});
  history.push_back(a);
  history.push_back(msg("tool", "alpha"));
  provider::Message host = msg("user", "<pinned_context_revision x>");
  // The origin marks this user message as the host's, so it is left out although its role is
  // "user".
  host.origin = "host";
  history.push_back(host);
  std::string all;
  for (const std::string& s : replaySectionsForWithRenderers(history, 80, answer, reasoning)) all += Strip(s);
  EXPECT_EQ(all,
            "  \xe2\x80\xba first question\n\n  \xe2\x96\x8e thinking\xe2\x80\xa6\nR:mulling\n\nA:first answer\n\n"
            "  \xe2\x97\x8f Read(a.txt)\n\n");
  // Only host messages: nothing after the banner.
  EXPECT_TRUE(replaySectionsForWithRenderers({host}, 80, answer, reasoning).empty());
  // A session-context block is the host's also when the model's view of the
  // conversation dropped its origin; text that only looks like one is not.
  const std::string block = sessioncontext::Build({.environment = "- OS: linux/amd64"}).content;
  // Stops here if the block is empty, since the next check would then say nothing about whether a
  // real block is recognised.
  ASSERT_FALSE(block.empty());
  EXPECT_TRUE(replaySectionsForWithRenderers({msg("user", block)}, 80, answer, reasoning).empty());
  // Opens like a context block but is never closed, so it must be shown as the user's own words
  // and not silently dropped.
  EXPECT_FALSE(
      replaySectionsForWithRenderers({msg("user", "<session-context version=\"1\">\nhi")}, 80, answer, reasoning)
          .empty());
}

}  // namespace
}  // namespace tw::cli::chat
