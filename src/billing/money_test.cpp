/*
 * Pins down the money rules with tables of cases and single checks. Parsed and computed amounts
 * are compared as whole billionths, so a rounding slip of one shows up. The same edges recur:
 * exact halves, both ends of the 64-bit range, and text or floats that are no usable number.
 * Amount arithmetic comes first, then currency spelling, then Money, which joins the two. The
 * tests share two range constants and do not depend on running order.
 */
#include "billing/money.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tw::billing {
namespace {

// Saturated results must equal these ends exactly. As money kMax reads 9223372036.854775807, and
// kMin lies one billionth further from zero.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(AmountTest, ParsesExactly) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Decimals and ratios meet the same rounding edge: 0.0000000005 and 1/2000000000 are exactly
  // half a billionth and give 1, while 0.00000000049 and 1/2000000001 fall just short and give 0.
  // The range is lopsided: 9223372036.854775808 is one past kMax and saturates, but its negative
  // is exactly kMin. Huge exponents and long digit strings must give a saturated, zero or exact
  // result, not an error.
  const Case cases[] = {
      {" 1.5 ", 1'500'000'000},
      {"3/4", 750'000'000},
      {"", 0},
      {"   ", 0},
      {"12", 12'000'000'000},
      {"-0.5", -500'000'000},
      {"3e-4", 300'000},
      {"+2.5E+1", 25'000'000'000},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"0.0000000005", 1},
      {"-0.0000000005", -1},
      {"0.00000000049", 0},
      {"0.000000000499999999999999999999999", 0},
      {"1e30", kMax},
      {"-1e30", kMin},
      {"9223372036.854775807", kMax},
      {"9223372036.854775808", kMax},
      {"-9223372036.854775808", kMin},
      {"-9223372036.854775807", kMin + 1},
      {"1e-999999999999999999999", 0},
      {"1e999999999999999999999", kMax},
      {"-2/3", -666'666'667},
      {"1/3", 333'333'333},
      {"0/5", 0},
      {"1/2000000000", 1},
      {"1/2000000001", 0},
      {"123456789012345678901234567890/123456789012345678901234567890", 1'000'000'000},
      {"99999999999999999999999999999999/1", kMax},
      {"0.1", 100'000'000},
  };
  for (const Case& c : cases) {
    Result<Amount> got = NewAmountFromString(c.text);
    // Stops the test on a failed parse, because the next line reads the value through got.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Billionths(), c.want) << c.text;
  }
}

TEST(AmountTest, RejectsNonNumbers) {
  // A fraction may lack digits on one side of the point (".5" and "5." parse above), but a lone
  // point, a bare sign or an exponent without digits is refused. A ratio needs both integers, and
  // its divisor may be neither zero nor signed.
  for (const char* text :
       {"abc", "1.2.3", "1/0", "1/", "/2", "3/-4", "e5", ".", "-", "1e", "1e+", "1,5", "0x10", "1 2"}) {
    Result<Amount> got = NewAmountFromString(text);
    EXPECT_FALSE(got.ok()) << text;
  }
  // The message quotes the trimmed text, not the caller's original.
  EXPECT_EQ(NewAmountFromString(" abc ").error().Message(), "billing: invalid amount \"abc\"");
}

TEST(AmountTest, FromFloatTakesExactValue) {
  struct Case {
    double f;
    int64_t want;
  };
  const Case cases[] = {
      {0.1, 100'000'000},
      {1.5, 1'500'000'000},
      {-1.5, -1'500'000'000},
      {3.32, 3'320'000'000},
      {1e30, kMax},
      {-1e30, kMin},
      {1e-10, 0},
      {5e-10, 1},  // 5e-10 as a double lies just above 0.0000000005
      {-5e-10, -1},
      {4.9e-10, 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(NewAmountFromFloat(c.f).Billionths(), c.want) << c.f;
}

TEST(AmountTest, PrintsDecimalText) {
  struct Case {
    int64_t v;
    const char* want;
  };
  // kMin is the delicate case: its magnitude does not fit in int64_t, so printing cannot simply
  // negate the value and add a minus sign.
  const Case cases[] = {
      {0, "0"},
      {1'000'000'000, "1"},
      {120'000'000'000, "120"},
      {12, "0.000000012"},
      {-1, "-0.000000001"},
      {1'500'000'000, "1.5"},
      {kMin, "-9223372036.854775808"},
      {kMax, "9223372036.854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(Amount(c.v).String(), c.want) << c.v;
}

TEST(AmountTest, AddSaturates) {
  EXPECT_EQ(Amount(kMax).Add(Amount(1)).Billionths(), kMax);
  EXPECT_EQ(Amount(kMin).Add(Amount(-1)).Billionths(), kMin);
  EXPECT_EQ(Amount(5).Add(Amount(-7)).Billionths(), -2);
}

TEST(AmountTest, MulRate) {
  EXPECT_EQ(Amount(1'000'000'000).MulRate(0.5).Billionths(), 500'000'000);
  EXPECT_EQ(Amount(1'000'000'000).MulRate(std::nan("")).Billionths(), 0);
  EXPECT_EQ(Amount(1'000'000'000).MulRate(std::numeric_limits<double>::infinity()).Billionths(), 0);
  EXPECT_EQ(Amount(0).MulRate(3).Billionths(), 0);
  EXPECT_EQ(Amount(3).MulRate(0.5).Billionths(), 2);  // 1.5 rounds away from zero
  // Minus 1.5 must become -2; rounding by adding a half and taking the floor would give -1.
  EXPECT_EQ(Amount(-3).MulRate(0.5).Billionths(), -2);
  EXPECT_EQ(Amount(kMax).MulRate(2).Billionths(), kMax);
  // The product is 2 to the power 64, so the sign flips and the result saturates at the opposite
  // end from the operand.
  EXPECT_EQ(Amount(kMin).MulRate(-2).Billionths(), kMax);
  EXPECT_EQ(Amount(kMax).MulRate(-1e300).Billionths(), kMin);
  EXPECT_EQ(Amount(1).MulRate(1e-300).Billionths(), 0);
  EXPECT_EQ(Amount(1'000'000'000).MulRate(0.1).Billionths(), 100'000'000);
}

TEST(CurrencyTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Matching ignores case and outer blanks but keeps inner ones, as "bit coin" shows. "us$" is a
  // known alias, whereas "c$" is neither an alias nor three letters and so is not upper-cased.
  const Case cases[] = {
      {" rmb ", "CNY"}, {"Dollars", "USD"}, {"\u00a5", "CNY"},          {"\uffe5", "CNY"}, {"us$", "USD"},
      {"chf", "CHF"},   {"c$", "c$"},       {"bitcoin", "bitcoin"},     {"", ""},          {"  ", ""},
      {"$", "USD"},     {"\u00a3", "GBP"},  {"\u20ac", "EUR"},          {"yen", "JPY"},    {"sterling", "GBP"},
      {"cnh", "CNY"},   {"euros", "EUR"},   {" bit coin ", "bit coin"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeCurrency(c.in), c.want) << c.in;
}

TEST(CurrencyTest, SymbolAndSameCurrency) {
  EXPECT_EQ(CurrencySymbol(""), "\u00a5");
  EXPECT_EQ(CurrencySymbol("yen"), "\u00a5");
  EXPECT_EQ(CurrencySymbol("usd"), "$");
  EXPECT_EQ(CurrencySymbol("euro"), "\u20ac");
  EXPECT_EQ(CurrencySymbol("pound"), "\u00a3");
  EXPECT_EQ(CurrencySymbol("chf"), "CHF ");
  EXPECT_EQ(CurrencySymbol("bitcoin"), "bitcoin");
  // Unrecognised text keeps its outer blanks here, although NormalizeCurrency would trim them.
  EXPECT_EQ(CurrencySymbol(" c$ "), " c$ ");
  EXPECT_FALSE(SameCurrency("", ""));
  EXPECT_TRUE(SameCurrency("rmb", "CNY"));
  EXPECT_FALSE(SameCurrency("USD", "CNY"));
}

TEST(MoneyTest, ReadersTreatBadTextAsZero) {
  Money bad{"abc", "CNY"};
  EXPECT_EQ(bad.AmountValue().Billionths(), 0);
  EXPECT_TRUE(bad.IsZero());
  EXPECT_EQ(bad.Float64(), 0);
  Money good{"1.25", "usd"};
  EXPECT_FALSE(good.IsZero());
  EXPECT_DOUBLE_EQ(good.Float64(), 1.25);
  EXPECT_EQ(MoneyOf(Amount(1'500'000'000), " rmb "), (Money{"1.5", "CNY"}));
}

TEST(MoneyTest, AddMoney) {
  Result<Money> sum = AddMoney({"1", "CNY"}, {"2", ""});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, (Money{"3", "CNY"}));

  sum = AddMoney({"", ""}, {"1.5", "rmb"});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, (Money{"1.5", "CNY"}));

  sum = AddMoney({"1", "CNY"}, {"1", "USD"});
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().Message(), "billing: cannot add CNY and USD");

  // Without any currency the amounts are dropped: 5 and 7 give "0", not "12".
  sum = AddMoney({"5", ""}, {"7", ""});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, (Money{"0", ""}));

  // The true sum, 18446744072 units, is about twice the range, so it stops at the top end instead
  // of wrapping negative.
  sum = AddMoney({"9223372036", "USD"}, {"9223372036", "usd"});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, (Money{"9223372036.854775807", "USD"}));

  sum = AddMoney({"oops", "USD"}, {"2", "usd"});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, (Money{"2", "USD"}));
}

}  // namespace
}  // namespace tw::billing
