#include "agent/tool_result_output.h"

#include "agent/tool_output_truncation.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

// What the kept text and reference must be: the whole output masked at
// once, and the one-shot reference of that.
void ExpectOneShot(const secrets::Mask& mask, std::string_view whole, const maskedToolOutput& got,
                   const std::string& where) {
  const std::string masked = mask.String(whole);
  EXPECT_EQ(got.text, masked) << where;
  EXPECT_EQ(got.ref, toolResultRef("call_3", masked)) << where;
}

TEST(ToolResultOutputTest, PiecesGiveTheTextAndReferenceOfTheWholeOutputMaskedAtOnce) {
  const secrets::Mask mask = secrets::BuildMaskForTesting(
      {{"api", "sk-live-0123456789abcdef"}, {"pin", "hunter"}, {"quoted", "pa\"ss/wo rd"}});
  struct Case {
    std::string name;
    std::string output;
  };
  for (const Case& c : std::vector<Case>{
           {"a long secret", "token=sk-live-0123456789abcdef; next line\n"},
           {"a short secret as a word", "user hunter logged in\n"},
           {"a short secret inside a word stays", "hunters and hunter_x and hunter\n"},
           {"a secret as a JSON string body", R"({"password":"pa\"ss/wo rd","ok":true})"},
           {"a secret at both ends", "sk-live-0123456789abcdef middle hunter"},
           {"no secret", "plain output with nothing to hide\n"},
       }) {
    // Every split into two produced pieces, so that each secret is also cut
    // between them at every byte.
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      toolOutputMasker m(mask, "call_3");
      m.Write(std::string_view(c.output).substr(0, cut));
      m.Write(std::string_view(c.output).substr(cut));
      ExpectOneShot(mask, c.output, m.Finish(), c.name + " cut at " + std::to_string(cut));
    }
    // One byte at a time.
    toolOutputMasker m(mask, "call_3");
    for (char ch : c.output) m.Write(std::string_view(&ch, 1));
    ExpectOneShot(mask, c.output, m.Finish(), c.name + " byte by byte");
  }
}

TEST(ToolResultOutputTest, AWholeOutputIsMaskedAcrossItsPieceBoundaries) {
  // A value of no credential shape: only the mask knows it.
  const std::string secret = "s3cr3t-0123456789abcdef-live";
  const secrets::Mask mask = secrets::BuildMaskForTesting({{"api", secret}});
  // Secrets straddling the 64 KiB piece boundaries and at the very end.
  std::string out;
  for (int i = 0; i < 5; ++i) {
    out.append(static_cast<size_t>(64 * 1024 * (i + 1)) - out.size() - 10 + static_cast<size_t>(i), 'x');
    out += secret;
  }
  out += " tail " + secret;
  ExpectOneShot(mask, out, maskToolOutput(mask, out, "call_3"), "with a mask");
  EXPECT_EQ(maskToolOutput(mask, out, "call_3").text.find(secret), std::string::npos);
  // Without a mask the bytes are kept as they are.
  ExpectOneShot(secrets::Mask(), out, maskToolOutput(secrets::Mask(), out, "call_3"), "without a mask");
  ExpectOneShot(mask, "", maskToolOutput(mask, "", "call_3"), "empty");
}

TEST(ToolResultOutputTest, TheKeptReferenceNamesTheResultInTheMarker) {
  std::string out;
  for (int i = 0; out.size() < 200000; ++i) out += "line " + std::to_string(i) + "\n";
  toolResultHasher h("call_3");
  h.Update(std::string_view(out).substr(0, 1000));
  h.Update(std::string_view(out).substr(1000));
  const std::string ref = h.Ref();
  EXPECT_EQ(ref, toolResultRef("call_3", out));
  // The hasher starts over for the same call.
  h.Update(out);
  EXPECT_EQ(h.Ref(), ref);
  // Truncation with the kept reference writes what it writes without it.
  for (std::string_view tool : {"bash", "read_file"}) {
    EXPECT_EQ(truncateToolOutputFor(out, tool, "call_3", ref), truncateToolOutputFor(out, tool, "call_3")) << tool;
  }
}

// Credentials that nobody registered are redacted by their shape in the
// kept text, with the reference of what is kept; a registered one keeps its
// placeholder.
TEST(ToolResultOutputTest, CredentialShapesAreRedactedAfterTheMask) {
  const secrets::Mask mask = secrets::BuildMaskForTesting({{"api", "sk-live-0123456789abcdef"}});
  const std::string raw =
      "ours sk-live-0123456789abcdef\nfound ghp_abcdefghijklmnopqrstuvwxyz0123\nAuthorization: Bearer "
      "abcdefghijklmnopqrstuvwxyz\n";
  const maskedToolOutput got = maskToolOutput(mask, raw, "call_3");
  EXPECT_EQ(got.text,
            "ours [secret:api]\nfound ghp_**************************0123\nAuthorization: Bearer [redacted]\n");
  EXPECT_EQ(got.ref, toolResultRef("call_3", got.text));
}

// Progress goes out a whole line at a time, redacted like the result; the
// rest when the call ends.
TEST(ToolResultOutputTest, ProgressLinesAreRedactedWhole) {
  toolProgressRedactor r;
  EXPECT_EQ(r.Write("token ghp_abcdefghij"), "");
  EXPECT_EQ(r.Write("klmnopqrstuvwxyz0123\nnext"), "token ghp_**************************0123\n");
  EXPECT_EQ(r.Write(" 50%\r"), "next 50%\r");
  EXPECT_EQ(r.Write("sk-ant-api03-abcdefghijklmnop"), "");
  EXPECT_EQ(r.Finish(), "sk-ant*******************mnop");
  EXPECT_EQ(r.Finish(), "");
  const std::string long_line(9000, 'x');
  EXPECT_EQ(r.Write(long_line), long_line);
}

}  // namespace
}  // namespace tw::agent
