/*
 * Checks what a ledger keeps across a checkpoint and which receipts share a progress signature.
 * The first test records three receipts, takes a checkpoint, adds more state, restores, and
 * compares arguments, sequences and signatures with those before. The second signs single receipts
 * built from tool calls, then fingerprints a ledger holding a repeated read.
 */
#include "base/crypto.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

TEST(ProgressTest, CheckpointKeepsOnlyRecoveryArguments) {
  Ledger l;
  Receipt read = ReceiptFromToolCall("read_file", R"({"path":"a"})", true, true);
  read.ObserveOutput("text");
  l.Record(read);
  l.Record(ReceiptFromToolCall("bash", R"({"command":"go test ./...","timeout":5})", true, false));
  const std::string report = R"({"kind":"review", "verdict":"pass","reviewed_paths":["a"]})";
  l.Record(ReceiptFromToolCall("review_report", report, true, true));
  // The lease is set before the checkpoint is taken, yet it must be gone after the restore, since
  // only receipts are carried over.
  l.NoteBackgroundLease("s", "bash-1");
  std::vector<std::string> before = l.SuccessfulProgressSignaturesSince(0);

  FinalReadinessCheckpoint cp = l.FinalReadinessCheckpoint();
  ASSERT_EQ(cp.receipts.size(), 3u);
  EXPECT_TRUE(cp.receipts[0].args.str().empty());
  EXPECT_EQ(cp.receipts[1].args.str(), R"({"command":"go test ./..."})");
  // The report's arguments come back byte for byte, including the space after the first comma.
  EXPECT_EQ(cp.receipts[2].args.str(), report);

  // This fourth receipt is newer than the checkpoint, so the restore has to drop it and bring the
  // count back to three.
  l.Record(ReceiptFromToolCall("ls", "{}", true, true));
  EXPECT_TRUE(l.RestoreFinalReadinessCheckpoint(cp));
  std::vector<Receipt> got = l.Receipts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sequence, 1u);
  EXPECT_EQ(got[2].sequence, 3u);
  EXPECT_EQ(got[1].id, cp.receipts[1].id);
  EXPECT_TRUE(l.BackgroundLeases().empty());
  std::vector<std::string> after = l.SuccessfulProgressSignaturesSince(0);
  ASSERT_EQ(after.size(), 3u);
  // The saved shell arguments have lost "timeout", which changes the hashed text; the report kept
  // its arguments and so its signature.
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
}

TEST(ProgressTest, SignaturesAndFingerprint) {
  Ledger empty;
  EXPECT_EQ(empty.SuccessfulProgressFingerprint(), Sha256Hex(""));

  auto sig = [](std::string tool, std::string args, bool read_only, std::string output) {
    Receipt r = ReceiptFromToolCall(tool, args, true, read_only);
    r.ObserveOutput(output);
    return ProgressReceiptSignature(r);
  };
  // Key order, spacing and number spelling differ (1.50 and 1.5, 1 and 1e0), but the canonical
  // form is the same.
  EXPECT_EQ(sig("bash", R"({"command":"ls","n":1.50,"a":1})", false, "x"),
            sig("bash", R"( { "a" : 1e0, "command":"ls", "n":1.5 } )", false, "x"));
  EXPECT_NE(sig("bash", R"({"command":"ls"})", false, "x"), sig("bash", R"({"command":"ls"})", false, "y"));
  EXPECT_EQ(sig("todo_write", R"({"todos":[]})", true, "x"), sig("todo_write", R"({"todos":[]})", true, "y"));
  EXPECT_FALSE(sig("read_file", R"({"path":"a"})", true, ""));
  EXPECT_TRUE(sig("read_file", R"({"path":"a"})", true, "content"));
  // Text that is not JSON has no canonical form, so just its outer spaces are ignored.
  EXPECT_EQ(sig("x_tool", "not json ", false, ""), sig("x_tool", " not json", false, ""));
  Receipt failed = ReceiptFromToolCall("write_file", "{}", false, false);
  EXPECT_FALSE(ProgressReceiptSignature(failed));

  Ledger l;
  for (int i = 0; i < 2; ++i) {
    Receipt r = ReceiptFromToolCall("read_file", R"({"path":"a"})", true, true);
    r.ObserveOutput("same");
    l.Record(r);
  }
  std::vector<std::string> sigs = l.SuccessfulProgressSignaturesSince(-3);
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0], sigs[1]);
  // Two equal signatures merge into one, so the joined text is that signature with no separator.
  EXPECT_EQ(l.SuccessfulProgressFingerprint(), Sha256Hex(sigs[0]));
}

}  // namespace
}  // namespace tw::evidence
