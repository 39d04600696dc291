/*
 * Sums usage over a range of days, from the catalog's rollups when a published catalog is ready
 * for those days, otherwise from the day records. Writer::Query makes that choice; both routes
 * fill one dayAcc per day, turn it into a DailyTokens and end in finish, which ranks models and
 * providers and sets their percentages. Days without usage are listed too. QueryTeam reads the day
 * records directly and groups them by agent, group, seat, model and usage source.
 */
#include "stats/query.h"

#include <algorithm>

#include "billing/aggregate.h"
#include "stats/manager.h"
#include "stats/writer.h"
#include "usagecatalog/catalog.h"

namespace tw::stats {

TW_JSON_DEFINE(DailyTokens);
TW_JSON_DEFINE(ModelUsage);
TW_JSON_DEFINE(ProviderUsage);
TW_JSON_DEFINE(RangeStats);
TW_JSON_DEFINE(TeamUsage);

namespace {

// An empty filter and "all" let every source through; other text must match exactly, including
// case.
bool passes(std::string_view filter, std::string_view source) {
  return filter.empty() || filter == "all" || filter == source;
}

std::string modelName(const std::string& m) {
  return m.empty() ? std::string("(unknown)") : m;
}

// What one day adds up to while a range is summed.
struct dayAcc {
  std::map<std::string, int64_t> by_model;
  std::map<std::string, int64_t> by_provider;
  int64_t requests = 0, turns = 0, cache_hit = 0, cache_miss = 0;
  // Set by tokens or requests; a day that has only turns stays inactive.
  bool active = false;
};

RangeStats emptyRange(const Time& from, const Time& to) {
  RangeStats s;
  s.From = from.Date().String();
  s.To = to.Date().String();
  return s;
}

// Moves both maps out of acc, so Total has to be summed first and the caller must not read them
// afterwards.
DailyTokens dailyOf(const std::string& day, dayAcc& acc) {
  DailyTokens d;
  d.Day = day;
  for (const auto& [m, t] : acc.by_model) d.Total += t;
  d.ByModel = std::move(acc.by_model);
  d.ByProvider = std::move(acc.by_provider);
  d.Requests = acc.requests;
  d.Turns = acc.turns;
  d.CacheHit = acc.cache_hit;
  d.CacheMiss = acc.cache_miss;
  return d;
}

// Needs the final s.Tokens, as each percentage is a share of it: 300 of 400 tokens give 75. The
// lists come back largest first, so their front is the top entry. With no tokens the division is
// skipped.
void finish(RangeStats& s, int64_t active_days, const std::map<std::string, int64_t>& models,
            const std::map<std::string, int64_t>& providers) {
  s.ActiveDays = active_days;
  s.Models = modelsSorted(models);
  s.Providers = providersSorted(providers);
  if (!s.Models.empty()) s.TopModel = s.Models.front().Model;
  if (!s.Providers.empty()) s.TopProvider = s.Providers.front().Provider;
  if (s.Tokens > 0) {
    const double total = static_cast<double>(s.Tokens);
    for (ModelUsage& m : s.Models) m.Percent = static_cast<double>(m.Tokens) / total * 100;
    for (ProviderUsage& p : s.Providers) p.Percent = static_cast<double>(p.Tokens) / total * 100;
  }
}

}  // namespace

Result<RangeStats> queryJSONL(const Writer& w, std::string_view source, const Time& from, const Time& to) {
  RangeStats s = emptyRange(from, to);
  if (w.dir.empty()) return s;
  const std::vector<std::string> days = daysInRange(from, to);
  TW_ASSIGN_OR_RETURN(auto by_day, readDailyRange(w.dir, days));
  std::map<std::string, int64_t> models, providers;
  int64_t active = 0;
  for (const std::string& day : days) {
    dayAcc acc;
    if (auto it = by_day.find(day); it != by_day.end()) {
      for (const record& r : it->second) {
        if (!passes(source, r.source)) continue;
        // A turn record adds to the turn count alone: its token and request fields are ignored and
        // it does not make the day active.
        if (r.turn) {
          ++acc.turns;
          continue;
        }
        s.Tokens += r.total;
        s.CacheHit += r.cache_hit;
        s.CacheMiss += r.cache_miss;
        acc.cache_hit += r.cache_hit;
        acc.cache_miss += r.cache_miss;
        if (r.requests > 0) {
          s.Requests += r.requests;
          acc.requests += r.requests;
        }
        // Records without tokens, such as those that count only requests, create no model or
        // provider entry.
        if (r.total > 0) {
          const std::string m = modelName(r.model);
          models[m] += r.total;
          providers[providerOf(m)] += r.total;
          acc.by_model[m] += r.total;
        }
        if (r.total > 0 || r.requests > 0) acc.active = true;
      }
    }
    // Derived from the day's finished model totals, so the provider split adds up to the same sum
    // as the model split.
    for (const auto& [m, t] : acc.by_model) acc.by_provider[providerOf(m)] += t;
    s.Turns += acc.turns;
    if (acc.active) ++active;
    s.Daily.push_back(dailyOf(day, acc));
  }
  finish(s, active, models, providers);
  return s;
}

namespace {

// Applies no source filter, because Writer::Query has already passed the source to the catalog's
// query.
RangeStats rangeStatsFromRollups(const std::vector<usagecatalog::Rollup>& rollups, const Time& from, const Time& to) {
  RangeStats s = emptyRange(from, to);
  // Points into rollups instead of copying, which holds because the vector stays unchanged during
  // the call.
  std::map<std::string, std::vector<const usagecatalog::Rollup*>> by_day;
  for (const usagecatalog::Rollup& r : rollups) by_day[r.Day].push_back(&r);
  std::map<std::string, int64_t> models, providers;
  int64_t active = 0;
  for (const std::string& day : daysInRange(from, to)) {
    dayAcc acc;
    if (auto it = by_day.find(day); it != by_day.end()) {
      for (const usagecatalog::Rollup* r : it->second) {
        s.Tokens += r->Total;
        s.Requests += r->Requests;
        s.Turns += r->Turns;
        s.CacheHit += r->CacheHit;
        s.CacheMiss += r->CacheMiss;
        acc.requests += r->Requests;
        acc.turns += r->Turns;
        acc.cache_hit += r->CacheHit;
        acc.cache_miss += r->CacheMiss;
        if (r->Total > 0) {
          const std::string m = modelName(r->ModelRef);
          // A rollup's own provider wins; it is worked out from the model only when empty. That is
          // why the day's providers are summed here and not from by_model as in queryJSONL.
          const std::string p = r->Provider.empty() ? providerOf(m) : r->Provider;
          models[m] += r->Total;
          providers[p] += r->Total;
          acc.by_model[m] += r->Total;
          acc.by_provider[p] += r->Total;
        }
        if (r->Total > 0 || r->Requests > 0) acc.active = true;
      }
    }
    if (acc.active) ++active;
    s.Daily.push_back(dailyOf(day, acc));
  }
  finish(s, active, models, providers);
  return s;
}

template <class T>
void sortByTokens(std::vector<T>& v, std::string T::* name) {
  std::sort(v.begin(), v.end(), [name](const T& a, const T& b) {
    // Equal token counts fall back to the name, which keeps the order stable between runs: b 50, a
    // 50 and c 70 come out as c, a, b.
    if (a.Tokens != b.Tokens) return a.Tokens > b.Tokens;
    return a.*name < b.*name;
  });
}

}  // namespace

std::vector<ModelUsage> modelsSorted(const std::map<std::string, int64_t>& tokens) {
  std::vector<ModelUsage> out;
  out.reserve(tokens.size());
  for (const auto& [m, t] : tokens) out.push_back(ModelUsage{m, providerOf(m), t, 0});
  sortByTokens(out, &ModelUsage::Model);
  return out;
}

std::vector<ProviderUsage> providersSorted(const std::map<std::string, int64_t>& tokens) {
  std::vector<ProviderUsage> out;
  out.reserve(tokens.size());
  for (const auto& [p, t] : tokens) out.push_back(ProviderUsage{p, t, 0});
  sortByTokens(out, &ProviderUsage::Provider);
  return out;
}

Result<RangeStats> Writer::Query(std::string_view source, const Time& from, const Time& to) const {
  // A writer without a manager uses one already registered for its directory, but a query never
  // creates or starts one.
  std::shared_ptr<usageManager> m = manager ? manager : existingUsageManager(dir);
  if (std::shared_ptr<usagecatalog::Catalog> cat = m ? m->catalog() : nullptr) {
    if (cat->Ready(Background(), dir, daysInRange(from, to))) {
      Result<std::vector<usagecatalog::Rollup>> rows =
          cat->Query(Background(), from.Date().String(), to.Date().String(), source);
      if (rows.ok()) return rangeStatsFromRollups(*rows, from, to);
    }
    // Reached when the catalog is not ready for these days or its query failed. The caller sees no
    // error from that: a reconcile is requested for later and this answer comes from the day
    // records.
    cat->RequestReconcileDir(dir);
    cat->NoteFallback();
  }
  return queryJSONL(*this, source, from, to);
}

Result<std::vector<TeamUsage>> Writer::QueryTeam(std::string_view source, const Time& from, const Time& to) const {
  std::vector<TeamUsage> out;
  if (dir.empty()) return out;
  TW_ASSIGN_OR_RETURN(auto by_day, readDailyRange(dir, daysInRange(from, to)));
  struct row {
    TeamUsage usage;
    std::vector<billing::CostQuote> quotes;
  };
  std::map<std::string, row> rows;  // by the key's parts joined with zero bytes
  for (const auto& [day, recs] : by_day) {
    for (const record& r : recs) {
      // Turn records carry no usage to attribute here, so they create no row.
      if (r.turn || !passes(source, r.source)) continue;
      std::string key = r.agent_id;
      for (const std::string* part : {&r.group_id, &r.seat_id, &r.model, &r.usage_source}) {
        // The separator keeps neighbouring parts apart: agent "ab" with group "c" and agent "a"
        // with group "bc" would otherwise share the key "abc".
        key.push_back('\0');
        key += *part;
      }
      // created is true for the first record of a key, which alone fills in the identity fields;
      // later ones only add to the sums.
      auto [it, created] = rows.try_emplace(std::move(key));
      TeamUsage& u = it->second.usage;
      if (created) {
        u.AgentID = r.agent_id;
        u.GroupID = r.group_id;
        u.SeatID = r.seat_id;
        u.Model = r.model;
        u.UsageSource = r.usage_source;
      }
      u.Tokens += r.total;
      u.Requests += r.requests;
      u.CacheHit += r.cache_hit;
      u.CacheMiss += r.cache_miss;
      // Kept one per record and aggregated once below, when the records of all days are in.
      it->second.quotes.push_back(r.quote());
    }
  }
  out.reserve(rows.size());
  // The map's order makes the result sorted by key, agent first, not by tokens.
  for (auto& [key, rw] : rows) {
    rw.usage.Cost = billing::AggregateQuotes(rw.quotes, "");
    out.push_back(std::move(rw.usage));
  }
  return out;
}

}  // namespace tw::stats
