// Replays the streams recorded from the vendor's service and SDK tests (when
// the recordings are present beside the checkout) through the adapter, whole
// and cut into 7-byte pieces.

#include <gtest/gtest.h>

#include "provider/anthropic/client.h"
#include "provider/chunk_test_util.h"
#include "provider/realstream_test_util.h"

namespace tw::provider::anthropic {
namespace {

// Each recording is decoded twice and the full chunk descriptions are compared, so a decoder whose
// output depends on where the network splits the bytes fails here.
TEST(AnthropicRealStreamsTest, DecodeTheSameWholeAndInPieces) {
  const std::vector<std::filesystem::path> files = RealStreamFiles("anthropic");
  if (files.empty()) GTEST_SKIP() << "no recorded streams here";
  for (const std::filesystem::path& file : files) {
    const std::string body = ReadWholeFile(file);
    std::vector<std::vector<std::string>> runs;
    // Size 0 stands for the uncut body and fills runs[0]; size 7 fills runs[1], with cuts falling
    // in the middle of lines and JSON values.
    for (size_t piece : {size_t{0}, size_t{7}}) {
      // Every run gets a server of its own with a single response queued, so nothing carries over
      // between the two.
      testing::ScriptedServer server;
      server.Enqueue(RecordedResponse(body, piece));
      Config config;
      config.name = "claude";
      config.protocol = "anthropic";
      config.base_url = server.url();
      config.model = "claude-x";
      config.api_key = "sk-test";
      Result<std::shared_ptr<Client>> c = New(config);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      Message m;
      m.role = std::string(kRoleUser);
      m.content = "hi";
      Request request;
      request.messages = MessageList{m};
      Result<ChunkStream> s = (*c)->Stream(Background(), request);
      ASSERT_TRUE(s.ok()) << file << ": " << s.error().Message();
      std::vector<Chunk> chunks = Drain(*s);
      ASSERT_FALSE(chunks.empty()) << file;
      // A recording of a failure must end in an error chunk, any other in a done chunk.
      EXPECT_EQ(chunks.back().type, RecordsAFailure(file) ? ChunkError : ChunkDone)
          << file << ": " << DescribeChunkFully(chunks.back());
      runs.push_back(DescribeChunksFully(chunks));
    }
    // Both entries exist at this point, because a failed ASSERT above returns from the test.
    EXPECT_EQ(runs[0], runs[1]) << file;
  }
}

}  // namespace
}  // namespace tw::provider::anthropic
