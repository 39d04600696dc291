/*
 * Fetches a provider's balance with a single GET, decodes the JSON and turns the amounts into
 * short texts. Currencies are compared through normalizeCurrency, so different spellings of the
 * yuan or the dollar count as one, while the amounts stay text and are never parsed as numbers.
 * The Balance methods keep no state of their own and work from infos on each call.
 */
#include "balance/balance.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "secrets/mask.h"
#include "secrets/redact.h"

namespace tw::balance {

namespace {

// A longer body is cut at this size rather than refused, so a JSON text cut midway then fails as a
// decode error.
constexpr size_t kMaxBody = 65536;

// The balance's own currency recognition: only the yuan and the dollar.
std::string normalizeCurrency(std::string_view c) {
  // Only ASCII letters change case, so the yuan signs pass through untouched: " us$ " becomes
  // "US$" and then "USD".
  std::string u = ToUpperASCII(TrimSpace(c));
  if (u == "\u00a5" || u == "\uffe5" || u == "RMB" || u == "CNH" || u == "CNY") return "CNY";
  if (u == "$" || u == "US$" || u == "USD") return "USD";
  return "";
}

std::string symbol(std::string_view currency) {
  std::string u = ToUpperASCII(currency);
  if (u == "CNY" || u == "RMB") return "\u00a5";
  if (u == "USD") return "$";
  if (currency.empty()) return "";
  // Other text is kept as sent with a space after it, so "EUR" and "3" give "EUR 3".
  return std::string(currency) + " ";
}

// The recognised code, or the trimmed upper-cased text.
std::string Code(const Info& info) {
  std::string code = normalizeCurrency(info.currency);
  return code.empty() ? ToUpperASCII(TrimSpace(info.currency)) : code;
}

std::string Text(const Info& info) {
  return symbol(info.currency) + std::string(TrimSpace(info.total_balance));
}

}  // namespace

std::vector<std::string> Balance::Currencies() const {
  // The set both sorts and removes duplicates: "rmb" and "CNY" give one code. Entries with a blank
  // currency are left out, so they cannot make a balance look multi-currency.
  std::set<std::string> codes;
  for (const auto& info : infos) {
    std::string code = Code(info);
    if (!code.empty()) codes.insert(code);
  }
  return {codes.begin(), codes.end()};
}

std::string Balance::PrimaryCurrency() const {
  std::vector<std::string> codes = Currencies();
  if (codes.size() == 1 && (codes[0] == "CNY" || codes[0] == "USD")) return codes[0];
  return "";
}

bool Balance::MultiCurrency() const {
  return Currencies().size() > 1;
}

std::string Balance::Display() const {
  return DisplayForCurrency("");
}

// Tries the first entry in the wanted currency, then the first CNY entry, then the first entry of
// all. A currency that normalizeCurrency does not know counts as no wish, so no code is put in
// front of the text.
std::string Balance::DisplayForCurrency(std::string_view currency) const {
  if (infos.empty()) return "";
  std::string wanted = normalizeCurrency(currency);
  if (!wanted.empty()) {
    for (const auto& info : infos) {
      if (normalizeCurrency(info.currency) == wanted) return Text(info);
    }
  }
  const Info* shown = &infos.front();
  for (const auto& info : infos) {
    if (normalizeCurrency(info.currency) == "CNY") {
      shown = &info;
      break;
    }
  }
  std::string text = Text(*shown);
  if (wanted.empty()) return text;
  std::string code = Code(*shown);
  if (!code.empty() && code != wanted) return code + " " + text;
  return text;
}

Result<std::optional<Balance>> FetchWithClient(const Context& ctx, const netclient::Client* client,
                                               std::string_view address, std::string_view api_key) {
  if (TrimSpace(address).empty()) return std::optional<Balance>();
  netclient::Request req{.method = "GET", .url = std::string(address)};
  req.header.Set("Accept", "application/json");
  if (!api_key.empty()) req.header.Set("Authorization", "Bearer " + std::string(api_key));
  // Never a bare transport: the runtime's client follows the proxy setting.
  netclient::Client c = client ? *client : netclient::DefaultClient();
  TW_ASSIGN_OR_RETURN(netclient::Response resp, c.Do(ctx, std::move(req)));

  // A read error is not reported: what was read is used.
  std::string body;
  char buf[16384];
  while (body.size() < kMaxBody) {
    // The smaller bound keeps the body from passing kMaxBody, whatever sizes the earlier reads
    // returned.
    auto n = resp.Read(buf, std::min(sizeof buf, kMaxBody - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  // Closed before the status and the JSON are looked at, so the error returns below need no close
  // of their own.
  resp.Close();

  if (resp.status != 200) {
    // A server may echo the key in its error text, so the body is redacted and masked before it
    // becomes part of the message.
    std::string shown = secrets::Masker().String(secrets::RedactCredentials(TrimSpace(body)));
    return Errorf("balance: status %d: %s", resp.status, shown);
  }
  auto decoded = json::Unmarshal<Balance>(body);
  if (!decoded.ok()) return Errorf("balance: decode: %w", decoded.error());
  return std::optional<Balance>(std::move(*decoded));
}

TW_JSON_DEFINE(Info);
TW_JSON_DEFINE(Balance);

}  // namespace tw::balance
