#include "persistentshell/protocol.h"

#include "gtest/gtest.h"

namespace tw::persistentshell {
namespace {

TEST(QuoteTest, AnsiCAndPosix) {
  EXPECT_EQ(AnsiCQuote("a'b\n"), "$'a\\'b\\n'");
  EXPECT_EQ(AnsiCQuote("\x1b\t\r\\ \x7f"), "$'\\033\\t\\r\\\\ \\177'");
  EXPECT_EQ(AnsiCQuote("\xC3\xA9"), "$'\\303\\251'");
  EXPECT_EQ(PosixQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(PrintfFormat("50% a'b\\\n"), "50%% a\\047b\\\\\\012");
  EXPECT_EQ(NewMarkerID().size(), 16u);
  EXPECT_NE(NewMarkerID(), NewMarkerID());
}

TEST(ScriptTest, SetupAndCommandLines) {
  EXPECT_EQ(PosixSetupScript(),
            "stty -echo -onlcr 2>/dev/null || stty -echo 2>/dev/null || true; unset PROMPT_COMMAND; PS1=; PS2=; PS4=; "
            "set +H 2>/dev/null || true; printf '%s\\n' 'TARNWICK_SHELL_READY'\n");
  EXPECT_FALSE(ReadyLine("printf '%s\\n' 'TARNWICK_SHELL_READY'\n"));
  EXPECT_TRUE(ReadyLine("junk\nTARNWICK_SHELL_READY\n"));
  EXPECT_EQ(PosixCommandScript("ls", "S", "E:"),
            "printf '%s\\n' 'S'; eval -- $'ls' </dev/null; __qv_status=$?; printf '%s%s\\n' 'E:' \"$__qv_status\"\n");
}

TEST(ScriptTest, Staging) {
  // The quoted form of n plain bytes has n + 3 characters.
  auto stages = [](size_t n) { return CommandStages(std::string(n, 'x'), "S", "E:"); };
  EXPECT_EQ(stages(509).size(), 1u);
  EXPECT_EQ(stages(509)[0].ack, "");
  EXPECT_EQ(stages(510).size(), 5u);  // 4 pieces of up to 128 bytes, then the command line

  std::string cmd(300, '\x01');  // each byte quoted as four characters
  cmd[0] = 'a';
  auto s = CommandStages(cmd, "TARNWICK_START_1", "E:");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].ack, "TARNWICK_START_1_INPUT_0");
  EXPECT_EQ(s[1].ack, "TARNWICK_START_1_INPUT_128");
  EXPECT_EQ(s[2].ack, "TARNWICK_START_1_INPUT_256");
  EXPECT_EQ(s[3].ack, "");
  size_t eq = s[0].script.find('=');
  std::string var = s[0].script.substr(0, eq);
  EXPECT_EQ(var.rfind("__qv_command_", 0), 0u);
  EXPECT_EQ(s[0].script, var + "=" + AnsiCQuote(cmd.substr(0, 128)) + "; printf '%s\\n' 'TARNWICK_START_1_INPUT_0'\n");
  EXPECT_EQ(s[1].script, var + "=\"$" + var + "\"" + AnsiCQuote(cmd.substr(128, 128)) +
                             "; printf '%s\\n' 'TARNWICK_START_1_INPUT_128'\n");
  EXPECT_EQ(s[3].script, CommandWordScript("\"$" + var + "\"", "TARNWICK_START_1", "E:", "; unset " + var));
}

TEST(ParseStatusTest, Cases) {
  EXPECT_TRUE(ParseStatus("7").more);
  EXPECT_EQ(ParseStatus("7\r\nrest").status, 7);
  EXPECT_EQ(ParseStatus("-2\n").status, -2);
  EXPECT_EQ(ParseStatus("+3\n").status, 3);
  EXPECT_FALSE(ParseStatus("abc\n").status);
  EXPECT_FALSE(ParseStatus("\n").status);
  EXPECT_FALSE(ParseStatus("99999999999999999999\n").status);
  EXPECT_FALSE(ParseStatus("7 \n").status);
}

TEST(SanitizerTest, LineEndingsAndControls) {
  EXPECT_EQ(NormalizePTY("x\r\ny\rz"), "x\ny\nz");
  EXPECT_EQ(NormalizePTY("a\r\r\r\nb"), "a\nb");
  EXPECT_EQ(NormalizePTY("plain\n"), "plain\n");

  Sanitizer s;
  EXPECT_EQ(s.Push("x\r"), "x");
  EXPECT_EQ(s.Push("\ny"), "\ny");

  Sanitizer colour;
  EXPECT_EQ(colour.Push("red \x1b"), "red ");
  EXPECT_EQ(colour.Push("[31mtext\x1b[0m\x07!"), "text!");
  EXPECT_EQ(colour.Push("\x1b]0;title\x07"
                        "after \x1b]2;t\x1b\\ok \x1b(B."),
            "after ok B.");  // ESC ( is a two-byte escape; B is text
  EXPECT_EQ(colour.Push("\x1b]0;a\x1b"
                        "b\x07z"),
            "z");  // an ESC inside a title is part of it

  Sanitizer big;
  EXPECT_EQ(big.Push("a\x1b]" + std::string(9000, 'x')), "a");  // more than 8 KiB unfinished: dropped
  EXPECT_EQ(big.Push("\x07tail"), "tail");

  Sanitizer end;
  end.Push("\x1b[3");
  end.Push("x\r");
  end.DropPending();
  EXPECT_TRUE(end.TakeCarriedCR());
  EXPECT_FALSE(end.TakeCarriedCR());
}

TEST(CaptureTest, CutsTheCommandOutput) {
  shellrun::BoundedOutput out;
  Capture cap("START_1", "END_1:", out, nullptr);
  cap.Push("leftover from before START_1 x\n");
  EXPECT_FALSE(cap.started());
  cap.Push("START_1\nline one\nEND_1:abc\nline two\nEN");
  EXPECT_TRUE(cap.started());
  EXPECT_FALSE(cap.done());
  cap.Push("D_1:7\r\nafter");
  EXPECT_TRUE(cap.done());
  EXPECT_EQ(cap.status(), 7);
  EXPECT_EQ(cap.Partial(), "line one\nEND_1:abc\nline two\n");
  cap.Push("ignored");
  EXPECT_EQ(out.String(), "line one\nEND_1:abc\nline two\n");
}

TEST(CaptureTest, HoldsBackAndPartial) {
  shellrun::BoundedOutput out;
  std::vector<std::string> live;
  auto progress = shellrun::NewProgressWriter([&](std::string_view s) { live.emplace_back(s); });
  Capture cap("S", "TARNWICK_END_0123456789abcdef:", out, progress.get());
  cap.Push("S\n" + std::string(200, 'a'));
  EXPECT_EQ(out.String(), std::string(200, 'a'));  // nothing of it can begin the end marker
  cap.Push("TARNWICK_END_01234");
  EXPECT_EQ(out.String(), std::string(200, 'a'));  // this may: it waits
  cap.TrimHeldAtEndMarker();
  EXPECT_EQ(cap.Partial(), std::string(200, 'a'));
  ASSERT_FALSE(live.empty());
}

// A short line goes to the live output as soon as it arrives, before the
// command ends; an ending that might begin the end marker waits only until
// the next bytes show it does not.
TEST(CaptureTest, ShortLinesGoOutAsTheyArrive) {
  shellrun::BoundedOutput out;
  std::string live;
  auto progress = shellrun::NewProgressWriter([&](std::string_view s) { live += s; });
  Capture cap("S", "TARNWICK_END_ab:", out, progress.get());
  cap.Push("S\n\xe3\x81\x93\xe3\x82\x93\n");
  EXPECT_EQ(live, "\xe3\x81\x93\xe3\x82\x93\n");
  cap.Push("x TARNWICK_");
  EXPECT_EQ(live, "\xe3\x81\x93\xe3\x82\x93\nx ");
  cap.Push("ZZ\n");
  EXPECT_EQ(live, "\xe3\x81\x93\xe3\x82\x93\nx TARNWICK_ZZ\n");
  cap.Push("TARNWICK_END_ab:0\n");
  EXPECT_TRUE(cap.done());
  EXPECT_EQ(cap.Partial(), "\xe3\x81\x93\xe3\x82\x93\nx TARNWICK_ZZ\n");
}

}  // namespace
}  // namespace tw::persistentshell
