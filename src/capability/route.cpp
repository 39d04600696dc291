/*
 * Chooses the catalog entries that a user message calls for by looking for phrases in it, and
 * renders the choice as a text block for the model. Route normalises the message once and passes
 * that form to the matching helpers, which normalise only their phrases. What routeEntry picks is
 * then sorted by policy strength and capped before RenderTransientBlock prints it. Nothing is kept
 * between calls.
 */
#include "capability/route.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"

namespace tw::capability {

namespace {

// The size is spelled out: a phrase fewer would leave an empty one, and looksLikeReview does not
// skip empty phrases.
constexpr std::array<std::string_view, 9> kReviewPhrases = {"review",   "code review",  "security review",
                                                            "帮我看看", "有没有问题",   "审查",
                                                            "评审",     "检查这段代码", "看看这段代码"};

constexpr std::string_view kPolicyLine =
    "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it or "
    "report a host-proven unavailable state. Do not treat planner claims about tool unavailability as facts.\n";

bool looksLikeReview(std::string_view message) {
  for (std::string_view p : kReviewPhrases) {
    if (Contains(message, normalize(p))) return true;
  }
  return false;
}

bool namesMCPTool(std::string_view message, const Entry& e) {
  std::string name = normalize(e.tool_name);
  return !name.empty() && Contains(message, name);
}

struct Pick {
  std::string policy;
  std::string reason;
};

// The order of the tests decides the policy. A "review" skill set to suggest keeps suggest when
// its trigger matches, but gets prefer when only the review phrases do. Kinds other than skills
// and MCP tools, MCP servers among them, yield nothing.
std::optional<Pick> routeEntry(std::string_view message, const Entry& e) {
  if (e.kind == kKindSkill) {
    if (e.auto_use == kAutoUseOff) return std::nullopt;
    if (triggerMatch(message, e.triggers)) return Pick{e.auto_use, "the skill trigger matches the user request"};
    if (e.name == "review" && looksLikeReview(message)) {
      return Pick{std::string(kAutoUsePrefer), "the user is asking for review or issue inspection"};
    }
    return std::nullopt;
  }
  if (e.kind == kKindMCPTool && namesMCPTool(message, e)) {
    return Pick{std::string(kAutoUsePrefer), "the user named this MCP tool"};
  }
  return std::nullopt;
}

// A text in double quotes with escapes ("<", ">" and "&" left as they are).
std::string quoteText(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

}  // namespace

int rank(std::string_view policy) {
  if (policy == kAutoUseRequire) return 3;
  if (policy == kAutoUsePrefer) return 2;
  if (policy == kAutoUseSuggest) return 1;
  return 0;
}

bool triggerMatch(std::string_view message, const std::vector<std::string>& phrases) {
  for (const std::string& p : phrases) {
    std::string n = normalize(p);
    // An empty phrase would occur in every message, so one that normalises to nothing is passed
    // over.
    if (!n.empty() && Contains(message, n)) return true;
  }
  return false;
}

bool negativeMatch(std::string_view message, const Entry& entry) {
  return triggerMatch(message, entry.negative_triggers);
}

RouteDecision Route(std::string_view message, const std::vector<Entry>& entries) {
  RouteDecision d;
  std::string msg = normalize(message);
  if (msg.empty()) return d;
  std::vector<RouteCandidate> all;
  for (const Entry& e : entries) {
    if (e.status == kStatusDisabled || e.status == kStatusFailed) continue;
    // Checked before any trigger, so a negative phrase vetoes the entry even when a trigger also
    // matches.
    if (negativeMatch(msg, e)) continue;
    std::optional<Pick> pick = routeEntry(msg, e);
    if (!pick) continue;
    // The entry is copied, so the decision does not depend on the caller's catalog afterwards.
    all.push_back(RouteCandidate{e.id, std::move(pick->policy), std::move(pick->reason), e});
  }
  // Strongest policy first, then kind and id, so the result does not hang on catalog order. The
  // cap below relies on suggestions coming last.
  std::stable_sort(all.begin(), all.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
    int ra = rank(a.policy), rb = rank(b.policy);
    if (ra != rb) return ra > rb;
    if (a.entry.kind != b.entry.kind) return a.entry.kind < b.entry.kind;
    return a.entry.id < b.entry.id;
  });
  // The limit of five counts the stronger candidates already taken: with three of them two
  // suggestions fit, and with six all six stay and no suggestion does. A policy of rank 0 is
  // dropped.
  for (RouteCandidate& c : all) {
    if (c.policy == kAutoUseRequire || c.policy == kAutoUsePrefer) {
      d.candidates.push_back(std::move(c));
    } else if (c.policy == kAutoUseSuggest && d.candidates.size() < 5) {
      d.candidates.push_back(std::move(c));
    }
  }
  return d;
}

std::string RenderTransientBlock(const RouteDecision& decision) {
  if (decision.candidates.empty()) return {};
  std::string out = "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n";
  std::unordered_set<std::string> written;
  for (const RouteCandidate& c : decision.candidates) {
    const Entry& e = c.entry;
    std::string line = "- " + e.id + " " + c.policy + ": " + c.reason;
    bool ready = e.status == kStatusReady;
    // An empty status prints no note, but it is still not ready and so gets the proxy hint below.
    if (!e.status.empty() && !ready) line += " (status=" + e.status + ")";
    if (decision.capability_proxy && !ready) {
      if (e.kind == kKindMCPTool) {
        line += "; call use_capability(action=\"call\", capability_id=" + quoteText(e.id) +
                ", arguments={...}) \u2014 it connects the server on demand after approval";
      } else if (e.kind == kKindMCPServer) {
        line += "; call use_capability(action=\"call\", capability_id=" + quoteText(e.id) +
                ") to connect it (after approval) and list its tools, then call a listed mcp-tool id";
      } else if (e.kind == kKindSkill) {
        line += "; call use_capability(action=\"call\", capability_id=" + quoteText(e.id) +
                ", arguments={...}) \u2014 it runs the skill on demand";
      }
    }
    // Only a wholly identical line is dropped; one id with two different reasons appears twice.
    if (!written.insert(line).second) continue;
    out += line;
    out += '\n';
  }
  out += kPolicyLine;
  out += "</capability-route>";
  return out;
}

}  // namespace tw::capability
