/*
 * Exercises masking from two sides: through the process-wide registry, with remembered and watched
 * values, and through masks built directly from given pairs. Registry tests register values or
 * sources, then call Masker(), which polls the sources before it returns a snapshot;
 * BoundaryError() is read after such a poll because it polls nothing itself. The concurrency tests
 * change the source table during a poll, either from inside a source or from another thread held
 * in step by latches. The last test compares the automaton-based rewriting with a plain
 * one-spelling-at-a-time loop on random text.
 */
#include "secrets/mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>

#include "secrets/spellings.h"

namespace tw::secrets {
namespace {

// The registry outlives each test, so it is cleared on both sides. Many sources capture test
// locals by reference; clearing in TearDown drops them before a later Masker() call could run a
// source whose locals are gone.
class MaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

// Each call polls every watched source again, so a test that counts polls must count its MaskNow
// calls too.
std::string MaskNow(std::string_view text) {
  return Masker().String(text);
}

TEST_F(MaskTest, NothingRegisteredMasksNothing) {
  EXPECT_FALSE(Masker());
  EXPECT_EQ(MaskNow("token=supersecret1"), "token=supersecret1");
  EXPECT_EQ(Mask().String("abc"), "abc");
  // With no mask nothing has to be held back, so the cut is the full length.
  EXPECT_EQ(Mask().Cut("abc"), 3u);
}

// "k" has 10 bytes and is masked anywhere; "s" has 4 and needs word boundaries. That difference
// decides what Cut holds back at the end of the buffer.
TEST_F(MaskTest, CutTellsWhetherASpellingOccursBeforeIt) {
  RememberValues({{"k", "0123456789"}, {"s", "abcd"}});
  const Mask m = Masker();
  struct Case {
    std::string text;
    size_t cut;
    bool occurs;
  };
  // In "x 01234" the last 5 of 7 bytes begin "k", so the cut is 7 - 5 = 2. In "abcd abcd" the
  // second value touches the end, so the cut is 9 - 4 = 5, and the first one, ending at 4, lies
  // wholly before it. In "x abcd" the only occurrence starts at the cut, so it doesn't count.
  for (const Case& c : std::vector<Case>{
           {"plain text", 10, false},
           {"x 0123456789 y", 14, true},
           {"x 01234", 2, false},            // a possible beginning is held back
           {"0123456789 x 0123", 13, true},  // one before the held beginning
           {"x abcd", 2, false},             // a short value at the end waits for its neighbour
           {"abcd abcd", 5, true},
       }) {
    // Starts as the opposite of the expected answer, so a Cut that leaves the flag unwritten
    // fails.
    bool occurs = !c.occurs;
    EXPECT_EQ(m.Cut(c.text, &occurs), c.cut) << c.text;
    EXPECT_EQ(m.Cut(c.text), c.cut) << c.text;
    EXPECT_EQ(occurs, c.occurs) << c.text;
  }
  bool occurs = true;
  EXPECT_EQ(Mask().Cut("0123456789", &occurs), 10u);
  EXPECT_FALSE(occurs);
}

TEST_F(MaskTest, ReplacesValueByItsLabels) {
  RememberValues({{"k", "supersecret1"}});
  EXPECT_EQ(MaskNow("token=supersecret1"), "token=[secret:k]");
  EXPECT_EQ(MaskNow(""), "");

  // One value under two labels becomes one entry. Its labels are kept in a sorted set, so the
  // placeholder reads "a,b" although "b" was given first.
  RememberValues({{"b", "shared-value-1"}, {"a", "shared-value-1"}});
  EXPECT_EQ(MaskNow("x shared-value-1 y"), "x [secret:a,b] y");
  EXPECT_EQ(Mark("a,b"), "[secret:a,b]");
}

TEST_F(MaskTest, IgnoresEmptyLabelsAndTooShortValues) {
  // Either defect alone is enough to drop a pair. With both dropped the remembered set stays
  // empty, and Masker() returns "no mask" rather than a mask without values.
  RememberValues({{"", "longenoughvalue"}, {"k", "abc"}});
  EXPECT_FALSE(Masker());
  EXPECT_EQ(MaskNow("longenoughvalue abc"), "longenoughvalue abc");
}

TEST_F(MaskTest, ValueLengthDecidesWordBoundaryRule) {
  struct Case {
    std::string value;
    std::string text;
    std::string want;
  };
  // In "aaaaa aaaa" the candidate at 0 is followed by "a" and the one at 1 is preceded by "a", so
  // both are refused. The search moves on one byte at a time and accepts the candidate at 6, which
  // has a space before it and the end of the text after it.
  const std::vector<Case> cases = {
      {"abc", "x abc y", "x abc y"},                     // 3 bytes: never masked
      {"abcd", "x abcd y", "x [secret:k] y"},            // 4 bytes: short
      {"abcd", "xabcd y", "xabcd y"},                    // after a letter
      {"abcd", "abcd_ y", "abcd_ y"},                    // before "_"
      {"abcd", "abcd1", "abcd1"},                        // before a digit
      {"abcd", "abcd", "[secret:k]"},                    // alone
      {"abcdefg", "(abcdefg)", "([secret:k])"},          // 7 bytes: short
      {"abcdefg", "zabcdefg", "zabcdefg"},               //
      {"abcdefgh", "zabcdefghz", "z[secret:k]z"},        // 8 bytes: anywhere
      {"abcd", "abcdabcd abcd", "abcdabcd [secret:k]"},  // twice touching, then alone
      {"aaaa", "aaaaa aaaa", "aaaaa [secret:k]"},        // overlapping candidates
  };
  for (const Case& c : cases) {
    Mask m = BuildMaskForTesting({{"k", c.value}});
    EXPECT_EQ(m.String(c.text), c.want) << c.value << " in " << c.text;
  }
}

TEST_F(MaskTest, BoundaryFlagsProtectEdges) {
  // A flag matters only to an occurrence that touches its edge: in "x abcd" the value starts at 2,
  // so left_word doesn't protect it.
  Mask m = BuildMaskForTesting({{"k", "abcd"}});
  EXPECT_EQ(m.StringBoundaries("abcd x", false, false), "[secret:k] x");
  EXPECT_EQ(m.StringBoundaries("abcd x", true, false), "abcd x");
  EXPECT_EQ(m.StringBoundaries("x abcd", false, true), "x abcd");
  EXPECT_EQ(m.StringBoundaries("x abcd", true, false), "x [secret:k]");
  EXPECT_EQ(m.StringBoundaries("abcd", true, true), "abcd");
}

TEST_F(MaskTest, LongerValueMaskedFirst) {
  // If the shorter value were rewritten first, "abcdefghij" would become "[secret:short]ij" and
  // the last two bytes of the longer secret would show.
  Mask m = BuildMaskForTesting({{"short", "abcdefgh"}, {"long", "abcdefghij"}});
  EXPECT_EQ(m.String("=abcdefghij="), "=[secret:long]=");
  EXPECT_EQ(m.String("=abcdefgh="), "=[secret:short]=");
  ASSERT_EQ(m.Values().size(), 2u);
  EXPECT_EQ(m.Values()[0].mark, "[secret:long]");
}

TEST_F(MaskTest, ValuesOfEqualLengthInByteOrder) {
  // The pairs are given in reverse to show that input order has no influence; a fixed order keeps
  // the rewrite steps, and so the masked text, reproducible.
  Mask m = BuildMaskForTesting({{"b", "bbbbbbbb"}, {"a", "aaaaaaaa"}});
  ASSERT_EQ(m.Values().size(), 2u);
  EXPECT_EQ(m.Values()[0].mark, "[secret:a]");
  EXPECT_EQ(m.Values()[1].mark, "[secret:b]");
}

TEST_F(MaskTest, FindsEscapedSpellings) {
  struct Case {
    std::string value;
    std::string text;
    std::string want;
  };
  // The raw string literals hold the escaped text as it would be sent. A quote and a space give a
  // different spelling in each form: \" in JSON, %22 and + in a query, %22 and %20 in a path.
  const std::vector<Case> cases = {
      {"pa\"ss word", R"({"p":"pa\"ss word"})", R"({"p":"[secret:k]"})"},
      {"pa\"ss word", "https://h/?p=pa%22ss+word&x=1", "https://h/?p=[secret:k]&x=1"},
      {"pa\"ss word", "https://h/pa%22ss%20word/x", "https://h/[secret:k]/x"},
      {"a<b>&c-long", R"({"p":"a\u003cb\u003e\u0026c-long"})", R"({"p":"[secret:k]"})"},
      {"tab\there!", R"("tab\there!")", R"("[secret:k]")"},
  };
  for (const Case& c : cases) {
    Mask m = BuildMaskForTesting({{"k", c.value}});
    EXPECT_EQ(m.String(c.text), c.want) << c.text;
  }
}

TEST_F(MaskTest, SpellingsFollowTheirEscapingRules) {
  EXPECT_EQ(internal::JSONBody("a\"b\\c\b\f\n\r\t\x01<>&"), "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u003c\\u003e\\u0026");
  // U+2028 and U+2029 are escaped, the invalid UTF-8 byte 0xff turns into the replacement
  // character's escape, and the valid two-byte letter passes through.
  EXPECT_EQ(internal::JSONBody("\xe2\x80\xa8|\xe2\x80\xa9|\xff|\xc3\xa9"), "\\u2028|\\u2029|\\ufffd|\xc3\xa9");
  EXPECT_EQ(internal::QueryEscape("a b/c?d~e-f.g_h"), "a+b%2Fc%3Fd~e-f.g_h");
  EXPECT_EQ(internal::PathEscape("a b/c;d,e?f$&+:=@"), "a%20b%2Fc%3Bd%2Ce%3Ff$&+:=@");
  EXPECT_THAT(internal::Spellings("plainvalue1"), ::testing::ElementsAre("plainvalue1"));
  // The JSON form of "a b" equals the value itself and is listed once, which leaves three
  // spellings instead of four.
  EXPECT_THAT(internal::Spellings("a b"), ::testing::ElementsAre("a b", "a+b", "a%20b"));
}

TEST_F(MaskTest, ForgetValuesUnmasksUnlessStillWatched) {
  RememberValues({{"k", "supersecret1"}, {"w", "watchedvalue"}});
  // MaskNow polls this source after the ForgetValues below, which brings "w" back; "k" has no
  // source and stays forgotten.
  WatchValues("src", [] { return std::vector<Labeled>{{"w", "watchedvalue"}}; });
  ForgetValues({{"k", "supersecret1"}, {"w", "watchedvalue"}});
  EXPECT_EQ(MaskNow("supersecret1 watchedvalue"), "supersecret1 [secret:w]");
}

TEST_F(MaskTest, ForgetDuringPollWins) {
  RememberValues({{"k", "forgottenvalue"}});
  int calls = 0;
  // ForgetValues can be called from here because sources are polled without the registry lock. It
  // raises the generation, so Masker() throws away the first poll's result and polls again. The
  // second poll returns nothing, which leaves the set empty after exactly two calls.
  WatchValues("racing", [&calls] {
    if (++calls == 1) {
      // A ForgetValues that lands while this poll runs.
      ForgetValues({{"k", "forgottenvalue"}});
      return std::vector<Labeled>{{"k", "forgottenvalue"}};
    }
    return std::vector<Labeled>{};
  });
  EXPECT_FALSE(Masker());
  EXPECT_EQ(calls, 2);
}

// A source watched while a poll runs is polled before Masker returns, and
// one unwatched meanwhile makes the poll run again without it.
TEST_F(MaskTest, SourcesChangedDuringPollArePolledAgain) {
  int first = 0;
  int late = 0;
  // The first pass runs over the source list taken before "late" existed. Its values are kept, but
  // the changed list forces a second pass, which polls "first" again and "late" for the first
  // time.
  WatchValues("first", [&] {
    if (++first == 1) {
      WatchValues("late", [&] {
        ++late;
        return std::vector<Labeled>{{"late", "latevalue1"}};
      });
    }
    return std::vector<Labeled>{{"first", "firstvalue"}};
  });
  EXPECT_EQ(MaskNow("firstvalue latevalue1"), "[secret:first] [secret:late]");
  EXPECT_EQ(first, 2);  // the poll that saw the change, then the complete one
  EXPECT_EQ(late, 1);

  int gone = 0;
  // The list being polled shares ownership of this entry, so the running function stays alive
  // after it removes itself. The second pass leaves it out, yet the value returned by the first
  // was already remembered.
  WatchValues("gone", [&] {
    ++gone;
    UnwatchValues("gone");
    return std::vector<Labeled>{{"gone", "gonevalue1"}};
  });
  EXPECT_EQ(MaskNow("gonevalue1"), "[secret:gone]");
  EXPECT_EQ(gone, 1);
}

TEST_F(MaskTest, UnwatchKeepsValuesMasked) {
  WatchValues("src", [] { return std::vector<Labeled>{{"w", "watchedvalue"}}; });
  // This poll is what brings the value into the remembered set; unwatching before any poll would
  // leave nothing to mask.
  EXPECT_EQ(MaskNow("watchedvalue"), "[secret:w]");
  UnwatchValues("src");
  EXPECT_EQ(MaskNow("watchedvalue"), "[secret:w]");
}

TEST_F(MaskTest, FailedCheckedSourceBlocksOutboundUntilRepaired) {
  bool fail = true;
  // The flag is captured by reference, so flipping it changes the outcome of the next poll without
  // registering the source again.
  WatchValuesChecked("store", [&fail](std::vector<Labeled>& out) {
    out.push_back({"s", "partialvalue"});
    return fail ? Error::New("read store: broken") : Error();
  });
  EXPECT_FALSE(BoundaryError());                     // nothing polled yet
  EXPECT_EQ(MaskNow("partialvalue"), "[secret:s]");  // returned values still masked
  Error err = BoundaryError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrMaskingUnavailable));
  EXPECT_EQ(err.Message(),
            "secret masking source unavailable; new outbound requests are blocked until storage is repaired");

  fail = false;
  // Called only for its poll: the failure state changes when a source is polled, not when the flag
  // flips.
  Masker();
  EXPECT_FALSE(BoundaryError());

  fail = true;
  Masker();
  EXPECT_TRUE(BoundaryError());
  // Removing the source drops its failure mark at once, with no poll in between.
  UnwatchValues("store");
  EXPECT_FALSE(BoundaryError());
}

// A checked source whose first poll announces that it started, waits until
// the test releases it and then fails.
struct BlockedFailingSource {
  std::latch entered{1};
  std::latch release{1};
  // Atomic because both the poller thread and the test thread may run the source.
  std::atomic<int> polls{0};

  // The function holds a pointer to this object, which must therefore outlive its registration and
  // any poll in flight.
  CheckedSource Fn() {
    return [this](std::vector<Labeled>& out) {
      out.push_back({"old", "oldsourcevalue"});
      // Only the first poll may count down: the latch starts at 1, and a second count_down would
      // break its precondition.
      if (polls++ == 0) {
        entered.count_down();
        release.wait();
      }
      return Error::New("read store: broken");
    };
  }
};

// A poll that was in flight when its source was removed or replaced must not
// leave a failure mark that nothing would ever clear again.
TEST_F(MaskTest, PollInFlightCountsOnlyForTheSourceStillRegistered) {
  enum class Then { kUnwatch, kReplaceHealthy, kReplaceFailing, kReplacePlain };
  struct Case {
    const char* name;
    Then then;
    bool blocked_after_next_poll;  // the replacement's own outcome
  };
  const Case cases[] = {
      {"unwatch", Then::kUnwatch, false},
      {"replaced by a healthy checked source", Then::kReplaceHealthy, false},
      {"replaced by a failing checked source", Then::kReplaceFailing, true},
      {"replaced by a plain source", Then::kReplacePlain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "oldsourcevalue" remembered in an earlier case would satisfy the masking check
    // below whatever this case did.
    ResetForTesting();
    BlockedFailingSource old;
    WatchValuesChecked("store", old.Fn());
    std::jthread poller([] { Masker(); });
    // Makes sure the old source's poll is under way before the table changes; otherwise the poller
    // might see only the replacement.
    old.entered.wait();
    switch (c.then) {
      case Then::kUnwatch:
        UnwatchValues("store");
        break;
      case Then::kReplaceHealthy:
        WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error(); });
        break;
      case Then::kReplaceFailing:
        WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error::New("still broken"); });
        break;
      case Then::kReplacePlain:
        WatchValues("store", [] { return std::vector<Labeled>{}; });
        break;
    }
    // The old poll now reports its failure, but its registration was retired above, so the outcome
    // is ignored.
    old.release.count_down();
    poller.join();
    // The poller saw the source table change and polled the replacement
    // too: only the replacement's own outcome counts.
    EXPECT_EQ(static_cast<bool>(BoundaryError()), c.blocked_after_next_poll);
    // What the old source returned is masked all the same.
    EXPECT_EQ(MaskNow("oldsourcevalue"), "[secret:old]");
    EXPECT_EQ(static_cast<bool>(BoundaryError()), c.blocked_after_next_poll);
    // The poller's second pass and the later MaskNow both use the new table, so the old source ran
    // only once.
    EXPECT_EQ(old.polls.load(), 1);
  }
}

TEST_F(MaskTest, ReplacingAFailedSourceDropsItsMark) {
  WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error::New("broken"); });
  Masker();
  ASSERT_TRUE(BoundaryError());
  // Failures are tracked per registration, not per name. A success of this new source clears only
  // its own mark, so the old mark has to go when the old source is replaced.
  WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error(); });
  Masker();
  EXPECT_FALSE(BoundaryError());

  // A plain source never reports failures: its predecessor's mark goes.
  WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error::New("broken"); });
  Masker();
  ASSERT_TRUE(BoundaryError());
  WatchValues("store", [] { return std::vector<Labeled>{}; });
  Masker();
  EXPECT_FALSE(BoundaryError());

  WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error::New("broken"); });
  // Two failing registrations leave two marks, and outbound requests stay blocked until both are
  // gone.
  WatchValuesChecked("other", [](std::vector<Labeled>&) { return Error::New("broken"); });
  Masker();
  UnwatchValues("store");
  EXPECT_TRUE(BoundaryError());  // "other" is still failing
  UnwatchValues("other");
  EXPECT_FALSE(BoundaryError());
}

TEST_F(MaskTest, UnwatchRacingWithPollsNeverLeavesAStaleMark) {
  for (int i = 0; i < 3000; ++i) {
    WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error::New("broken"); });
    {
      // Both threads are joined at the end of this block, so the check below sees their final
      // effect. A poll that settles before the removal has its mark dropped by it, and one that
      // settles later finds its registration retired.
      std::jthread poller([] { Masker(); });
      std::jthread remover([i] {
        if (i % 2 == 0) {
          UnwatchValues("store");
        } else {
          WatchValuesChecked("store", [](std::vector<Labeled>&) { return Error(); });
        }
      });
    }
    ASSERT_FALSE(BoundaryError()) << "iteration " << i;
    UnwatchValues("store");
  }
}

TEST_F(MaskTest, SnapshotStaysUnchanged) {
  RememberValues({{"k", "supersecret1"}});
  Mask before = Masker();
  // Adding a value drops the registry's cached mask, and the next Masker() builds a new one;
  // "before" still shares the old data.
  RememberValues({{"j", "othersecret2"}});
  EXPECT_EQ(before.String("othersecret2"), "othersecret2");
  EXPECT_EQ(MaskNow("othersecret2"), "[secret:j]");
  EXPECT_EQ(Masker().Values().size(), 2u);
}

TEST_F(MaskTest, ConcurrentUseIsSafe) {
  std::atomic<bool> stop{false};
  WatchValues("src", [] { return std::vector<Labeled>{{"w", "watchedvalue"}}; });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &stop] {
      for (int i = 0; !stop && i < 60; ++i) {
        RememberValues({{"t" + std::to_string(t), "value-" + std::to_string(t) + "-" + std::to_string(i)}});
        // Holds whatever the other threads add, since each Masker() call polls "src" before it
        // returns.
        EXPECT_EQ(Masker().String("x watchedvalue"), "x [secret:w]");
      }
    });
  }
  // Destroying the jthreads joins them, so all values are registered before the last check.
  threads.clear();
  // "value-2-5" is remembered as well. Longest first matters here: rewriting that one first would
  // give "[secret:t2]9".
  EXPECT_EQ(Masker().String("value-2-59"), "[secret:t2]");
}

// The masking rules applied literally, one spelling at a time, as the
// reference for the multi-pattern implementation.
std::string referenceMask(const Mask& m, std::string text, bool lw, bool rw) {
  if (text.empty()) return text;
  // Values come longest first and each value's forms in search order, the same sequence as the
  // mask's rewrite steps.
  for (const Mask::Spelled& v : m.Values()) {
    for (const std::string& f : v.forms) {
      std::string out;
      size_t from = 0;
      size_t pos = text.find(f);
      while (pos != std::string::npos) {
        const size_t end = pos + f.size();
        bool ok = true;
        if (v.short_value) {
          const auto w = [&](size_t i) { return IsWordByte(static_cast<unsigned char>(text[i])); };
          // The neighbours are read from the text as earlier spellings left it, so a placeholder's
          // "]" counts as a boundary even where a word byte stood before.
          ok = !((pos == 0 && lw) || (end == text.size() && rw) || (pos > 0 && w(pos - 1)) ||
                 (end < text.size() && w(end)));
        }
        if (!ok) {
          pos = text.find(f, pos + 1);
          continue;
        }
        out.append(text, from, pos - from).append(v.mark);
        from = end;
        pos = text.find(f, end);
      }
      out.append(text, from);
      // The next spelling searches the rewritten text, so it can also match inside or across
      // placeholders already inserted.
      text = out;
    }
  }
  return text;
}

TEST_F(MaskTest, MatchesLiteralRulesOnRandomInput) {
  // The fixed seed gives the same cases on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Contains the bytes of the placeholder itself, so values can occur in text that masking
  // produced: the 8-byte value "[secret:" matches within the placeholder of any longer value.
  const std::string alphabet = "ab ab_\"<-[secret:]k";
  auto randomText = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Labeled> pairs;
    const int values = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < values; ++i) {
      // Lengths run up to 10 and are padded to at least 4, since shorter values would be dropped;
      // this covers both sides of the 8-byte limit for the word boundary rule.
      std::string v = randomText(10);
      while (v.size() < 4) v += alphabet[rng() % 4];
      // With three labels and up to four values, labels repeat often.
      pairs.push_back({std::string(1, "kxy"[rng() % 3]), v});
    }
    Mask m = BuildMaskForTesting(pairs);
    for (int t = 0; t < 20; ++t) {
      std::string text = randomText(40);
      // Plant values so that matches are frequent.
      if (rng() % 2) text.insert(rng() % (text.size() + 1), pairs[rng() % pairs.size()].value);
      const bool lw = rng() % 2;
      const bool rw = rng() % 2;
      // The reference takes its spellings and their order from the same mask, so this compares the
      // rewriting alone, not how the spellings are made.
      ASSERT_EQ(m.StringBoundaries(text, lw, rw), referenceMask(m, text, lw, rw)) << "text: " << text;
    }
  }
}

}  // namespace
}  // namespace tw::secrets
