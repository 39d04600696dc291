// Usage in the chat: the turn's token count, the session's cost total and
// the receipt band of each priced response.

#include "base/strings.h"
#include "billing/quote.h"
#include "cli/chat/chat.h"

namespace tw::cli::chat {

void chatTUI::addSessionCostQuote(const billing::CostQuote* quote) {
  if (quote == nullptr) return;
  sessionCostQuote = foldSessionCostQuote(sessionCostQuote.get(), *quote);
}

std::string chatTUI::sessionCostStatus() const {
  return sessionCostText(sessionCostQuote.get());
}

void chatTUI::ingestUsage(const event::Event& e) {
  if (e.usage_source == "subagent") {
    // A child's request: its cost counts, but it is no turn of this chat
    // and says nothing of this conversation's context.
    addSessionCostQuote(e.cost_quote.get());
    return;
  }
  if (e.usage) {
    turnTokens += static_cast<int>(e.usage->completion_tokens);
    lastUsage = *e.usage;
  }
  if (e.session_hit != 0 || e.session_miss != 0) {
    sessionCacheHit = e.session_hit;
    sessionCacheMiss = e.session_miss;
  }
  addSessionCostQuote(e.cost_quote.get());
  if (!showTurnUsage) return;
  std::string receipt = renderQuotedTurnReceipt(e.usage.get(), e.cost_quote.get(), e.cache_diagnostics.get());
  if (receipt.empty()) return;
  finalizeStreamed();
  commitSpacer();
  transcriptSource src;
  src.kind = transcriptSourceReceipt;
  src.raw = std::move(receipt);
  commitTranscriptSource(std::move(src));
}

}  // namespace tw::cli::chat
