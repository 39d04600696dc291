#include "secrets/redact.h"

#include <stdlib.h>

#include <functional>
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
      {"npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99", "npm_********************************sM99"},
      {"-----BEGIN EC PRIVATE KEY-----\nTn9UGKzEesg61SHE/qaQQ0NV3vTH1lS6V6+o9jl8zSOwW/rXL+iuItEnuj+hlrWB\n"
       "-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n[redacted]\n-----END EC PRIVATE KEY-----"},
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

// Lines of key material, as a key file holds them.
constexpr std::string_view kKeyLines[] = {
    "Tn9UGKzEesg61SHE/qaQQ0NV3vTH1lS6V6+o9jl8zSOwW/rXL+iuItEnuj+hlrWB",
    "8gpj7ktsjs0sW5uqSVZu9kK1V1miDZU4XcXF8cVGROoX9YE17swJaevAszj0OvEm",
    "MlrltQ10v7SUw9ZRLsAwNpSpw23c/l9wxUhm/g1Con+kS9DP4flFRyB9jf8Ef+iT",
    "l4TXX0UIbFNwJjHPzRB3==",
};

// The key lines joined by sep, each after gutter(line number).
std::string keyBody(std::string_view sep, const std::function<std::string(int)>& gutter = nullptr) {
  std::string out;
  for (size_t i = 0; i < std::size(kKeyLines); ++i) {
    if (i > 0) out += sep;
    if (gutter) out += gutter(static_cast<int>(i) + 2);
    out += kKeyLines[i];
  }
  return out;
}

// "head" + stars for the hidden bytes + "tail": a partial mask.
std::string partial(std::string_view head, size_t hidden, std::string_view tail) {
  return std::string(head) + std::string(hidden, '*') + std::string(tail);
}

TEST(RedactTest, MoreCredentialShapes) {
  const std::string rsa_begin = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string rsa_end = "-----END RSA PRIVATE KEY-----";
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string aws_masked = partial("wJal", 32, "EKEY");
  auto numbered = [](int n) { return "     " + std::to_string(n) + "\xE2\x86\x92"; };
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // A cloud provider's secret access key after its key name, "=" or ":",
      // quoted or not.
      {"aws_secret_access_key=" + aws, "aws_secret_access_key=" + aws_masked},
      {"AWS_SECRET_ACCESS_KEY: \"" + aws + "\"", "AWS_SECRET_ACCESS_KEY: \"" + aws_masked + "\""},
      {"aws_secret_access_key = '" + aws + "'\n", "aws_secret_access_key = '" + aws_masked + "'\n"},
      {"set aws_secret_access_key in ~/.aws/credentials", "set aws_secret_access_key in ~/.aws/credentials"},
      // Private key blocks: the key material goes, the markers stay.
      {rsa_begin + "\n" + keyBody("\n") + "\n" + rsa_end + "\n", rsa_begin + "\n[redacted]\n" + rsa_end + "\n"},
      {rsa_begin + "\r\n" + keyBody("\r\n") + "\r\n" + rsa_end, rsa_begin + "\r\n[redacted]\r\n" + rsa_end},
      {rsa_begin + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\n" + keyBody("\n") + "\n" +
           rsa_end,
       rsa_begin + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,[redacted]\n" + rsa_end},
      // A service account file: the block in a JSON string.
      {R"({"private_key": "-----BEGIN PRIVATE KEY-----\n)" + keyBody("\\n") +
           R"(\n-----END PRIVATE KEY-----\n", "x": 1})",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\n[redacted]\n-----END PRIVATE KEY-----\n", "x": 1})"},
      // A file read with its line numbers, and a search's "path:line:".
      {numbered(1) + "-----BEGIN OPENSSH PRIVATE KEY-----\n" + keyBody("\n", numbered) + "\n" + numbered(6) +
           "-----END OPENSSH PRIVATE KEY-----\n",
       numbered(1) + "-----BEGIN OPENSSH PRIVATE KEY-----\n" + numbered(2) + "[redacted]\n" + numbered(6) +
           "-----END OPENSSH PRIVATE KEY-----\n"},
      {"k.pem:1:" + rsa_begin + "\n" + keyBody("\n", [](int n) { return "k.pem:" + std::to_string(n) + ":"; }) +
           "\nk.pem:6:" + rsa_end,
       "k.pem:1:" + rsa_begin + "\nk.pem:2:[redacted]\nk.pem:6:" + rsa_end},
      // Cut off at either end: `head` and `tail` of a key file.
      {"-----BEGIN EC PRIVATE KEY-----\n" + keyBody("\n") + "\n", "-----BEGIN EC PRIVATE KEY-----\n[redacted]\n"},
      {"$ tail -3 key.pem\n" + keyBody("\n") + "\n-----END PRIVATE KEY-----\ndone",
       "$ tail -3 key.pem\n[redacted]\n-----END PRIVATE KEY-----\ndone"},
      // On one line, as an environment variable may hold it.
      {"KEY=-----BEGIN PRIVATE KEY----- " + keyBody(" ") + " -----END PRIVATE KEY-----",
       "KEY=-----BEGIN PRIVATE KEY----- [redacted] -----END PRIVATE KEY-----"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nComment: Alice's key (work)\n\n" + keyBody("\n") +
           "\n=Ab3x\n-----END PGP PRIVATE KEY BLOCK-----",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nComment: Alice's key (work)\n\n[redacted]\n=Ab3x\n"
       "-----END PGP PRIVATE KEY BLOCK-----"},
      // Public parts, code that names the markers and prose stay.
      {"-----BEGIN PUBLIC KEY-----\n" + keyBody("\n") + "\n-----END PUBLIC KEY-----\n",
       "-----BEGIN PUBLIC KEY-----\n" + keyBody("\n") + "\n-----END PUBLIC KEY-----\n"},
      {"-----BEGIN CERTIFICATE-----\n" + keyBody("\n") + "\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\n" + keyBody("\n") + "\n-----END CERTIFICATE-----"},
      {"if (line == \"" + rsa_begin + "\") {\n  " + keyBody("\n") + "\n}",
       "if (line == \"" + rsa_begin + "\") {\n  " + keyBody("\n") + "\n}"},
      {rsa_begin + " is the first line of a key file, " + rsa_end + " the last.",
       rsa_begin + " is the first line of a key file, " + rsa_end + " the last."},
      {"-----BEGIN rsa PRIVATE KEY-----\n" + keyBody("\n"), "-----BEGIN rsa PRIVATE KEY-----\n" + keyBody("\n")},
      // URL passwords: scheme, user and host stay.
      {"postgres://admin:s3cr3t-Pa55@db.internal:5432/app", "postgres://admin:[redacted]@db.internal:5432/app"},
      {"REDIS_URL='redis://:hunter2@cache:6379/0'", "REDIS_URL='redis://:[redacted]@cache:6379/0'"},
      {"https://u:p@ss@host/x", "https://u:[redacted]@host/x"},
      {"git clone https://oauth2:glpat-gtD7fGUOv8fwNfBb0jXx@gitlab.com/g/r.git",
       "git clone https://oauth2:[redacted]@gitlab.com/g/r.git"},
      {"ssh://git@github.com/x and https://user:@host/", "ssh://git@github.com/x and https://user:@host/"},
      {R"({"a":"http://h:1","b":"me@x.org"})", R"({"a":"http://h:1","b":"me@x.org"})"},
      {"http://host:8080/p?u=a:b@c and http://host:80 me@x.org",
       "http://host:8080/p?u=a:b@c and http://host:80 me@x.org"},
      {"1http://u:p@h", "1http://u:p@h"},
      // Token formats, each with its prefix and length.
      {"GITLAB_TOKEN=glpat-gtD7fGUOv8fwNfBb0jXx", "GITLAB_TOKEN=" + partial("glpa", 18, "0jXx")},
      {"glpat-gtD7fGUOv8fwNfBb0jX xglpat-gtD7fGUOv8fwNfBb0jXx",
       "glpat-gtD7fGUOv8fwNfBb0jX xglpat-gtD7fGUOv8fwNfBb0jXx"},
      {"//registry.npmjs.org/:_authToken=npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99\n",
       "//registry.npmjs.org/:_authToken=" + partial("npm_", 32, "sM99") + "\n"},
      {"npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM9 npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99a",
       "npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM9 npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99a"},
      {"key=AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5F&q=1", "key=" + partial("AIza", 31, "wB5F") + "&q=1"},
      {"AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5F", partial("AIza", 31, "wB5F")},
      {"AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5 AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5Fx",
       "AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5 AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5Fx"},
      {"STRIPE=sk_live_tLn99MHwP708dWgW5hQxdGlv rk_live_xzX3SCb8FNVgnX6JVR7siFTrUTLzFo",
       "STRIPE=" + partial("sk_l", 24, "dGlv") + " " + partial("rk_l", 30, "LzFo")},
      {"sk_live_tLn99MHwP708dWgW5hQxdGl sk_test_tLn99MHwP708dWgW5hQxdGlv xsk_live_tLn99MHwP708dWgW5hQxdGlv",
       "sk_live_tLn99MHwP708dWgW5hQxdGl sk_test_tLn99MHwP708dWgW5hQxdGlv xsk_live_tLn99MHwP708dWgW5hQxdGlv"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(RedactCredentialShapes(text), c.in != c.want) << c.in;
    EXPECT_EQ(text, c.want) << c.in;
    EXPECT_TRUE(c.in == c.want || MayHoldCredentialShape(c.in)) << c.in;
    // Redacting again changes nothing.
    EXPECT_FALSE(RedactCredentialShapes(text)) << text;
  }
}

// A stream of output with every shape, cut in two at every byte: the pieces
// out of the stream read as the whole text redacted at once, and a private
// key block is held back until its body ends.
TEST(RedactTest, ShapeStreamCutAnywhere) {
  ResetForTesting();
  auto numbered = [](int n) { return "     " + std::to_string(n) + "\xE2\x86\x92"; };
  const std::string text = "start\ntoken glpat-gtD7fGUOv8fwNfBb0jXx and AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5F\n" +
                           numbered(1) + "-----BEGIN RSA PRIVATE KEY-----\n" + keyBody("\n", numbered) + "\n" +
                           numbered(6) + "-----END RSA PRIVATE KEY-----\n" +
                           "db postgres://admin:s3cr3t-Pa55@db:5432/app sk_live_tLn99MHwP708dWgW5hQxdGlv\n" +
                           "-----BEGIN PRIVATE KEY-----\n" + keyBody("\n");
  std::string whole = text;
  ASSERT_TRUE(RedactCredentialShapes(whole));
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    CredentialShapeStream s;
    std::string out = s.Write(std::string_view(text).substr(0, cut));
    out += s.Write(std::string_view(text).substr(cut));
    out += s.Finish();
    ASSERT_EQ(out, whole) << "cut at " << cut;
  }
  // One byte at a time: nothing of a key's material leaves in any piece.
  CredentialShapeStream s;
  std::string out;
  for (char c : text) {
    const std::string piece = s.Write(std::string_view(&c, 1));
    for (std::string_view line : kKeyLines) EXPECT_EQ(piece.find(line.substr(0, 16)), std::string::npos) << piece;
    out += piece;
  }
  out += s.Finish();
  EXPECT_EQ(out, whole);
  // The first block goes out once its closing line came.
  CredentialShapeStream b;
  EXPECT_EQ(b.Write("-----BEGIN RSA PRIVATE KEY-----\n" + keyBody("\n") + "\n"), "");
  EXPECT_EQ(b.Write("-----END RSA PRIVATE KEY-----\nnext"),
            "-----BEGIN RSA PRIVATE KEY-----\n[redacted]\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(b.Finish(), "next");
}

// A block longer than the stream holds goes out in parts, each redacted.
TEST(RedactTest, ShapeStreamLongKeyBlock) {
  ResetForTesting();
  CredentialShapeStream s;
  std::string out = s.Write("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n");
  size_t lines = 0;
  while (lines * 65 < (200u << 10)) {
    out += s.Write(std::string(kKeyLines[lines % 3]) + "\n");
    ++lines;
  }
  out += s.Write("-----END PGP PRIVATE KEY BLOCK-----\nafter\n");
  out += s.Finish();
  for (std::string_view line : kKeyLines) EXPECT_EQ(out.find(line.substr(0, 16)), std::string::npos);
  EXPECT_TRUE(out.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n[redacted]\n")) << out.substr(0, 100);
  EXPECT_TRUE(out.ends_with("[redacted]\n-----END PGP PRIVATE KEY BLOCK-----\nafter\n")) << out;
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
      // The shortest values and runs the patterns take, and one byte less.
      {"the api key: a.b~c+d/e-f_", "the api key: ****"},
      {"the api key: a.b~c+d/e-f", "the api key: a.b~c+d/e-f"},
      {"id 0123456789abcdeF.", "id ****."},
      {"id 0123456789abcdF.", "id 0123456789abcdF."},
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
