#include "secrets/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tw::secrets {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  Stream::Writer Collect() {
    return [this](std::string_view s) {
      out_.append(s);
      return Error();
    };
  }
  std::string out_;
};

TEST_F(StreamTest, SecretSplitAcrossWritesBecomesOnePlaceholder) {
  RememberValues({{"k", "0123456789"}});
  Stream s(Collect());
  ASSERT_EQ(*s.Write("ab 01234"), 8u);
  EXPECT_EQ(out_, "ab ");  // nothing of the secret has left
  ASSERT_EQ(*s.Write("56789 cd"), 8u);
  ASSERT_FALSE(s.Flush());
  EXPECT_EQ(out_, "ab [secret:k] cd");
}

TEST_F(StreamTest, ShortSecretAtEndWaitsForItsRightNeighbour) {
  RememberValues({{"k", "abcd"}});
  {
    Stream s(Collect());
    ASSERT_TRUE(s.Write("x abcd").ok());
    EXPECT_EQ(out_, "x ");
    ASSERT_TRUE(s.Write("ef").ok());  // part of a longer word
    ASSERT_FALSE(s.Flush());
    EXPECT_EQ(out_, "x abcdef");
  }
  out_.clear();
  {
    Stream s(Collect());
    ASSERT_TRUE(s.Write("x abcd").ok());
    ASSERT_TRUE(s.Write(" y").ok());
    ASSERT_FALSE(s.Flush());
    EXPECT_EQ(out_, "x [secret:k] y");
  }
}

TEST_F(StreamTest, FlushWritesHeldPrefixInClear) {
  RememberValues({{"k", "0123456789"}});
  Stream s(Collect());
  ASSERT_TRUE(s.Write("see 012").ok());
  EXPECT_EQ(out_, "see ");
  EXPECT_EQ(s.Held(), "012");
  ASSERT_FALSE(s.Flush());
  EXPECT_EQ(out_, "see 012");
  EXPECT_EQ(s.Held(), "");
}

TEST_F(StreamTest, LeftNeighbourCarriesAcrossWrites) {
  RememberValues({{"k", "abcd"}});
  Stream s(Collect());
  ASSERT_TRUE(s.Write("zz").ok());
  ASSERT_TRUE(s.Write("abcd").ok());
  ASSERT_FALSE(s.Flush());
  EXPECT_EQ(out_, "zzabcd");
}

TEST_F(StreamTest, NothingRegisteredPassesEverythingAtOnce) {
  Stream s(Collect());
  ASSERT_TRUE(s.Write("abc").ok());
  EXPECT_EQ(out_, "abc");
  EXPECT_EQ(s.Held(), "");
}

TEST_F(StreamTest, WriterFailureDropsTheWriteAndKeepsEarlierHeldBytes) {
  RememberValues({{"k", "0123456789"}});
  bool fail = false;
  Stream s([&](std::string_view piece) {
    if (fail) return Error::New("pipe closed");
    out_.append(piece);
    return Error();
  });
  ASSERT_TRUE(s.Write("a 0123").ok());
  fail = true;
  Result<size_t> r = s.Write("x 45");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "pipe closed");
  EXPECT_EQ(s.Held(), "0123");
  Error err = s.Flush();
  EXPECT_TRUE(err);
  EXPECT_EQ(s.Held(), "");
}

// For any split of an input, writing the pieces and flushing gives what
// masking the whole text gives.
void checkRandomSplits(const std::vector<Labeled>& values, const std::string& alphabet, uint32_t seed) {
  ResetForTesting();
  RememberValues(values);
  const Mask mask = Masker();
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 80, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (int i = 0; i < 3; ++i) {
      const Labeled& v = values[rng() % values.size()];
      const std::vector<std::string>& forms = [&]() -> const std::vector<std::string>& {
        for (const auto& sp : mask.Values()) {
          if (sp.forms[0] == v.value) return sp.forms;
        }
        return mask.Values()[0].forms;
      }();
      text.insert(rng() % (text.size() + 1), forms[rng() % forms.size()]);
    }
    std::string out;
    Stream s([&out](std::string_view piece) {
      out.append(piece);
      return Error();
    });
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t len = std::min<size_t>(text.size() - pos, rng() % 9);
      ASSERT_TRUE(s.Write(std::string_view(text).substr(pos, len)).ok());
      pos += len;
    }
    ASSERT_FALSE(s.Flush());
    ASSERT_EQ(out, mask.String(text)) << "text: " << text;
  }
}

TEST_F(StreamTest, RandomSplitsMatchWholeTextLongValues) {
  // Overlapping long values with several spellings each. The alphabet avoids
  // the bytes of the placeholders, so placeholders cannot form new matches.
  checkRandomSplits({{"k", "abab\"a b/"}, {"j", "ab\"a b/ab"}, {"k", "babababa"}, {"j", "dddd fff"}}, "ab \"/dfx\n.",
                    11);
}

TEST_F(StreamTest, RandomSplitsMatchWholeTextShortValues) {
  // Short values of letters next to long values of non-word bytes.
  checkRandomSplits({{"k", "abab"}, {"j", "baab"}, {"j", "abba"}, {"k", "ba-ab"}, {"j", "-..-~~.-"}}, "ab -.~x\n", 12);
}

TEST_F(StreamTest, RandomSplitsMatchWholeTextShortValuesNextToLongWords) {
  // Short values whose neighbours are the word bytes of longer values: their
  // boundary is judged once the longer values' placeholders are in place.
  checkRandomSplits({{"k", "tok1"},
                     {"j", "aaaaaaaab"},
                     {"k", "abab"},
                     {"j", "b_ab"},
                     {"k", "ab-abab"},
                     {"j", "bbbbabab"},
                     {"j", "1tok"},
                     {"k", "tok1tok1a"}},
                    "ab1tok -_\n", 13);
}

// Every cut of a text into two writes gives what masking the whole text gives.
TEST_F(StreamTest, ShortSecretBesideALongOneIsMaskedWhereverTheStreamIsCut) {
  RememberValues({{"short", "tok1"}, {"long", "aaaaaaaab"}});
  const Mask mask = Masker();
  // In the last text "tok1" touches an "a" that stays: it is part of a word.
  for (const std::string text : {"tok1aaaaaaaab", "aaaaaaaabtok1", "x tok1aaaaaaaabtok1 y", "tok1aaaaaaaaab"}) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      out_.clear();
      Stream s(Collect());
      ASSERT_TRUE(s.Write(text.substr(0, cut)).ok());
      ASSERT_TRUE(s.Write(text.substr(cut)).ok());
      ASSERT_FALSE(s.Flush());
      EXPECT_EQ(out_, mask.String(text)) << text << " cut at " << cut;
    }
  }
  EXPECT_EQ(mask.String("tok1aaaaaaaab"), "[secret:short][secret:long]");
  EXPECT_EQ(mask.String("aaaaaaaabtok1"), "[secret:long][secret:short]");
  EXPECT_EQ(mask.String("tok1aaaaaaaaab"), "tok1a[secret:long]");
}

TEST_F(StreamTest, ConcurrentWritersNeverLeakASecret) {
  RememberValues({{"k", "0123456789"}});
  std::string out;
  Stream s([&out](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&s] {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.Write(" 0123456789 ").ok());
      });
    }
  }
  ASSERT_FALSE(s.Flush());
  EXPECT_EQ(out.find("0123456789"), std::string::npos);
  EXPECT_EQ(out.size(), 800 * std::string(" [secret:k] ").size());
}

}  // namespace
}  // namespace tw::secrets
