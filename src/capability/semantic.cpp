/*
 * Asks a model for extra route candidates when word matching found nothing strong. RouteSemantic
 * drives the steps: normalise the message, gather a pool of plausible entries, try the cache, call
 * the model, and merge the picked ids into the decision. The model's answer is treated as loose
 * text: parseSemanticIDs extracts a short list of ids and mergeSemanticIDs looks each one up in
 * the catalog. Any failure on the way hands back the decision as it came in.
 */
#include "capability/semantic.h"

#include <chrono>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/provider.h"
#include "provider/request_context.h"
#include "provider/request_gate.h"

namespace tw::capability {

namespace {

// Bounds the prompt; entries are taken in catalog order, so later matches are left out once twelve
// are found.
constexpr size_t kPoolLimit = 12;
// The prompt also says "up to 3", so the two must change together.
constexpr size_t kMaxPicks = 3;
constexpr size_t kDescriptionLimit = 120;
constexpr auto kCacheTTL = std::chrono::minutes(5);
// Covers opening the stream and reading it to the end, as both use the context derived from this
// limit.
constexpr auto kCallTimeout = std::chrono::seconds(3);

std::string joinWords(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Looks for a rune from U+3400 to U+9FFF. Kana and Hangul lie outside that range, so text written
// purely in them does not count.
bool containsHan(std::string_view message) {
  while (!message.empty()) {
    DecodedRune r = DecodeRune(message);
    if (r.rune >= 0x3400 && r.rune <= 0x9FFF) return true;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of zero.
    message.remove_prefix(r.size > 0 ? r.size : 1);
  }
  return false;
}

// Expects a normalised message, since its words are compared with normalised entry text. The
// result points into entries, which must stay alive and unchanged while the pool is in use.
std::vector<const Entry*> semanticPool(std::string_view msg, const std::vector<Entry>& entries) {
  std::vector<const Entry*> pool;
  std::vector<std::string> words = Fields(msg);
  bool han = containsHan(msg);
  for (const Entry& e : entries) {
    if (pool.size() >= kPoolLimit) break;
    if (e.status == kStatusDisabled || e.status == kStatusFailed) continue;
    if (e.kind != kKindSkill && e.kind != kKindMCPTool && e.kind != kKindMCPServer) continue;
    if (e.auto_use == kAutoUseOff || negativeMatch(msg, e)) continue;
    std::string text = normalize(e.name + " " + e.description + " " + joinWords(e.triggers, " "));
    if (text.empty()) continue;
    bool match = false;
    for (const std::string& w : words) {
      // The length is in bytes, so "to" is skipped while a single Han character, three bytes in
      // UTF-8, passes. The word has to occur inside the entry's text: "deploy" finds "redeploy",
      // but "deployment" does not find "deploy".
      if (w.size() >= 3 && Contains(text, w)) {
        match = true;
        break;
      }
    }
    // Han text is usually written without spaces, so its words rarely match a description.
    // Built-in skills and those marked prefer or require are let in without a match, leaving the
    // choice to the model.
    if (!match && han && e.kind == kKindSkill &&
        (e.source == "builtin" || e.auto_use == kAutoUsePrefer || e.auto_use == kAutoUseRequire)) {
      match = true;
    }
    if (match) pool.push_back(&e);
  }
  return pool;
}

// Accepts an array wrapped in prose by cutting from the first '[' to the last ']'. An answer
// without brackets goes to the JSON parser whole and normally fails there, while "[]" succeeds
// with no picks.
Result<std::vector<std::string>> parseSemanticIDs(std::string_view answer) {
  std::string_view a = TrimSpace(answer);
  if (a.empty()) return Error::New("empty semantic response");
  size_t open = a.find('[');
  size_t close = a.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    a = a.substr(open, close - open + 1);
  }
  std::vector<std::string> raw;
  if (Error err = json::UnmarshalInto(a, raw)) return Errorf("invalid semantic JSON: %w", err);
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string id(TrimSpace(r));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
    // Counts distinct, non-empty ids, so blanks and repeats do not use up a pick.
    if (out.size() >= kMaxPicks) break;
  }
  return out;
}

// Appends picks in the model's order behind the existing candidates. An id the catalog does not
// know is dropped, so an invented one cannot become a candidate.
RouteDecision mergeSemanticIDs(RouteDecision decision, const std::vector<std::string>& ids, const Catalog& catalog,
                               std::string_view reason) {
  std::set<std::string, std::less<>> noted;
  for (const RouteCandidate& c : decision.candidates) noted.insert(c.capability_id);
  for (const std::string& id : ids) {
    if (noted.count(id)) continue;
    const Entry* e = catalog.Lookup(id);
    if (!e || e->status == kStatusFailed || e->status == kStatusDisabled) continue;
    decision.candidates.push_back(RouteCandidate{e->id, std::string(kAutoUseSuggest), std::string(reason), *e});
    noted.insert(id);
  }
  // Cuts from the end, so earlier candidates win: four existing ones plus three picks leave room
  // for the first pick alone.
  if (decision.candidates.size() > 5) decision.candidates.resize(5);
  return decision;
}

// Fills ids on a hit and leaves it untouched on a miss. An entry still counts at the exact moment
// it expires.
bool SemanticRouter::cacheGet(const std::string& key, std::vector<std::string>& ids) {
  WallTime now = clock->Now();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || now > it->second.expires_at) return false;
  ids = it->second.ids;
  return true;
}

// Ignores an empty list, so a cache hit always carries at least one id. Storing under an existing
// key also renews its expiry.
void SemanticRouter::cachePut(const std::string& key, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  WallTime expires = clock->Now() + kCacheTTL;
  std::lock_guard lock(mu_);
  cache_[key] = cacheEntry{ids, expires};
}

Result<std::vector<std::string>> SemanticRouter::callModel(const Context& ctx, std::string_view message,
                                                           const std::vector<const Entry*>& pool) {
  auto [timed, cancel] = WithTimeout(ctx, kCallTimeout);
  // Cancels the timeout context on every return path, including the early ones inside macros.
  struct releaseOnReturn {
    std::function<void()> fn;
    ~releaseOnReturn() { fn(); }
  } release{cancel};
  const Context cctx = provider::WithRequestAttemptCounter(timed);

  std::string prompt =
      "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array of strings, e.g. "
      "[\"skill:review\"]. If none fit, reply [].\n\nTask:\n";
  prompt += message;
  prompt += "\n\nCandidates:\n";
  for (const Entry* e : pool) {
    std::string desc(TrimSpace(e->description));
    if (desc.size() > kDescriptionLimit) desc = desc.substr(0, kDescriptionLimit) + "\u2026";
    prompt += "- " + e->id + " (" + e->kind + "): " + desc + "\n";
  }

  provider::Request req;
  {
    std::vector<provider::Message> messages(1);
    messages[0].role = std::string(provider::kRoleUser);
    messages[0].content = std::move(prompt);
    req.messages = provider::MessageList(std::move(messages));
  }
  req.temperature = 0.0;
  req.max_tokens = 256;

  // Elapsed time comes from the real clock, not the replaceable one that governs the cache.
  MonoTime start = RealClock().Monotonic();
  std::optional<provider::Usage> usage;
  // Every way out once the request was attempted reports what it spent.
  struct reportOnReturn {
    // Holds references to locals, so the object must be declared after them. Destructors run in
    // reverse order, which puts this report before the timeout context is cancelled.
    SemanticRouter& r;
    const Context& ctx;
    std::optional<provider::Usage>& usage;
    MonoTime start;
    ~reportOnReturn() {
      std::optional<provider::Usage> u = provider::UsageWithRequestAttemptCount(ctx, usage ? &*usage : nullptr);
      if (!u) return;
      event::Event e;
      e.kind = event::Kind::kUsage;
      e.model_ref = std::string(TrimSpace(r.model));
      e.usage = std::make_shared<const provider::Usage>(*u);
      e.pricing = r.pricing;
      e.source = "capability-router";
      e.usage_source = "capability-router";
      // Comes after usage and pricing are set, because the quote is worked out from the event
      // itself.
      e.cost_quote = event::EnsureCostQuote(r.quote_context.get(), e);
      // With zero tokens the audit entry is skipped, but the event below still goes out. An
      // incomplete quote is recorded as cost 0.
      if ((u->prompt_tokens > 0 || u->completion_tokens > 0) && r.audit) {
        double cost = e.cost_quote && e.cost_quote->cost_complete ? e.cost_quote->original.Float64() : 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(RealClock().Monotonic() - start).count();
        r.audit->RecordRouterUsage(u->prompt_tokens, u->completion_tokens, ms, cost);
      }
      if (r.sink && !r.sink->IsNil()) r.sink->Emit(std::move(e));
    }
  } report{*this, cctx, usage, start};

  // Before "::" the name provider means the namespace; in *provider it is the member. A failure to
  // open the stream returns here and is still reported.
  TW_ASSIGN_OR_RETURN(provider::ChunkStream stream, provider::StreamForModel(cctx, *provider, "", req));
  std::string answer;
  for (;;) {
    Result<provider::Chunk> next = stream.Receive(cctx);
    // A failed receive ends the reading, not the call: the text gathered so far is still parsed.
    if (!next.ok()) break;
    provider::Chunk& c = *next;
    if (c.type == provider::ChunkText) {
      answer += c.text;
    } else if (c.type == provider::ChunkUsage && c.usage) {
      usage = *c.usage;
    } else if (c.type == provider::ChunkError) {
      // An error chunk discards any text already received.
      return c.err;
    } else if (c.type == provider::ChunkDone) {
      break;
    }
  }
  return parseSemanticIDs(answer);
}

// The cheap checks come first, so the model is reached only with a provider, no strong candidate,
// a non-empty message, a non-empty pool and a cache miss.
RouteDecision SemanticRouter::RouteSemantic(const Context& ctx, std::string_view message, const Catalog& catalog,
                                            RouteDecision decision) {
  if (!provider) return decision;
  for (const RouteCandidate& c : decision.candidates) {
    if (c.policy == kAutoUseRequire || c.policy == kAutoUsePrefer) return decision;
  }
  std::string msg = normalize(message);
  if (msg.empty()) return decision;
  std::vector<const Entry*> pool = semanticPool(msg, catalog.entries);
  if (pool.empty()) return decision;
  // The fingerprint ties the answer to one state of the catalog. The message part is normalised,
  // so "Deploy" and "deploy" share an entry.
  std::string key = msg + "|" + catalog.fingerprint;
  std::vector<std::string> ids;
  if (cacheGet(key, ids)) return mergeSemanticIDs(std::move(decision), ids, catalog, "semantic cache hit");
  Result<std::vector<std::string>> picked = callModel(ctx, msg, pool);
  // Failures and empty answers are not cached, so the next identical message asks again.
  if (!picked.ok() || picked->empty()) return decision;
  cachePut(key, *picked);
  return mergeSemanticIDs(std::move(decision), *picked, catalog, "lightweight semantic match");
}

}  // namespace tw::capability
