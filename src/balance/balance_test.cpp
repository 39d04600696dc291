/*
 * Checks the display rules on balances built by hand, and the fetch against a scripted local
 * server. Each answer is queued before the fetch that uses it, and the server records the requests
 * in order, so the tests can look at what was really sent. The clients are built with the proxy
 * mode "off".
 */
#include "balance/balance.h"

#include "gtest/gtest.h"
#include "testing/http_server.h"

namespace tw::balance {
namespace {

// Sets available to true, which the comparison with the decoded answer in the Fetch test relies
// on.
Balance Of(std::vector<Info> infos) {
  return Balance{.available = true, .infos = std::move(infos)};
}

TEST(BalanceTest, Display) {
  // USD comes first here, so showing the yuan proves the preference and not just the order.
  Balance two = Of({{"USD", "5.00", "0", "5.00"}, {"CNY", "110.00", "10", "100"}});
  EXPECT_EQ(two.Display(), "\u00a5110.00");
  EXPECT_EQ(two.DisplayForCurrency("USD"), "$5.00");
  EXPECT_EQ(two.DisplayForCurrency("us$"), "$5.00");
  EXPECT_EQ(two.Currencies(), (std::vector<std::string>{"CNY", "USD"}));
  EXPECT_EQ(two.PrimaryCurrency(), "");
  EXPECT_TRUE(two.MultiCurrency());

  // The spaces around the amount are trimmed for display. With no USD entry the yuan is shown
  // instead, and its code in front tells the reader so.
  Balance cny = Of({{"CNY", " 12.50 ", "", ""}});
  EXPECT_EQ(cny.DisplayForCurrency("USD"), "CNY \u00a512.50");
  EXPECT_EQ(cny.DisplayForCurrency("\uffe5"), "\u00a512.50");
  EXPECT_EQ(cny.PrimaryCurrency(), "CNY");
  EXPECT_FALSE(cny.MultiCurrency());

  Balance eur = Of({{"EUR", "3", "", ""}});
  EXPECT_EQ(eur.Display(), "EUR 3");
  // The first "EUR" marks that the wanted currency is missing; the second stands in for a symbol,
  // which EUR does not have here.
  EXPECT_EQ(eur.DisplayForCurrency("USD"), "EUR EUR 3");
  EXPECT_EQ(eur.Currencies(), std::vector<std::string>{"EUR"});
  EXPECT_EQ(eur.PrimaryCurrency(), "");

  // Lower-case codes are recognised, and "rmb" counts as CNY.
  Balance rmb = Of({{"rmb", "1", "", ""}, {"usd", "2", "", ""}});
  EXPECT_EQ(rmb.Display(), "\u00a51");
  EXPECT_EQ(rmb.DisplayForCurrency("USD"), "$2");

  Balance none;
  EXPECT_EQ(none.Display(), "");
  EXPECT_EQ(none.DisplayForCurrency("USD"), "");
  EXPECT_TRUE(none.Currencies().empty());
  EXPECT_FALSE(none.MultiCurrency());
}

TEST(BalanceTest, Fetch) {
  testing::ScriptedServer server;
  // The unknown key "extra" must not make decoding fail.
  server.Enqueue(
      testing::JsonResponse(200, R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00",)"
                                 R"("granted_balance":"10.00","topped_up_balance":"100.00"}],"extra":1})"));
  auto client = netclient::NewHTTPClient({}, {.mode = "off"});
  ASSERT_TRUE(client.ok());
  auto got = FetchWithClient(Background(), &*client, server.url() + "/user/balance", "sk-key");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, Of({{"CNY", "110.00", "10.00", "100.00"}}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/user/balance");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-key");

  // An answer without any known key still gives a balance, with default values. That differs from
  // the blank address below, which gives none.
  server.Enqueue(testing::JsonResponse(200, "{}"));
  auto no_key = FetchWithClient(Background(), &*client, server.url(), "");
  ASSERT_TRUE(no_key.ok());
  EXPECT_FALSE(server.requests().at(1).HasHeader("Authorization"));
  EXPECT_EQ(**no_key, Balance{});

  auto empty = FetchWithClient(Background(), &*client, "   ", "k");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  // The count stays at 2, so the blank address sent no request.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(BalanceTest, Failures) {
  testing::ScriptedServer server;
  auto client = netclient::NewHTTPClient({}, {.mode = "off"});
  ASSERT_TRUE(client.ok());
  // Each text in want is only a prefix, as the decoder's cause follows "balance: decode: ". The
  // 70000-letter currency is valid JSON as sent, but reading stops at 65536 bytes, so the closing
  // quote and brackets are lost. The status 401 case shows that the body is trimmed.
  struct Case {
    testing::ScriptedResponse response;
    std::string want;
  } cases[] = {
      {testing::JsonResponse(401, " invalid key \n"), "balance: status 401: invalid key"},
      {testing::JsonResponse(500, "upstream said api_key=sk-abcdefghijklmnopqrstuvwx"),
       "balance: status 500: upstream said api_key=****"},
      {testing::JsonResponse(200, "not json"), "balance: decode: "},
      {testing::JsonResponse(200, R"({"is_available":"yes"})"), "balance: decode: "},
      {testing::JsonResponse(200, R"({"balance_infos":[{"currency":")" + std::string(70000, 'x') + "\"}]}"),
       "balance: decode: "},
  };
  for (auto& c : cases) {
    server.Enqueue(c.response);
    auto got = FetchWithClient(Background(), &*client, server.url(), "k");
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // Nothing is expected to listen on port 1. The message comes from the client, so only the
  // failure is checked.
  auto refused = FetchWithClient(Background(), &*client, "http://127.0.0.1:1/", "k");
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace tw::balance
