/*
 * Copies messages, requests, tool calls, usage, descriptors and stream chunks between the provider
 * types and the protocol records, member by member. Request conversion rests on message
 * conversion, which in turn uses the thinking-block and tool-call converters; descriptors and
 * chunks are converted only from the protocol side. The functions share no state and return new
 * values, leaving their input untouched. A member added to one of these types has to be added to
 * its converters by hand, in both directions where both exist.
 */
#include "extension/providerconv/providerconv.h"

#include "provider/errors.h"
#include "secrets/redact.h"

namespace tw::extension::providerconv {

namespace {

// List needs only size() and iteration over provider::Message, so a plain vector and a request's
// own message list both go through the same code.
template <class List>
std::vector<protocol::ProviderMessage> messagesToProtocol(const List& messages) {
  std::vector<protocol::ProviderMessage> out;
  out.reserve(messages.size());
  for (const provider::Message& m : messages) {
    protocol::ProviderMessage p;
    p.role = m.role;
    p.content = m.content;
    p.images = m.images;
    p.reasoning_content = m.reasoning_content;
    p.reasoning_signature = m.reasoning_signature;
    // With exactly one thinking block its signature can stand for the whole message: an empty
    // reasoning_signature and one block signed "s1" give "s1". With two or more blocks no single
    // signature would fit, so the member stays empty and the signatures travel only in the blocks.
    if (p.reasoning_signature.empty() && m.thinking_blocks.size() == 1) {
      p.reasoning_signature = m.thinking_blocks[0].signature;
    }
    p.thinking_blocks = ThinkingBlocksToProtocol(m.thinking_blocks);
    p.tool_calls = ToolCallsToProtocol(m.tool_calls);
    p.tool_call_id = m.tool_call_id;
    p.name = m.name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<protocol::ProviderMessage> MessagesToProtocol(const std::vector<provider::Message>& messages) {
  return messagesToProtocol(messages);
}

std::vector<provider::Message> MessagesFromProtocol(const std::vector<protocol::ProviderMessage>& messages) {
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const protocol::ProviderMessage& p : messages) {
    provider::Message m;
    m.role = p.role;
    m.content = p.content;
    m.images = p.images;
    m.reasoning_content = p.reasoning_content;
    // Copied as received, with no fallback to the blocks. A signature that messagesToProtocol took
    // from a single block therefore comes back set here, although the original message had it
    // empty.
    m.reasoning_signature = p.reasoning_signature;
    m.thinking_blocks = ThinkingBlocksFromProtocol(p.thinking_blocks);
    m.tool_calls = ToolCallsFromProtocol(p.tool_calls);
    m.tool_call_id = p.tool_call_id;
    m.name = p.name;
    out.push_back(std::move(m));
  }
  return out;
}

protocol::ProviderRequest RequestToProtocol(const provider::Request& request) {
  protocol::ProviderRequest p;
  // Read in place: the request's shared messages are not copied first.
  p.messages = messagesToProtocol(request.messages);
  // Makes the list present even when the request has no tools, so the record holds an empty list
  // and not an absent one. The loop below dereferences p.tools and depends on this.
  p.tools.emplace();
  for (const provider::ToolSchema& t : request.tools) p.tools->push_back({t.name, t.description, t.parameters});
  p.temperature = request.temperature;
  p.max_tokens = request.max_tokens;
  // An absent format stays absent; a present one is carried over by its type alone.
  if (request.response_format) p.response_format = protocol::ProviderResponseFormat{request.response_format->type};
  return p;
}

provider::Request RequestFromProtocol(const protocol::ProviderRequest& p) {
  provider::Request r;
  // Absent messages leave the request's list as default-constructed, the same as if none had been
  // given.
  if (p.messages) r.messages = provider::MessageList(MessagesFromProtocol(*p.messages));
  // Absent and empty tools both end as no tools, so that distinction does not survive this
  // direction. The temporary list from value_or lives until the loop ends.
  for (const protocol::ProviderToolSchema& t : p.tools.value_or(std::vector<protocol::ProviderToolSchema>{})) {
    provider::ToolSchema s;
    s.name = t.name;
    s.description = t.description;
    s.parameters = t.parameters;
    r.tools.push_back(std::move(s));
  }
  r.temperature = p.temperature;
  r.max_tokens = p.max_tokens;
  if (p.response_format) r.response_format = provider::ResponseFormat{p.response_format->type};
  return r;
}

std::vector<protocol::ProviderThinkingBlock> ThinkingBlocksToProtocol(
    const std::vector<provider::ThinkingBlock>& blocks) {
  std::vector<protocol::ProviderThinkingBlock> out;
  out.reserve(blocks.size());
  // Values are matched by position, so their order must follow the member order of
  // ProviderThinkingBlock; swapping two of the same type would still compile and fill the wrong
  // members.
  for (const provider::ThinkingBlock& b : blocks) out.push_back({b.type, b.thinking, b.signature, b.data});
  return out;
}

std::vector<provider::ThinkingBlock> ThinkingBlocksFromProtocol(
    const std::vector<protocol::ProviderThinkingBlock>& blocks) {
  std::vector<provider::ThinkingBlock> out;
  out.reserve(blocks.size());
  for (const protocol::ProviderThinkingBlock& b : blocks) out.push_back({b.type, b.thinking, b.signature, b.data});
  return out;
}

std::vector<protocol::ProviderToolCall> ToolCallsToProtocol(const std::vector<provider::ToolCall>& calls) {
  std::vector<protocol::ProviderToolCall> out;
  out.reserve(calls.size());
  // Positional as well: id, name, arguments, thought_signature must stay in the declared order of
  // ProviderToolCall.
  for (const provider::ToolCall& c : calls) out.push_back({c.id, c.name, c.arguments, c.thought_signature});
  return out;
}

std::vector<provider::ToolCall> ToolCallsFromProtocol(const std::vector<protocol::ProviderToolCall>& calls) {
  std::vector<provider::ToolCall> out;
  out.reserve(calls.size());
  for (const protocol::ProviderToolCall& c : calls) {
    provider::ToolCall call;
    call.id = c.id;
    call.name = c.name;
    call.arguments = c.arguments;
    call.thought_signature = c.thought_signature;
    out.push_back(std::move(call));
  }
  return out;
}

std::optional<protocol::ProviderUsage> UsageToProtocol(const std::optional<provider::Usage>& usage) {
  // Absent usage stays absent, so it cannot be mistaken for a usage whose counts are all zero.
  if (!usage) return std::nullopt;
  // The counts are positional and easy to swap unnoticed; UsageFromProtocol assigns by name and
  // shows which is which.
  return protocol::ProviderUsage{usage->prompt_tokens,    usage->completion_tokens, usage->total_tokens,
                                 usage->cache_hit_tokens, usage->cache_miss_tokens, usage->reasoning_tokens,
                                 usage->finish_reason};
}

std::optional<provider::Usage> UsageFromProtocol(const std::optional<protocol::ProviderUsage>& usage) {
  if (!usage) return std::nullopt;
  provider::Usage u;
  u.prompt_tokens = usage->prompt_tokens;
  u.completion_tokens = usage->completion_tokens;
  u.total_tokens = usage->total_tokens;
  u.cache_hit_tokens = usage->cache_hit_tokens;
  u.cache_miss_tokens = usage->cache_miss_tokens;
  u.reasoning_tokens = usage->reasoning_tokens;
  u.finish_reason = usage->finish_reason;
  return u;
}

provider::Descriptor DescriptorFromProtocol(const protocol::ProviderDescriptor& d) {
  provider::Descriptor out;
  out.ref = d.ref;
  out.display_name = d.display_name;
  out.model = d.model;
  out.context_window = d.context_window;
  out.pricing_currency = d.pricing_currency;
  out.cache_hit_per_million = d.cache_hit_per_million;
  out.input_per_million = d.input_per_million;
  out.output_per_million = d.output_per_million;
  // Assigning through iterators builds each element on its own, so the two lists need not have the
  // same type, only convertible elements.
  out.input_modalities.assign(d.input_modalities.begin(), d.input_modalities.end());
  out.tools = d.tools;
  out.reasoning = d.reasoning;
  out.efforts = d.efforts;
  out.default_effort = d.default_effort;
  out.tool_call_reasoning = d.tool_call_reasoning;
  out.reasoning_round_trip = d.reasoning_round_trip;
  out.warn_on_missing_tool_call_reasoning = d.warn_on_missing_tool_call_reasoning;
  return out;
}

provider::Chunk ChunkFromProtocol(const protocol::ProviderChunk& c) {
  provider::Chunk out;
  out.type = provider::ChunkTypeFromWireName(c.type);
  out.text = c.text;
  out.signature = c.signature;
  // Wraps the call in a one-element list to reuse the list converter, so front() has an element to
  // return and the member mapping stays in one place.
  if (c.tool_call) out.tool_call = ToolCallsFromProtocol({*c.tool_call}).front();
  out.arg_chars = c.arg_chars;
  out.usage = UsageFromProtocol(c.usage);
  if (c.error) {
    // The message is redacted before it becomes an Error, so both outcomes below carry only the
    // redacted text.
    tw::Error cause = tw::Error::New(secrets::RedactCredentials(c.error->message));
    // An interrupted stream gets its own error type around the cause, which lets callers tell it
    // from other failures; any other code yields the plain cause and is itself not kept.
    out.err = c.error->code == "provider_interrupted" ? provider::StreamInterruptedError{cause, ""}.ToError() : cause;
  }
  return out;
}

}  // namespace tw::extension::providerconv
