/*
 * Tests the endpoint and file name helpers on their own, then whole uploads against a scripted
 * local server. A server test queues an answer, uploads, and inspects the request the server
 * recorded or the error returned. The fixture gives each test its own server and client, so queued
 * answers and request counts do not carry over.
 */
#include "provider/upload.h"

#include "gtest/gtest.h"
#include "testing/http_server.h"

namespace tw::provider {
namespace {

TEST(UploadTest, Endpoint) {
  struct Case {
    const char* base;
    const char* protocol;
    const char* want;
  } cases[] = {
      {"https://api.deepseek.com/v1/", "openai", "https://api.deepseek.com/files"},
      {"https://api.deepseek.com/v1/", " Anthropic ", "https://api.deepseek.com/v1/files"},
      {"https://api.deepseek.com/anthropic", "anthropic", "https://api.deepseek.com/anthropic/v1/files"},
      {" https://x.test/V1 ", "openai", "https://x.test/V1/files"},
      {"https://x.test///", "", "https://x.test/files"},
  };
  for (const auto& c : cases) EXPECT_EQ(filesEndpoint(c.base, c.protocol).value(), c.want) << c.base;
  // Trimming leaves "/", and dropping the slash leaves nothing.
  auto empty = filesEndpoint(" / ", "openai");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "files api: empty base url");
}

TEST(UploadTest, FileNames) {
  // The letter takes two bytes in UTF-8, so 600 of them are 1200 bytes. The expected result has
  // 512 letters, or 1024 bytes, which shows that the limit counts characters.
  std::string long_name;
  for (int i = 0; i < 600; ++i) long_name += "\u00e9";
  std::string cut;
  for (int i = 0; i < 512; ++i) cut += "\u00e9";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\me\\Pictures\\shot.png", "shot.png"},
      {"   ", "image.png"},
      {"dir/sub/", "sub"},
      {"///", "image.png"},
      {".", "image.png"},
      {"a\"b.png", "a\"b.png"},
      {"evil\r\nX-Injected: 1.png", "evil__X-Injected: 1.png"},
      {long_name, cut},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUploadFilename(c.in), c.want) << c.in;
}

class UploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = netclient::NewHTTPClient({}, {.mode = "off"});
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  testing::ScriptedServer server_;
  netclient::Client client_;
};

TEST_F(UploadServerTest, PostsMultipartForm) {
  // The spaces around the identifier check that it is trimmed before it is tested and returned.
  server_.Enqueue(testing::JsonResponse(200, R"({"id":" file-api-abc_1 ","object":"file"})"));
  // The image holds a zero byte, so its length of 9 is given explicitly; without it the string
  // would end after "PNG". The backslash in the file name acts as a separator, leaving a"b.png.
  auto id = UploadUserDataFile(Background(), server_.url() + "/v1", "sk-key", false, "openai", "dir\\a\"b.png",
                               std::string("\x89PNG\0data", 9), &client_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "file-api-abc_1");

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/files");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-key");
  EXPECT_FALSE(req.HasHeader("anthropic-beta"));
  std::string type = req.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is random, so it is read back from the header and used to build the expected
  // body.
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(b.size(), 60u);
  // Compares the body byte for byte, including the escaped quote in the file name and the line
  // breaks the form needs around each part.
  EXPECT_EQ(req.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.png\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          std::string("\x89PNG\0data", 9) + "\r\n--" + b + "--\r\n");
}

TEST_F(UploadServerTest, AnthropicHeaders) {
  for (bool bearer : {false, true}) {
    // Status 201 checks that success is not limited to 200.
    server_.Enqueue(testing::JsonResponse(201, R"({"id":"file-api-x"})"));
    auto id = UploadUserDataFile(Background(), server_.url() + "/anthropic/", "key", bearer, "anthropic", "p.png",
                                 "img", &client_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto req = server_.requests().back();
    EXPECT_EQ(req.path, "/anthropic/v1/files");
    EXPECT_EQ(req.Header("anthropic-beta"), "files-api-2025-04-14");
    // The key must travel in exactly one of the two headers, so the other is expected to be empty.
    EXPECT_EQ(req.Header("Authorization"), bearer ? "Bearer key" : "");
    EXPECT_EQ(req.Header("x-api-key"), bearer ? "" : "key");
  }
}

TEST_F(UploadServerTest, Failures) {
  struct Case {
    testing::ScriptedResponse response;
    std::string want;
  } cases[] = {
      {testing::JsonResponse(200, R"({"id":"file-abc"})"), "files api: missing file_id"},
      {testing::JsonResponse(200, "not json"), "files api: missing file_id"},
      {testing::JsonResponse(401, " invalid key\n"), "files api: HTTP 401: invalid key"},
      {testing::JsonResponse(400, "bad token=abcdefghijklmnopqrstuvwxyz"), "files api: HTTP 400: bad token=****"},
  };
  for (auto& c : cases) {
    server_.Enqueue(c.response);
    auto got = UploadUserDataFile(Background(), server_.url(), "k", false, "openai", "x.png", "img", &client_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Compared again after the rejected calls, to show that bad size or a blank key sends nothing.
  size_t before = server_.request_count();
  // One byte over the limit: 67,108,864 + 1. Removing a byte further down gives the largest
  // accepted size.
  std::string too_big((64u << 20) + 1, 'x');
  for (std::string_view image : {std::string_view(), std::string_view(too_big)}) {
    auto got = UploadUserDataFile(Background(), server_.url(), "k", false, "openai", "x.png", image, &client_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "files api image must be between 1 byte and 64 MiB");
  }
  auto no_key = UploadUserDataFile(Background(), server_.url(), " ", false, "openai", "x.png", "img", &client_);
  EXPECT_EQ(no_key.error().Message(), "files api: missing api key");
  EXPECT_EQ(server_.request_count(), before);

  auto refused = UploadUserDataFile(Background(), "http://127.0.0.1:1", "k", false, "openai", "x.png", "i", &client_);
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, as the rest is the transport's own wording.
  EXPECT_TRUE(refused.error().Message().starts_with("files api: Post \"http://127.0.0.1:1/files\": "))
      << refused.error().Message();

  // The largest image is sent.
  server_.Enqueue(testing::JsonResponse(200, R"({"id":"file-api-big"})"));
  too_big.pop_back();
  auto big = UploadUserDataFile(Background(), server_.url(), "k", false, "openai", "x.png", too_big, &client_);
  ASSERT_TRUE(big.ok()) << big.error().Message();
}

}  // namespace
}  // namespace tw::provider
