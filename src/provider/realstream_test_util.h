#pragma once

// Helpers for the tests that replay streams recorded from the vendors'
// services. The recordings are not part of the repository: the tests look
// for a "shared/realstreams" folder beside the checkout (or in
// $TW_REALSTREAMS) and skip when there is none.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/provider.h"
#include "testing/http_server.h"

namespace tw::provider {

// The folder of recorded streams: $TW_REALSTREAMS when set, else
// "shared/realstreams" in the working directory or one of its parents.
// Empty when there is none.
inline std::filesystem::path RealStreamsDir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TW_REALSTREAMS"); env != nullptr && *env != '\0') {
    return fs::is_directory(env) ? fs::path(env) : fs::path();
  }
  std::error_code ec;
  for (fs::path dir = fs::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    std::error_code missing;
    fs::path candidate = dir / "shared" / "realstreams";
    if (fs::is_directory(candidate, missing)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return {};
}

// The "*.sse" files of one protocol's subfolder, sorted by name; empty when
// the folder is absent.
inline std::vector<std::filesystem::path> RealStreamFiles(std::string_view subdir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  const fs::path root = RealStreamsDir();
  if (root.empty()) return out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(root / subdir, ec)) {
    if (e.path().extension() == ".sse") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a recording is of a stream that the vendor ended with an error.
inline bool RecordsAFailure(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.rfind("error_", 0) == 0 || name.rfind("failed_", 0) == 0;
}

// The body as a stream response: whole in one write, or cut into pieces of
// `piece` bytes.
inline testing::ScriptedResponse RecordedResponse(const std::string& body, size_t piece = 0) {
  std::vector<testing::Step> steps;
  if (piece == 0) {
    steps.push_back(testing::Step{body});
  } else {
    for (size_t i = 0; i < body.size(); i += piece) steps.push_back(testing::Step{body.substr(i, piece)});
  }
  return testing::StreamResponse(std::move(steps));
}

// Every field of a chunk, to compare two decodings of the same stream.
inline std::string DescribeChunkFully(const Chunk& c) {
  std::string out = std::string(ChunkTypeName(c.type));
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out += " " + std::string(key) + "=" + json::Quote(value);
  };
  add("text", c.text);
  add("signature", c.signature);
  add("reasoning_id", c.reasoning_id);
  add("reasoning_status", c.reasoning_status);
  add("reasoning_state", c.reasoning_state);
  if (c.thinking_block) add("thinking_block", *json::Marshal(*c.thinking_block));
  if (c.tool_call) add("tool_call", *json::Marshal(*c.tool_call));
  if (c.arg_chars != 0) add("arg_chars", std::to_string(c.arg_chars));
  add("responses_item", c.responses_item.str());
  if (c.server_search) add("server_search", *json::Marshal(*c.server_search));
  if (c.usage) add("usage", *json::Marshal(*c.usage));
  if (c.err) add("err", c.err.Message());
  return out;
}

inline std::vector<std::string> DescribeChunksFully(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const Chunk& c : chunks) out.push_back(DescribeChunkFully(c));
  return out;
}

}  // namespace tw::provider
