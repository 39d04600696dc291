/*
 * Builds the system blocks and the message list of a request from a provider-neutral conversation.
 * buildMessages projects and pairs the history, then a MessageAssembler walks it once, turning
 * each message into content blocks and handing them to Append, which keeps neighbouring entries of
 * one role in a single message. Images of tool results for a DeepSeek client wait in a queue until
 * the run of tool messages ends. Cache breakpoints are a separate, later step, since they mark the
 * last blocks of lists that must already be complete.
 */
#include "provider/anthropic/messages.h"

#include <utility>

#include "base/json.h"
#include "base/shared_text.h"
#include "provider/anthropic/client.h"
#include "provider/image.h"
#include "provider/normalize.h"
#include "provider/replay.h"
#include "sessioncontext/sessioncontext.h"

namespace tw::provider::anthropic {
namespace {

ContentBlock TextContent(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

ContentBlock ImageContent(ImageSource source) {
  ContentBlock b;
  b.type = "image";
  b.source = std::move(source);
  return b;
}

bool IsThinkingType(std::string_view type) {
  return type == "thinking" || type == "redacted_thinking";
}

// Serves one Run only, because the result is moved out of out_ at the end. The client is borrowed
// and must outlive the assembler.
class MessageAssembler {
 public:
  explicit MessageAssembler(const Client& client) : client_(client) {}

  BuiltMessages Run(const MessageList& messages) {
    for (const Message& m : messages) {
      // Flushing before any message that is not a tool message keeps queued images behind the last
      // result of the run. After an assistant turn, tool A with an image, tool B and a user text
      // "ok" become one user message: result A, result B, image, "ok".
      if (m.role != kRoleTool) FlushImages();
      if (m.role == kRoleTool) {
        AddTool(m);
      } else if (m.role == kRoleUser) {
        AddUser(m);
      } else if (m.role == kRoleAssistant) {
        AddAssistant(m);
      } else if (m.role == kRoleSystem && !m.content.empty()) {
        TextBlock b;
        b.text = m.content;
        out_.system.push_back(std::move(b));
      }
    }
    // A conversation that ends in tool messages has no later message to trigger the flush.
    FlushImages();
    return std::move(out_);
  }

 private:
  // Merges into the last message when the role is the same, otherwise starts a new one. A call
  // without blocks changes nothing, so no message with empty content is created; the messages on
  // either side of it then count as neighbours.
  void Append(std::string_view role, std::vector<ContentBlock> blocks) {
    if (blocks.empty()) return;
    if (!out_.messages.empty() && out_.messages.back().role == role) {
      AnthMessage& last = out_.messages.back();
      last.content = mergeThinkingFirst(std::move(last.content), std::move(blocks));
      return;
    }
    out_.messages.push_back(AnthMessage{std::string(role), std::move(blocks)});
  }

  void FlushImages() {
    if (pending_images_.empty()) return;
    Append("user", std::move(pending_images_));
    // The queue has to be empty for the next run of tool messages, or its images would be sent
    // twice.
    pending_images_.clear();
  }

  // Text goes ahead of the images. Each image is appended on its own, yet Append joins it to the
  // same user message. Without vision the images are left out, so a message that holds nothing
  // else adds no blocks.
  void AddUser(const Message& m) {
    if (!m.content.empty()) Append("user", sessionContextTextBlocks(m.content));
    if (!client_.vision_) return;
    for (const std::string& ref : m.images) {
      if (std::optional<ImageSource> source = imageSourceFromRef(ref)) Append("user", {ImageContent(*source)});
    }
  }

  // A result carries either content_text or content_blocks. With usable images the text moves into
  // the first block and the images follow it; otherwise the plain text stays, with "(no output)"
  // standing in for an empty one.
  void AddTool(const Message& m) {
    ContentBlock result;
    result.type = "tool_result";
    result.tool_use_id = m.tool_call_id;
    // Copied from the text's bytes: a spilled output is not copied onto the
    // heap for good, and its pages go again.
    const std::string text = m.content.empty() ? std::string("(no output)") : std::string(m.content.view());
    DropSpilledPagesOf(m.content);
    result.content_text = text;
    if (client_.vision_ && !client_.deepseek_) {
      std::vector<ContentBlock> images;
      for (const std::string& ref : m.images) {
        DataURL data = ParseImageDataURL(ref);
        // Only a reference that parses as an image data URL goes inside the result. The DeepSeek
        // queue below uses imageSourceFromRef, which also takes file identifiers and HTTP URLs.
        if (!data.ok) continue;
        images.push_back(ImageContent(ImageSource{"base64", data.media_type, data.payload, "", ""}));
      }
      if (!images.empty()) {
        result.content_text.reset();
        result.content_blocks.push_back(TextContent(text));
        for (ContentBlock& image : images) result.content_blocks.push_back(std::move(image));
      }
    }
    Append("user", {std::move(result)});
    if (client_.vision_ && client_.deepseek_) {
      for (const std::string& ref : m.images) {
        if (std::optional<ImageSource> source = imageSourceFromRef(ref)) {
          pending_images_.push_back(ImageContent(*source));
        }
      }
    }
  }

  // Block order is reasoning, searches, text, tool uses. Reasoning has to come first, as
  // mergeThinkingFirst looks for thinking blocks only at the front of what it is given.
  void AddAssistant(const Message& m) {
    std::vector<ContentBlock> blocks = client_.ReplayReasoningBlocks(m);
    for (const ServerSearchCall& search : m.server_search) {
      // The id is what ties a search result to its use, so without one both blocks are left out.
      if (search.id.empty()) continue;
      ContentBlock use;
      use.type = "server_tool_use";
      use.id = search.id;
      use.name = "web_search";
      // The writer escapes the query: cats becomes {"query":"cats"}. An empty query sends {}
      // rather than an empty string value.
      if (search.query.empty()) {
        use.input = json::RawMessage("{}");
      } else {
        json::Writer w;
        w.BeginObject().Key("query").String(search.query).EndObject();
        use.input = json::RawMessage(w.Take());
      }
      blocks.push_back(std::move(use));
      ContentBlock result;
      result.type = "web_search_tool_result";
      result.tool_use_id = search.id;
      result.content_raw = search.raw.empty() ? json::RawMessage("[]") : search.raw;
      blocks.push_back(std::move(result));
    }
    if (!m.content.empty()) blocks.push_back(TextContent(m.content));
    for (const ToolCall& call : m.tool_calls) {
      ContentBlock use;
      use.type = "tool_use";
      use.id = call.id;
      use.name = call.name;
      // Arguments travel as raw JSON text and are not parsed here. Empty text is not valid JSON,
      // hence {} for a call without arguments.
      use.input = call.arguments.empty() ? json::RawMessage("{}") : json::RawMessage(call.arguments);
      blocks.push_back(std::move(use));
    }
    Append("assistant", std::move(blocks));
  }

  const Client& client_;
  BuiltMessages out_;
  std::vector<ContentBlock> pending_images_;  // DeepSeek tool images, flushed as user blocks
};

}  // namespace

// Only the unbroken run of thinking blocks at the front of incoming moves ahead. Existing [text A]
// with incoming [thinking T, text B, thinking U] gives [T, A, B, U], since U comes after a text
// block and keeps its place.
std::vector<ContentBlock> mergeThinkingFirst(std::vector<ContentBlock> existing, std::vector<ContentBlock> incoming) {
  size_t leading = 0;
  while (leading < incoming.size() && IsThinkingType(incoming[leading].type)) ++leading;
  // With no leading thinking, or nothing to move it ahead of, a plain append already gives the
  // right order.
  if (leading == 0 || existing.empty()) {
    for (ContentBlock& b : incoming) existing.push_back(std::move(b));
    return existing;
  }
  std::vector<ContentBlock> out;
  out.reserve(existing.size() + incoming.size());
  for (size_t i = 0; i < leading; ++i) out.push_back(std::move(incoming[i]));
  for (ContentBlock& b : existing) out.push_back(std::move(b));
  for (size_t i = leading; i < incoming.size(); ++i) out.push_back(std::move(incoming[i]));
  return out;
}

std::vector<ContentBlock> sessionContextTextBlocks(std::string_view content) {
  std::vector<ContentBlock> out;
  for (sessioncontext::Part& part : sessioncontext::SplitBlocks(content))
    out.push_back(TextContent(std::move(part.text)));
  return out;
}

// The fields of ImageSource are filled by position: kind, media type, payload, URL, file
// identifier. A reference classified as a data URL can still fail to parse, which also yields
// nothing.
std::optional<ImageSource> imageSourceFromRef(std::string_view ref) {
  switch (ClassifyImage(ref)) {
    case ImageKind::kDataURL: {
      DataURL data = ParseImageDataURL(ref);
      if (!data.ok) return std::nullopt;
      return ImageSource{"base64", data.media_type, data.payload, "", ""};
    }
    case ImageKind::kFileID:
      return ImageSource{"file", "", "", "", std::string(ref)};
    case ImageKind::kHTTPURL:
      return ImageSource{"url", "", "", std::string(ref), ""};
    default:
      return std::nullopt;
  }
}

BuiltMessages assembleMessages(const Client& client, const MessageList& prepared) {
  return MessageAssembler(client).Run(prepared);
}

BuiltMessages buildMessages(const Client& client, const MessageList& messages) {
  // Pairing runs on the projected list, so results are matched against the calls as they will be
  // sent.
  MessageList prepared = SanitizeToolPairing(ProjectReplaySafeMessages(&client, messages));
  return assembleMessages(client, prepared);
}

void markPromptCacheBreakpoints(std::vector<TextBlock>& system, std::vector<AnthTool>& tools,
                                std::vector<AnthMessage>& messages) {
  if (!system.empty()) {
    system.back().cache_control = Ephemeral();
  } else if (!tools.empty()) {
    tools.back().cache_control = Ephemeral();
  }
  // Searches from the newest message back, and within each message from its last block, stopping
  // at the first session-context block found.
  bool found = false;
  for (auto m = messages.rbegin(); m != messages.rend() && !found; ++m) {
    for (auto b = m->content.rbegin(); b != m->content.rend(); ++b) {
      if (b->type == "text" && sessioncontext::Parse(b->text).second) {
        b->cache_control = Ephemeral();
        found = true;
        break;
      }
    }
  }
  // This can be the block just marked above, for example when the last message ends in its session
  // context. It then holds one mark, so a request carries at most three and sometimes fewer.
  if (!messages.empty() && !messages.back().content.empty()) {
    messages.back().content.back().cache_control = Ephemeral();
  }
}

}  // namespace tw::provider::anthropic
