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
      {R"({"error":{"message":"overloaded","code":529}})", true},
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

}  // namespace
}  // namespace tw::provider::openai
