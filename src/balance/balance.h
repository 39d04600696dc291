#pragma once

// Provider balance queries: the remaining credit of an account, read from
// the balance address that a provider entry of the configuration names, and
// formatted for the status line (preferring the Chinese yuan).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "netclient/http.h"

namespace tw::balance {

// One currency of a balance; texts exactly as the provider sent them.
struct Info {
  std::string currency;
  std::string total_balance;
  std::string granted_balance;
  std::string topped_up_balance;

  bool operator==(const Info&) const = default;
};
TW_JSON_RECORD(Info, TW_JSON_FIELD(currency, "currency"), TW_JSON_FIELD(total_balance, "total_balance"),
               TW_JSON_FIELD(granted_balance, "granted_balance"),
               TW_JSON_FIELD(topped_up_balance, "topped_up_balance"));

// A provider's answer. An empty Balance behaves as no balance at all: no
// currencies, empty texts, not multi-currency.
struct Balance {
  bool available = false;   // the provider says the account can be used
  std::vector<Info> infos;  // one per currency, in the provider's order

  // The distinct currency codes, sorted (recognised ones normalised to
  // "CNY" / "USD", others upper-cased).
  std::vector<std::string> Currencies() const;
  // The only currency when it is "CNY" or "USD"; else empty.
  std::string PrimaryCurrency() const;
  // More than one currency.
  bool MultiCurrency() const;
  // The balance text: the CNY one when there is one, else the first ("¥110.00").
  std::string Display() const;
  // The balance text in `currency`; when the balance has none in it, the one
  // Display would show, with its code in front ("CNY ¥12.50").
  std::string DisplayForCurrency(std::string_view currency) const;

  bool operator==(const Balance&) const = default;
};
TW_JSON_RECORD(Balance, TW_JSON_FIELD(available, "is_available"), TW_JSON_FIELD(infos, "balance_infos"));

// Fetches the balance at `address` with `api_key` (sent as a bearer token
// when not empty). No request and no balance when the trimmed address is
// empty. `client` may be null: the runtime's configured client is used then.
// Fails with the client's error, "balance: status <code>: <body>" (the body
// credential-redacted) or "balance: decode: <cause>".
Result<std::optional<Balance>> FetchWithClient(const Context& ctx, const netclient::Client* client,
                                               std::string_view address, std::string_view api_key);

}  // namespace tw::balance
