/*
 * Holds query answers as plain structs, each followed by the table that maps its members to JSON
 * keys. A range query answers with one RangeStats, which nests the day, model and provider
 * structs; a team query answers with a list of TeamUsage rows. The two sorting functions turn maps
 * of token counts into ranked lists.
 */
#pragma once

// What the usage queries of Writer (stats/writer.h) answer, with the JSON
// keys callers encode them with. Lists are written as [] and maps as {}
// when empty, never as null.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "billing/quote.h"

namespace tw::stats {

struct DailyTokens {
  std::string Day;
  int64_t Total = 0;
  std::map<std::string, int64_t> ByModel;
  std::map<std::string, int64_t> ByProvider;
  int64_t Requests = 0;
  int64_t Turns = 0;
  int64_t CacheHit = 0;
  int64_t CacheMiss = 0;
};
// These keys are in camel case while those of RangeStats, which contains this object, use
// underscores ("cacheHit" here, "cache_hit" there). Readers of the JSON depend on both spellings,
// so changing one to match the other breaks them.
TW_JSON_RECORD(DailyTokens, TW_JSON_FIELD(Day, "day"), TW_JSON_FIELD(Total, "total"),
               TW_JSON_FIELD(ByModel, "byModel", json::AlwaysList),
               TW_JSON_FIELD(ByProvider, "byProvider", json::AlwaysList), TW_JSON_FIELD(Requests, "requests"),
               TW_JSON_FIELD(Turns, "turns"), TW_JSON_FIELD(CacheHit, "cacheHit"),
               TW_JSON_FIELD(CacheMiss, "cacheMiss"));

struct ModelUsage {
  std::string Model;
  std::string Provider;
  int64_t Tokens = 0;
  double Percent = 0;
};
TW_JSON_RECORD(ModelUsage, TW_JSON_FIELD(Model, "model"), TW_JSON_FIELD(Provider, "provider"),
               TW_JSON_FIELD(Tokens, "tokens"), TW_JSON_FIELD(Percent, "percent"));

struct ProviderUsage {
  std::string Provider;
  int64_t Tokens = 0;
  double Percent = 0;
};
TW_JSON_RECORD(ProviderUsage, TW_JSON_FIELD(Provider, "provider"), TW_JSON_FIELD(Tokens, "tokens"),
               TW_JSON_FIELD(Percent, "percent"));

// When From is later than To, both are still given back as asked, with zero counts and empty
// lists.
struct RangeStats {
  std::string From;
  std::string To;
  int64_t Tokens = 0;
  int64_t Requests = 0;
  int64_t Turns = 0;
  int64_t CacheHit = 0;
  int64_t CacheMiss = 0;
  // A day that holds nothing but turn records adds to Turns and is not counted here.
  int64_t ActiveDays = 0;
  std::string TopModel;
  std::string TopProvider;
  std::vector<DailyTokens> Daily;
  std::vector<ModelUsage> Models;
  std::vector<ProviderUsage> Providers;
};
TW_JSON_RECORD(RangeStats, TW_JSON_FIELD(From, "from"), TW_JSON_FIELD(To, "to"), TW_JSON_FIELD(Tokens, "tokens"),
               TW_JSON_FIELD(Requests, "requests"), TW_JSON_FIELD(Turns, "turns"), TW_JSON_FIELD(CacheHit, "cache_hit"),
               TW_JSON_FIELD(CacheMiss, "cache_miss"), TW_JSON_FIELD(ActiveDays, "active_days"),
               TW_JSON_FIELD(TopModel, "top_model"), TW_JSON_FIELD(TopProvider, "top_provider"),
               TW_JSON_FIELD(Daily, "daily", json::AlwaysList), TW_JSON_FIELD(Models, "models", json::AlwaysList),
               TW_JSON_FIELD(Providers, "providers", json::AlwaysList));

// Records of the same member and model are summed into one row: 10 and 5 tokens of one agent on
// one model give a single row of 15.
struct TeamUsage {
  std::string AgentID;
  std::string GroupID;
  std::string SeatID;
  std::string Model;
  std::string UsageSource;
  int64_t Tokens = 0;
  int64_t Requests = 0;
  int64_t CacheHit = 0;
  int64_t CacheMiss = 0;
  billing::CostQuote Cost;
};
TW_JSON_RECORD(TeamUsage, TW_JSON_FIELD(AgentID, "agentId"), TW_JSON_FIELD(GroupID, "groupId", json::OmitEmpty),
               TW_JSON_FIELD(SeatID, "seatId", json::OmitEmpty), TW_JSON_FIELD(Model, "model"),
               TW_JSON_FIELD(UsageSource, "usageSource", json::OmitEmpty), TW_JSON_FIELD(Tokens, "tokens"),
               TW_JSON_FIELD(Requests, "requests"), TW_JSON_FIELD(CacheHit, "cacheHit"),
               TW_JSON_FIELD(CacheMiss, "cacheMiss"), TW_JSON_FIELD(Cost, "cost"));

// Sorted by tokens, most first; equal tokens by name in byte order.
std::vector<ModelUsage> modelsSorted(const std::map<std::string, int64_t>& tokens);
// Map keys are unique, so the tie-break by name leaves no two entries equal and the order is the
// same on each run.
std::vector<ProviderUsage> providersSorted(const std::map<std::string, int64_t>& tokens);

}  // namespace tw::stats
