#pragma once

// Web searches that a provider runs itself (the ServerSearchCall record is in
// message.h): decoding hits and queries from provider payloads, a record from
// a responses output item, merging streamed updates, judging whether usable
// sources came back, and the exact texts shown as the search's arguments and
// output. Also the gate of native tool search and the first-party host tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "provider/provider.h"

namespace tw::provider {

inline constexpr std::string_view kSourcesAvailable = "available";
inline constexpr std::string_view kSourcesNotProvided = "not_provided";

// Whether one hit has an http or https URL (any case) with a host and no
// user information.
bool HasUsableSearchSources(const std::vector<ServerSearchHit>& hits);
// "available" when a hit is usable; "not_provided" when the raw payload is a
// completed responses "web_search_call" item or a JSON array; "" otherwise.
// The record's own sources_status is not consulted.
std::string ServerSearchSourcesStatus(const ServerSearchCall& call);
// The output shown for a search: {"sources":[],"sources_status":"not_provided"}
// when its status is exactly "not_provided", else FormatServerSearchOutput.
std::string ServerSearchDisplayOutput(const ServerSearchCall& call);
// The hits of a JSON array of {"title","url"} objects, in order, keeping
// entries with a title or a URL; empty for empty or undecodable input.
std::vector<ServerSearchHit> ParseServerSearchHits(std::string_view raw);
// The trimmed "query" of the argument text; "" when absent or undecodable.
std::string ParseServerSearchQuery(std::string_view arguments);
// {"query":"<trimmed query>"} (compact, HTML-safe escaping); "" for a blank query.
std::string FormatServerSearchArgs(std::string_view query);
// Each hit as its title and/or URL, one per line, hits one after another.
std::string FormatServerSearchOutput(const std::vector<ServerSearchHit>& hits);
// A new record from a responses "web_search_call" output item; nothing for
// another type, an undecodable item or a blank id.
std::optional<ServerSearchCall> ServerSearchFromResponsesItem(std::string_view item);
// Feeds the record's id, query and each hit's title and URL to fn, in order.
void WalkServerSearchEstimate(const std::function<void(std::string_view)>& fn, const ServerSearchCall& call);
// Merges a streamed update into a message's records: the record with the
// update's id takes the update's non-empty parts (and its computed status);
// an unknown id is appended. A blank id changes nothing. The caller owns the
// list.
void MergeServerSearch(std::vector<ServerSearchCall>& list, const ServerSearchCall& update);

// Native tool search: the process-wide switch (off; nothing in the system
// turns it on) and the provider's own answer.
bool NativeToolSearchSupported(const Provider* p);
bool NativeToolSearchEnabled(const Provider* p);
// The schemas to send: without native tool search, or without deferred
// schemas, the schemas as given; else a copy followed by every deferred
// schema whose name is new, marked deferred.
std::vector<ToolSchema> ApplyNativeToolSearch(const std::vector<ToolSchema>& schemas,
                                              const std::vector<ToolSchema>& deferred, const Provider* p);
// For tests: sets the switch and returns the previous value.
bool SetNativeToolSearchSwitchForTesting(bool on);

// Whether the URL (parsed as given) has the OpenAI (Anthropic) API host, or
// a host under the vendor's domain.
bool IsFirstPartyOpenAI(std::string_view raw_url);
bool IsFirstPartyAnthropic(std::string_view raw_url);

}  // namespace tw::provider
