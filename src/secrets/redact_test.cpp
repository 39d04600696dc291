#include "secrets/redact.h"

#include <stdlib.h>

#include <random>
#include <string>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "secrets/mask.h"

namespace tw::secrets {
namespace {

TEST(RedactTest, Shapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      // R1: URL user information.
      {"clone https://user:p%40ss@github.com/x/y.git now", "clone https://[redacted]@github.com/x/y.git now"},
      {"proxy socks5h://a@b@proxy:1080", "proxy socks5h://[redacted]@proxy:1080"},
      {"git+ssh://git@github.com:org/repo.git", "git+ssh://[redacted]@github.com:org/repo.git"},
      {"see 1http://u:p@h/x and http://@h and a@b://c", "see 1http://u:p@h/x and http://@h and a@b://c"},
      {"x.Y://u@h //v@w", "x.Y://[redacted]@h //v@w"},
      // R2: key-value scanner.
      {"password=hunter22", "password=[redacted]"},
      {"password=abcdefghijklmnopqrst", "password=abcd************qrst"},
      {"db_password: 'abcdefghijklmnopqrst' next", "db_password: 'abcd************qrst' next"},
      {R"({"api_key": "abcdefghijklmnopqrst", "n": 1})", R"({"api_key": "abcd************qrst", "n": 1})"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization: Bearer [redacted]"},
      {"X_AUTHORIZATION=token abc", "X_AUTHORIZATION=token [redacted]"},
      {"token=**** secret=[redacted]", "token=**** secret=[redacted]"},
      {"token=abcdefghijklm", "token=abcd*****jklm"},
      {"token=sk-abcdefghij", "token=sk-abc***ghij"},
      {"token=abcdefghijkl", "token=[redacted]"},
      {"user=alice&pass=1 token=a&b=c", "user=alice&pass=1 token=[redacted]"},
      {"pwd=/home/me", "pwd=/home/me"},
      {"DB_PWD=/home/me", "DB_PWD=[redacted]"},
      {"token= ", "token= "},
      // Partial masks keep whole characters: a character the 4-byte head
      // or tail would cut is hidden with the middle (one star per byte).
      {"password=a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "password=a\u00e9********\u00e9\u00e9"},
      {"password=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a\u00e9", "password=\u00e9\u00e9********a\u00e9"},
      {"password=\u4e16\u4e16\u4e16\u4e16\u4e16", "password=\u4e16*********\u4e16"},
      {"token=\U0001F600\U0001F600\U0001F600a", "token=\U0001F600********a"},
      {"token=sk-\u00e9\u00e9abcdefgh", "token=sk-\u00e9******efgh"},
      // R3: cookies.
      {"Cookie: sid=abc; theme=dark; Secure", "Cookie: sid=[redacted]; theme=[redacted]; Secure"},
      {"set-cookie=a=1", "set-cookie=a=[redacted]"},
      // R4: bearer tokens.
      {"bearer abcdefghijklmnop", "Bearer [redacted]"},
      {"Bearer abcdefghijklmnop", "Bearer abcd********mnop"},
      {"Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
      // R5: service key shapes.
      {"key sk-proj-abcdefghijklmnopqrst end", "key sk-pro******************qrst end"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123", "ghp_**************************0123"},
      {"github_pat_abcdefghijklmnopqrstuv", "gith*************************stuv"},
      {"xoxb-1234567890-abcdefghij", "xoxb******************ghij"},
      {"id AKIAABCDEFGHIJKLMNOP.", "id AKIA************MNOP."},
      {"xAKIAABCDEFGHIJKLMNOP", "xAKIAABCDEFGHIJKLMNOP"},
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl!", "jwt eyJh****************************dXJl!"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(RedactTest, CredentialShapesOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      // What the shapes alone show: keys, tokens, authorization headers and
      // the secret half of a cloud key pair.
      {"ANTHROPIC_API_KEY=sk-ant-api03-abcdefghijklmnopqrstuvwx",
       "ANTHROPIC_API_KEY=sk-ant***************************uvwx"},
      {"token ghp_abcdefghijklmnopqrstuvwxyz0123\n", "token ghp_**************************0123\n"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization: Bearer [redacted]"},
      {"authorization: Basic dXNlcjpw", "authorization: Basic [redacted]"},
      {"curl -H 'Authorization: token abc123'", "curl -H 'Authorization: token [redacted]'"},
      {"aws_access_key_id = AKIAABCDEFGHIJKLMNOP\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "aws_access_key_id = AKIA************MNOP\naws_secret_access_key = wJal********************************EKEY\n"},
      {R"({"AccessKeyId":"ASIAABCDEFGHIJKLMNOP","SecretAccessKey":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"})",
       R"({"AccessKeyId":"ASIA************MNOP","SecretAccessKey":"wJal********************************EKEY"})"},
      {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "export AWS_SECRET_ACCESS_KEY=wJal********************************EKEY"},
      // Everything Redact would take on a guess stays: ordinary code and
      // key=value text, URLs with user names, cookies.
      {"password = getPassword()\ntoken=abcdefghijklmnopqrst", "password = getPassword()\ntoken=abcdefghijklmnopqrst"},
      {"git clone https://user@host/x.git", "git clone https://user@host/x.git"},
      {"Cookie: sid=abc", "Cookie: sid=abc"},
      {"access granted; authorization pending", "access granted; authorization pending"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(RedactCredentialShapes(text), c.in != c.want) << c.in;
    EXPECT_EQ(text, c.want) << c.in;
  }
}

TEST(RedactTest, PartialMasksOfUTF8ValuesStayValidUTF8) {
  const std::string chars[] = {"a", "\u00e9", "\u4e16", "\U0001F600"};
  std::mt19937 rng(8);
  for (int round = 0; round < 2000; ++round) {
    std::string value;
    const int n = 4 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) value += chars[rng() % std::size(chars)];
    const std::string out = Redact("password=" + value);
    ASSERT_TRUE(ValidUTF8(out)) << value;
    if (value.size() > 12) {
      EXPECT_EQ(out.size(), std::string("password=").size() + value.size()) << value;
    }
  }
}

TEST(RedactTest, Credentials) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"password=abcdefghijklmnopqrst", "password=****"},
      {"the api key: ABCDEFGHIJKLMNOP", "the api key: ****"},
      {"Bearer abcdefghijklmnop", "Bearer ****"},
      {"run id 0123456789abcdefXY done", "run id **** done"},
      {"MixedCaseWordsHere!", "****!"},
      {"averyveryverylongword", "averyveryverylongword"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCredentials(c.in), c.want) << c.in;
}

TEST(RedactTest, ErrorAddsMask) {
  EXPECT_EQ(RedactError(Error()), "");
  ResetForTesting();
  RememberValues({{"team", "plainvalue"}});
  EXPECT_EQ(RedactError(Errorf("call with plainvalue: %w", Error::New("password=hunter22"))),
            "call with [secret:team]: password=[redacted]");
  ResetForTesting();
}

TEST(RedactTest, JSON) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"b":1.50e3,"a":"x","token":""})", R"({"a":"x","b":1.50e3,"token":""})"},
      {R"({"api_key":"v","nested":{"password":"p","ok":[1,"Bearer abcdefghijklmnop"]}})",
       R"({"api_key":"[redacted]","nested":{"ok":[1,"Bearer abcd********mnop"],"password":"[redacted]"}})"},
      {R"({"secret":{"inner":"password=hunter22"},"n":-0,"t":true,"z":null})",
       R"({"n":-0,"secret":{"inner":"password=[redacted]"},"t":true,"z":null})"},
      {R"(  ["<a&b>"]  )", R"(["\u003ca\u0026b\u003e"])"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    auto got = RedactJSON(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "not json", "{\"a\":1} trailing", "{\"a\":", std::string(20000, '[')}) {
    auto got = RedactJSON(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid diagnostic JSON");
  }
}

TEST(RedactTest, LongInputs) {
  // A 10 MiB line full of near-misses of every pattern.
  std::string line;
  while (line.size() < (10u << 20)) line += "token:= https://a@b Bearer x eyJ.x sk- ghp_ xox- AKIA a=b ";
  std::string out = RedactCredentials(line);
  EXPECT_FALSE(out.empty());
  // Many URLs without user information and no "@" anywhere: each must be
  // looked at alone, not the whole text before it.
  std::string urls;
  while (urls.size() < (10u << 20)) urls += "see http://h/x ";
  EXPECT_EQ(Redact(urls), urls);
  std::string word(10u << 20, 'a');
  EXPECT_EQ(Redact(word), word);
  EXPECT_EQ(RedactCredentials(word), word);
}

TEST(RedactTest, EnvKeySensitive) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"GH_TOKEN", true},
      {"TOKEN", true},
      {"token_file", true},
      {"TOKENIZER", false},
      {"OPENAI_API_KEY", true},
      {"MY-APIKEY", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"SSH_PRIVATE_KEY", true},
      {"DB_PASSWORD", true},
      {"PASSWD", true},
      {"CLIENT_SECRET", true},
      {"PWD", false},
      {"OLDPWD", false},
      {"DB_PWD", true},
      {"X-PWD-FILE", true},
      {"  GH_TOKEN  ", true},
      {"", false},
      {"PATH", false},
      {"HOME", false},
      {"MYTOKEN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvKeySensitive(c.name), c.want) << c.name;
}

TEST(RedactTest, FilterAndProcessEnv) {
  RegisterCredentialEnvKeys({"  my_provider_key ", ""});
  std::vector<std::string> env{"PWD=/work", "GH_TOKEN=x", "NOEQUALS", "My_Provider_Key=k", "HOME=/root", "OLDPWD=/"};
  EXPECT_EQ(FilterEnv(env), (std::vector<std::string>{"PWD=/work", "HOME=/root", "OLDPWD=/"}));

  setenv("TW_REDACT_TEST_TOKEN", "t", 1);
  setenv("MY_PROVIDER_KEY", "k", 1);
  auto has = [](const std::vector<std::string>& e, const std::string& prefix) {
    for (const auto& x : e) {
      if (x.starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_FALSE(FilterSubprocessEnv());
  std::vector<std::string> loose = ProcessEnv();
  EXPECT_TRUE(has(loose, "TW_REDACT_TEST_TOKEN="));
  EXPECT_FALSE(has(loose, "MY_PROVIDER_KEY="));
  SetFilterSubprocessEnv(true);
  std::vector<std::string> strict = ProcessEnv();
  SetFilterSubprocessEnv(false);
  EXPECT_FALSE(has(strict, "TW_REDACT_TEST_TOKEN="));
  EXPECT_FALSE(has(strict, "MY_PROVIDER_KEY="));
  EXPECT_TRUE(has(strict, "PATH="));
  unsetenv("TW_REDACT_TEST_TOKEN");
  unsetenv("MY_PROVIDER_KEY");
}

}  // namespace
}  // namespace tw::secrets
