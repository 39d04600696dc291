#include "extension/providerconv/providerconv.h"

namespace tw::extension::providerconv {

namespace {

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
    if (p.reasoning_signature.empty() && m.thinking_blocks.size() == 1) {
      p.reasoning_signature = m.thinking_blocks[0].signature;
    }
    for (const provider::ThinkingBlock& b : m.thinking_blocks) {
      p.thinking_blocks.push_back({b.type, b.thinking, b.signature, b.data});
    }
    for (const provider::ToolCall& c : m.tool_calls) {
      p.tool_calls.push_back({c.id, c.name, c.arguments, c.thought_signature});
    }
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
    m.reasoning_signature = p.reasoning_signature;
    for (const protocol::ProviderThinkingBlock& b : p.thinking_blocks) {
      m.thinking_blocks.push_back({b.type, b.thinking, b.signature, b.data});
    }
    for (const protocol::ProviderToolCall& c : p.tool_calls) {
      provider::ToolCall call;
      call.id = c.id;
      call.name = c.name;
      call.arguments = c.arguments;
      call.thought_signature = c.thought_signature;
      m.tool_calls.push_back(std::move(call));
    }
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
  p.tools.emplace();
  for (const provider::ToolSchema& t : request.tools) p.tools->push_back({t.name, t.description, t.parameters});
  p.temperature = request.temperature;
  p.max_tokens = request.max_tokens;
  if (request.response_format) p.response_format = protocol::ProviderResponseFormat{request.response_format->type};
  return p;
}

provider::Request RequestFromProtocol(const protocol::ProviderRequest& p) {
  provider::Request r;
  if (p.messages) r.messages = provider::MessageList(MessagesFromProtocol(*p.messages));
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

}  // namespace tw::extension::providerconv
