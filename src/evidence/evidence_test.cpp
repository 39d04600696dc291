/*
 * Pins down what receipts and the ledger give back: mutation paths, leases, argument sharing, ids,
 * citations, JSON and numbering under threads. Tests that need a ledger build their own, so
 * sequences start at 1 in each. The ids and digests are literals, which means that a change to the
 * hashed key, the trimming or the number of hash bytes kept shows up here.
 */
#include "evidence/evidence.h"

#include <thread>

#include "base/json.h"
#include "evidence/receipt.h"
#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

// Sets both flags because MutationPaths looks at mutation alone, while Kind accepts either.
Receipt Mut(std::string tool, bool success, std::vector<std::string> paths) {
  Receipt r;
  r.tool_name = std::move(tool);
  r.success = success;
  r.write = r.mutation = true;
  r.paths = std::move(paths);
  return r;
}

TEST(EvidenceTest, MutationPathsAndLeases) {
  Receipt read;
  read.tool_name = "read";
  read.success = true;
  read.paths = {"/w/c.txt"};
  std::vector<Receipt> receipts = {Mut("write", true, {"/w/a.txt", "/w/b.txt"}), Mut("write", false, {"/w/failed.txt"}),
                                   read, Mut("edit", true, {"/w/a.txt", "/elsewhere/d.txt"})};
  // The failed write and the read contribute nothing, a.txt is listed once although two calls
  // touched it, and the path outside /w stays absolute.
  EXPECT_EQ(MutationPaths(receipts, "/w"), (std::vector<std::string>{"a.txt", "b.txt", "/elsewhere/d.txt"}));
  Ledger ledger;
  EXPECT_TRUE(ledger.NoteBackgroundLease("S", "task-1"));
  EXPECT_FALSE(ledger.NoteBackgroundLease("S", "task-1"));
  // A lease is the pair of session and job, so the same job id in another session is new.
  EXPECT_TRUE(ledger.NoteBackgroundLease("T", "task-1"));
  EXPECT_EQ(ledger.BackgroundLeases().size(), 2u);
  ledger.MergeChild(receipts, "/w");
  // Merging keeps the failed receipt and the read as well; none of these tool names is among those
  // it skips.
  EXPECT_EQ(ledger.Receipts().size(), 4u);
  ledger.ResetBackgroundLeases();
  EXPECT_TRUE(ledger.BackgroundLeases().empty());
  EXPECT_EQ(ledger.Len(), 4u);
}

TEST(ReceiptTest, SharedArgumentsReadAsTheirCopy) {
  // A receipt made over a call's own argument text reads as the one made
  // over a copy, and it and the ledger's stored copy hold those very bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"read_file", R"({"path":" ./src/../a.txt "})"},
      {"write_file", R"({"path":"b.txt","content":"x"})"},
      {"bash", R"({"command":" go test ./... "})"},
      {"todo_write", R"({"todos":[{"content":" a ","status":"pending"}]})"},
      {"ls", ""},
      {"grep", "not json"},
  };
  for (const auto& [tool, text] : cases) {
    const SharedText args(text);
    Receipt copied = ReceiptFromToolCall(tool, std::string_view(text), true, tool == "read_file");
    Receipt shared = ReceiptFromToolCall(tool, json::RawMessage(args), true, tool == "read_file");
    EXPECT_EQ(shared, copied) << tool;
    EXPECT_EQ(shared.args.str(), text) << tool;
    // An empty text has no bytes to share, so only its value is compared.
    if (!text.empty()) {
      EXPECT_TRUE(shared.args.text().SharesWith(args)) << tool;
    }
    Ledger ledger;
    ledger.Record(shared);
    ASSERT_EQ(ledger.Len(), 1u);
    EXPECT_EQ(ledger.Receipts()[0].args.str(), text) << tool;
    if (!text.empty()) {
      // Receipts() returns copies, so this shows that neither recording nor copying a receipt
      // duplicates the argument text.
      EXPECT_TRUE(ledger.Receipts()[0].args.text().SharesWith(args)) << tool;
    }
  }
}

TEST(LedgerTest, IdentifiersDigestsAndNormalisation) {
  Ledger ledger;
  Receipt r;
  r.tool_name = "read_file";
  r.paths = {"docs/notes.md"};
  r.success = true;
  Receipt stored = ledger.Record(r);
  // The hashed key is read_file, 1, an empty command and docs/notes.md, with a NUL between each
  // two.
  EXPECT_EQ(stored.id, "r_659f1947");
  EXPECT_EQ(stored.sequence, 1u);

  Receipt out;
  out.ObserveOutput("  ok\n");
  EXPECT_EQ(out.output_bytes, 2);
  EXPECT_EQ(out.output_digest, "2689367b205c16ce32ed4200942b8b8b");
  out.ObserveOutput(" \n\t");
  EXPECT_EQ(out.output_bytes, 0);
  EXPECT_EQ(out.output_digest, "");

  Receipt p;
  p.tool_name = "edit";
  p.command = "  make  ";
  // The first path loses its blanks, "./", doubled slash and "b/.." and becomes a/c; the blank one
  // vanishes and the repeated one stays twice.
  p.paths = {" ./a//b/../c ", "x\\y", "   ", "x\\y"};
  Receipt s2 = ledger.Record(p);
  EXPECT_EQ(s2.command, "make");
  EXPECT_EQ(s2.paths, (std::vector<std::string>{"a/c", "x/y", "x/y"}));
  Receipt s3 = ledger.Record(p);
  // Same content, but sequences 2 and 3 enter the key.
  EXPECT_NE(s2.id, s3.id);
  Receipt kept = p;
  kept.id = "mine";
  EXPECT_EQ(ledger.Record(kept).id, "mine");
  kept.tool_name = "second";
  ledger.Record(kept);
  // Two receipts now carry the id "mine"; the search runs from the oldest, so the "edit" one
  // answers.
  EXPECT_EQ(ledger.LookupReceipt(" mine ")->tool_name, "edit");
  EXPECT_FALSE(ledger.LookupReceipt("  ").has_value());
  EXPECT_EQ(ledger.ReceiptsSince(-5).size(), 5u);
  // Five receipts occupy positions 0 to 4, so a start of 5 is already past the end.
  EXPECT_TRUE(ledger.ReceiptsSince(5).empty());

  ledger.Reset();
  EXPECT_EQ(ledger.Len(), 0u);
  // Reset restarts the sequence at 1, so the same receipt hashes to the same id as before.
  EXPECT_EQ(ledger.Record(r).id, "r_659f1947");
}

TEST(LedgerTest, KindsSummariesAndCitations) {
  // The name alone would make this a review; the write flags win.
  Receipt w = Mut("review", true, {});
  EXPECT_EQ(w.Kind(), "mutation");
  Receipt v;
  v.tool_name = "bash";
  v.command = "go test";
  // A failed check is still a verification, since the kind tells what was run and not how it
  // ended.
  v.verification = "failed";
  EXPECT_EQ(v.Kind(), "verification");
  Receipt c;
  c.tool_name = "x";
  EXPECT_EQ(c.Kind(), "command");
  c.command = std::string(81, 'a');
  EXPECT_EQ(RefOf(c).summary, std::string(80, 'a') + "\u2026");

  Ledger ledger;
  Receipt read;
  read.tool_name = "read_file";
  read.read = read.success = true;
  ledger.Record(read);
  Receipt failed;
  failed.tool_name = "bash";
  failed.command = "false";
  ledger.Record(failed);
  Receipt todo;
  todo.tool_name = "todo_write";
  todo.success = true;
  ledger.Record(todo);
  ledger.Record(Mut("edit_file", true, {"a.go"}));
  EXPECT_TRUE(ledger.CitableReceipts(0).empty());
  auto refs = ledger.CitableReceipts(2);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].kind, "mutation");
  EXPECT_EQ(refs[0].summary, "edit_file a.go");
  EXPECT_EQ(refs[1].kind, "read");
}

TEST(LedgerTest, JsonKeys) {
  Receipt r = Mut("write_file", true, {"a"});
  r.id = "r_1";
  r.exit_code = 0;
  r.todos = {{"x", "done"}};
  std::string j = json::Marshal(r).value();
  // An exit code of 0 is written because the optional holds a value, whereas false flags, empty
  // texts and a zero output_bytes are left out. The sequence has no key.
  EXPECT_EQ(j, R"({"id":"r_1","tool_name":"write_file","success":true,"paths":["a"],"write":true,"mutation":true,)"
               R"("todos":[{"content":"x","status":"done"}],"exit_code":0})");
}

TEST(LedgerTest, ConcurrentRecordsAreGapless) {
  Ledger ledger;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ledger] {
      for (int i = 0; i < 1000; ++i) {
        Receipt r;
        r.tool_name = "bash";
        ledger.Record(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Receipt> all = ledger.Receipts();
  ASSERT_EQ(all.size(), 8000u);
  // Holds only if numbering and appending happen under one lock; otherwise a thread could append
  // its receipt behind one with a higher number.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i + 1);
}

}  // namespace
}  // namespace tw::evidence
