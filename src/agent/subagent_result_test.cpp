/*
 * Checks the text a finished subagent run hands back, the metadata it leaves in the store, and how
 * errors and host receipts are turned into both. The run tests build a store over a stub
 * persistence rooted in a temporary directory, take a fresh run from it, format or finish that
 * run, then parse the text again and compare it with the run's reference. The remaining tests call
 * the formatting and classifying functions directly with hand-made values.
 */
#include "agent/subagent_result.h"

#include <gtest/gtest.h>

#include "agent/subagent_outcome.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "evidence/evidence.h"
#include "provider/errors.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

TEST(SubagentResultTest, OutcomeTextsRoundTrip) {
  // With every field blank the status falls back to failed, and the reference line, the error code
  // and the answer section are left out.
  EXPECT_EQ(FormatSubagentOutcome("", "", "  ", "", false), "Subagent outcome: status=failed retryable=false");
  // The answer is trimmed before it is written, so " done \n" ends the text as "done".
  EXPECT_EQ(FormatSubagentOutcome("sa_1", "partial", " done \n", "max_steps", true),
            "Subagent reference: sa_1\nSubagent outcome: status=partial retryable=true error_code=max_steps\n\n\n"
            "Final answer:\ndone");
  struct Case {
    std::string text;
    SubagentOutcome want;
    bool valid;
  };
  // The flag is false for a missing reference, for a reference with a dot or a non-ASCII letter,
  // and for the status "done". An unreadable retryable=yes counts as false without making the text
  // invalid. In the first case the second outcome line changes only the status: max_steps and
  // retryable=true survive from the first line. The parsed final_answer stays empty even though
  // the text has an answer section.
  for (const Case& c : std::vector<Case>{
           {FormatSubagentOutcome("sa_a-B_9", "partial", "x\nSubagent outcome: status=failed", "max_steps", true),
            {"sa_a-B_9", "failed", "", "max_steps", true},
            true},  // a later outcome line overwrites the status it names
           {"Subagent outcome: status=completed retryable=true", {"", "completed", "", "", true}, false},
           {"Subagent reference: sa_a.b\nSubagent outcome: status=completed",
            {"sa_a.b", "completed", "", "", false},
            false},
           {"Subagent reference: sa_\xc3\xa9\nSubagent outcome: status=completed", {"sa_\xc3\xa9", "completed"}, false},
           {"Subagent reference: sa_x\nSubagent outcome: status=done", {"sa_x", "done"}, false},
           {"Subagent reference: sa_x\nSubagent outcome: status=failed retryable=yes error_code=e",
            {"sa_x", "failed", "", "e", false},
            true},
       }) {
    auto [got, valid] = ParseSubagentOutcome(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(SubagentResultTest, RunResultTexts) {
  // Declared before the store and its persistence, so the directory is destroyed after them.
  tw::testing::TempDir dir;
  struct P : SubagentPersistence {
    std::string root;
    std::string Root() const override { return root; }
    Result<std::shared_ptr<SubagentTranscript>> Create(const Context&, const SubagentMeta&,
                                                       const std::vector<provider::Message>&) override {
      // A successful result that holds a null transcript; PrepareFresh must still succeed with it.
      return std::shared_ptr<SubagentTranscript>();
    }
    Error Delete(const Context&, std::string_view) override { return {}; }
    Result<std::vector<provider::Message>> Read(const Context&, std::string_view) override {
      return std::vector<provider::Message>{};
    }
  };
  auto p = std::make_shared<P>();
  p->root = dir.path();
  auto store = NewSubagentStore(p);
  SubagentSpec spec;
  spec.ParentSession = "parent";
  auto run = store->PrepareFresh(spec);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const std::string ref = (*run)->Ref;

  const std::string done = FormatSubagentRunResult("the answer", run->get(), false);
  EXPECT_EQ(done, "Subagent reference: " + ref +
                      "\nSubagent outcome: status=completed retryable=false\n\n"
                      "Read the retained result with read_subagent_result. Start a fresh task for further work.\n\n"
                      "Final answer:\nthe answer");
  auto [outcome, valid] = ParseSubagentOutcome(done);
  EXPECT_TRUE(valid);
  EXPECT_EQ(outcome, (SubagentOutcome{ref, "completed", "", "", false}));

  const std::string failed = FormatSubagentRunResult("partial notes", run->get(), true);
  // rfind with position 0 matches only at the start, so this is a prefix test. The failed form
  // changes the label of the reference line, and the parser must still find the reference behind
  // it.
  EXPECT_EQ(failed.rfind("Subagent reference (failed): " + ref + "\n", 0), 0u) << failed;
  EXPECT_EQ(ParseSubagentOutcome(failed).first.ref, ref);
  // Without a run there is no reference to report, so the answer passes through unchanged.
  EXPECT_EQ(FormatSubagentRunResult("plain", nullptr, false), "plain");

  // An empty Error still has to give a usable failure: a default message, and subagent_error as
  // the code.
  const SubagentRunError err = NewSubagentRunError(run->get(), Error{});
  EXPECT_EQ(err.outcome.ref, ref);
  EXPECT_EQ(err.ToError().Message(), "subagent run failed");
  EXPECT_EQ(SubagentOutput(err), "Subagent reference: " + ref +
                                     "\nSubagent outcome: status=failed retryable=false error_code=subagent_error");
}

TEST(SubagentResultTest, FinishingARunPersistsItsOutcome) {
  tw::testing::TempDir dir;
  struct P : SubagentPersistence {
    std::string root;
    std::string Root() const override { return root; }
    Result<std::shared_ptr<SubagentTranscript>> Create(const Context&, const SubagentMeta&,
                                                       const std::vector<provider::Message>&) override {
      return std::shared_ptr<SubagentTranscript>();
    }
    Error Delete(const Context&, std::string_view) override { return {}; }
    Result<std::vector<provider::Message>> Read(const Context&, std::string_view) override {
      return std::vector<provider::Message>{};
    }
  };
  auto p = std::make_shared<P>();
  p->root = dir.path();
  auto store = NewSubagentStore(p);
  // finishSubagentRun needs only the store here, so the registry and the writable roots stay null.
  SubagentRunner runner(nullptr, nullptr, store);
  SubagentSpec spec;
  spec.ParentSession = "parent";

  auto ok_run = store->PrepareFresh(spec);
  ASSERT_TRUE(ok_run.ok());
  auto [text, err] = runner.finishSubagentRun(ok_run->get(), "answer", Error{});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ParseSubagentOutcome(text).first.status, "completed");
  EXPECT_EQ(store->LoadMeta((*ok_run)->Ref)->status, "completed");
  // Taking the lock again succeeds only if finishing the run gave it up.
  EXPECT_TRUE(store->lock((*ok_run)->Ref).ok());  // released

  auto bad_run = store->PrepareFresh(spec);
  ASSERT_TRUE(bad_run.ok());
  provider::APIError api;
  api.status = 429;
  auto [bad_text, bad_err] = runner.finishSubagentRun(bad_run->get(), "", api.ToError());
  ASSERT_TRUE(bad_err);
  const SubagentRunError* carried = As<SubagentRunError>(bad_err);
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->outcome, (SubagentOutcome{(*bad_run)->Ref, "failed", "", "provider_http_429", true}));
  // The text and the error describe the same failure, so a caller may read either one.
  EXPECT_EQ(ParseSubagentOutcome(bad_text).first, carried->outcome);
  auto meta = store->LoadMeta((*bad_run)->Ref);
  EXPECT_EQ(meta->status, "failed");
  EXPECT_EQ(meta->error_code, "provider_http_429");
  EXPECT_TRUE(meta->retryable);
}

TEST(SubagentResultTest, ErrorDisposition) {
  auto http = [](int status) {
    provider::APIError e;
    e.status = status;
    // Wrapped so that the classification has to find the API error beneath an outer message.
    return e.ToError().Wrap("sample");
  };
  struct Case {
    Error err;
    std::string code, status;
    bool retryable;
  };
  // Statuses 408, 429 and 503 are worth a retry, 400 and 401 are not. A cancellation outranks a
  // provider error joined with it, so 503 plus kErrCanceled is cancelled and not retryable. An
  // expired deadline counts as cancelled too.
  for (const Case& c : std::vector<Case>{
           {http(429), "provider_http_429", "failed", true},
           {http(503), "provider_http_503", "failed", true},
           {http(408), "provider_http_408", "failed", true},
           {http(400), "provider_http_400", "failed", false},
           {http(401), "provider_http_401", "failed", false},
           {Join({http(503), kErrCanceled}), "cancelled", "cancelled", false},
           {kErrDeadlineExceeded.Wrap("run"), "cancelled", "cancelled", false},
           {Error::New("boom"), "subagent_error", "failed", false},
       }) {
    const SubagentDisposition d = subagentErrorDisposition(c.err);
    EXPECT_EQ(d.error_code, c.code) << c.err.Message();
    EXPECT_EQ(d.status, c.status) << c.err.Message();
    EXPECT_EQ(d.retryable, c.retryable) << c.err.Message();
  }
}

TEST(SubagentResultTest, HostReceipts) {
  std::vector<evidence::Receipt> receipts;
  // Nine changed files are one more than the block lists: it names eight and ends with "(+1
  // more)". The first path mixes separators to show that it comes out as src/win.txt, relative to
  // /w.
  for (int i = 0; i < 9; ++i) {
    evidence::Receipt r;
    r.success = r.mutation = true;
    r.paths = {i == 0 ? "/w/src\\win.txt" : "/w/f" + std::to_string(i)};
    receipts.push_back(r);
  }
  auto cmd = [](std::string command, std::optional<int64_t> exit, std::string verification, bool success) {
    evidence::Receipt r;
    r.command = std::move(command);
    r.exit_code = exit;
    r.verification = std::move(verification);
    r.success = success;
    return r;
  };
  // A missing exit code means the command never finished, which differs from finishing with a
  // nonzero code.
  EXPECT_EQ(hostReceiptOutcome(cmd("x", std::nullopt, "", false)), " (did not complete)");
  EXPECT_EQ(hostReceiptOutcome(cmd("x", 0, "passed", true)), " (verification passed, exit 0)");
  EXPECT_EQ(hostReceiptOutcome(cmd("x", 0, "", true)), "");
  // Three receipts of one command give a single entry. It shows the failed verification with exit
  // 1, not the later plain exit 2.
  receipts.push_back(cmd("make test", 0, "", true));
  receipts.push_back(cmd("make test", 1, "failed", false));
  receipts.push_back(cmd("make test", 2, "", false));
  const std::string block = formatHostReceipts(receipts, "/w");
  EXPECT_EQ(block, std::string(kHostReceiptsHeader) +
                       "\n  changed: src/win.txt, f1, f2, f3, f4, f5, f6, f7 (+1 more)"
                       "\n  commands: make test (verification failed, exit 1)");
  // A plain successful command is not worth reporting, and with nothing to report there is no
  // header either.
  EXPECT_EQ(formatHostReceipts({cmd("ls", 0, "", true)}, "/w"), "");

  const std::string alone = appendHostReceipts("  ", receipts, "/w");
  EXPECT_EQ(alone, block);
  EXPECT_EQ(splitHostReceipts(alone), std::make_pair(std::string(), block));
  // An answer may quote the header itself. The split must cut at the appended block and leave the
  // quotation in the answer.
  const std::string quoted = "see " + std::string(kHostReceiptsHeader) + " above";
  const std::string both = appendHostReceipts(quoted, receipts, "/w");
  EXPECT_EQ(splitHostReceipts(both), std::make_pair(quoted, block));
  EXPECT_EQ(splitHostReceipts("plain"), std::make_pair(std::string("plain"), std::string()));
}

}  // namespace
}  // namespace tw::agent
