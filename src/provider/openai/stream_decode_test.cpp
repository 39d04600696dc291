#include "provider/openai/stream_decode.h"

#include <gtest/gtest.h>

namespace tw::provider::openai {
namespace {

// The fast decoder either gives up or agrees with the generic decoder.
TEST(StreamDecodeTest, AgreesWithTheGenericDecoder) {
  struct Case {
    std::string payload;
    bool fast;  // the fast decoder takes it
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"Hi \"x\" \u00e9 \ud83d\ude00 \n"},"finish_reason":null}]})", true},
      {R"({"id":"x","object":"chunk","choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""}}],"system_fingerprint":null})",
       true},
      {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","type":"function","extra_content":{"google":{"thought_signature":"s"}},"function":{"name":"n","arguments":"{\"a\":[1,2]}"}}]}}]})",
       true},
      {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":-1,"prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":null,"extra":[1.5e3,{"x":true}]}})",
       true},
      {R"({"usage":{"prompt_tokens":1},"usage":{"total_tokens":2}})", true},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":null})", true},
      {R"({"error":{"message":"overloaded","code":529}})", false},
      {R"({"choices":[{"index":1,"delta":{"content":"b"}},{"index":0,"delta":{"refusal":"no","content":null}}]})",
       true},
      {R"({"choices":[{"index":"0","delta":{}}]})", false},
      {R"(  {"choices":null,"usage":null,"error":null}  )", true},
      {R"({"choices":[null]})", true},
      {R"({"usage":{"prompt_tokens":1.5}})", false},
      {R"({"usage":{"prompt_tokens":1e2}})", false},
      {R"({"choices":"x"})", false},
      {R"({"error":"plain text"})", false},
      {R"({"ch\u006fices":[]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[)", false},
      {R"({"a":1} x)", false},
      {"null", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    streamResponse fast;
    const bool took = fastDecodeStreamResponse(c.payload, fast);
    EXPECT_EQ(took, c.fast) << c.payload;
    streamResponse generic;
    Error err = json::UnmarshalInto(c.payload, generic);
    if (took) {
      ASSERT_FALSE(err) << c.payload << ": " << err.Message();
      EXPECT_EQ(*json::Marshal(fast), *json::Marshal(generic)) << c.payload;
    }
  }
}

// JSON forbids raw control bytes in member names as in any string: the fast
// decoder must not take an event that the generic decoder refuses. Found by
// fuzzing: a single unescaped NUL as the name of an ignored member.
TEST(StreamDecodeTest, ControlBytesInMemberNamesAreRefused) {
  for (int b = 0; b < 0x20; ++b) {
    const std::string name(1, static_cast<char>(b));
    for (const std::string& payload :
         {"{\"" + name + "\":\"\"}", "{\"choices\":[{\"delta\":{\"x" + name + "\":1,\"content\":\"a\"}}]}",
          "{\"usage\":{\"" + name + "prompt_tokens\":1}}"}) {
      streamResponse fast;
      EXPECT_FALSE(fastDecodeStreamResponse(payload, fast)) << "byte " << b;
      streamResponse generic;
      EXPECT_TRUE(json::UnmarshalInto(payload, generic)) << "byte " << b;
    }
  }
  // Other bytes in names leave the decision to the generic decoder too.
  streamResponse fast;
  EXPECT_FALSE(fastDecodeStreamResponse("{\"caf\xc3\xa9\":1,\"choices\":[]}", fast));
  EXPECT_FALSE(fastDecodeStreamResponse("{\"\xff\":1}", fast));
  // A printable name with DEL is still a plain name.
  EXPECT_TRUE(fastDecodeStreamResponse("{\"a\x7f\":1,\"choices\":[]}", fast));
}

}  // namespace
}  // namespace tw::provider::openai
