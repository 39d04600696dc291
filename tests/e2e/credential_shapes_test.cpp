// Credentials that nobody registered, in the shapes that show them, and a
// registered key, printed by a command and read from files by the file tools
// in a real run: none of them reaches the provider, the session store (its
// log decoded) or the trajectory as written, while the text around them
// does.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "harness.h"
#include "session/frames.h"
#include "session/zstd_codec.h"

namespace tw {
namespace {

using namespace e2e;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JSON records of a framed session log, one after the other, each
// followed by its event's payload (which the record holds in base64).
std::string decodedFrames(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return "";
  session::FdSource src(fd);
  Result<session::Decompressor> dec = session::Decompressor::New();
  EXPECT_TRUE(dec.ok());
  std::string out;
  int64_t offset = 0;
  while (dec.ok()) {
    Result<session::FrameRead> fr = session::readV4Frame(Background(), src, offset, *dec);
    EXPECT_TRUE(fr.ok()) << path << ": " << (fr.ok() ? "" : fr.error().Message());
    if (!fr.ok() || !fr->found) break;
    out += fr->json;
    out += '\n';
    Result<json::Value> record = json::Value::Parse(fr->json);
    EXPECT_TRUE(record.ok()) << fr->json;
    std::optional<json::Value> event = record.ok() ? record->Find("event") : std::nullopt;
    std::optional<json::Value> payload = event ? event->Find("payload") : std::nullopt;
    if (payload && payload->IsString()) {
      Result<std::string> decoded = Base64Decode(payload->AsString());
      EXPECT_TRUE(decoded.ok()) << fr->json;
      if (decoded.ok()) out += *decoded + "\n";
    }
    offset += fr->consumed;
  }
  ::close(fd);
  return out;
}

// Key material, as a key file holds it.
const std::vector<std::string> kKeyLines = {
    "MIIEpAIBAAKCAQEAx3Lm9Qw2Er5Ty8Ui1Op4As7Df0Gh6Jk2ZxQz8rT5vW2xY7bN",
    "4mK9pL3sD6fG1hJ0aEnNq4Rt7Yu1Io3Pa6Sd9Fg2Hj5Kl8Zx0Cv+Xk3Lm9Qw2Er5",
    "Ty8Ui1Op4As7Df0Gh6Jk2Zx/Q8wV3bN6mK1pL4sD7fG0hJ3aEnNq5Rt8Yu2Io4Pa",
    "7Sd0Fg3Hj6Kl9Zx1Cv4Xk5Lm8Qw1Er4Ty7Ui0Op3As6Df9Gh5Jk1ZxQ2w==",
};

std::string keyFile(const std::string& label) {
  std::string out = "-----BEGIN " + label + "-----\n";
  for (const std::string& line : kKeyLines) out += line + "\n";
  return out + "-----END " + label + "-----\n";
}

class CredentialShapesE2E : public RunE2E {
 protected:
  // One run whose model makes the calls one after the other, then answers;
  // gives every tool result as the last request carried it.
  std::vector<std::string> RunCalls(const std::vector<std::pair<std::string, std::string>>& calls,
                                    const std::string& trajectory) {
    for (size_t i = 0; i < calls.size(); ++i) {
      server_.Enqueue(
          StreamResponse(Sse({ToolCall("call_" + std::to_string(i), calls[i].first, calls[i].second), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    Outcome o = Run({"run", "--trajectory", trajectory, "go"});
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> out;
    if (server_.request_count() != calls.size() + 1) {
      ADD_FAILURE() << "requests: " << server_.request_count();
      return out;
    }
    json::Value msgs = *Body(server_.request_count() - 1).Find("messages");
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Str(msgs.At(i), "role") == "tool") out.push_back(Str(msgs.At(i), "content"));
    }
    EXPECT_EQ(out.size(), calls.size());
    return out;
  }

  // Every place a run's bytes reach, by name: the requests, the trajectory
  // and every file of the state home, with the session logs also decoded
  // (their decoded frames also go to session_log).
  std::vector<std::pair<std::string, std::string>> PlacesWritten(const std::string& trajectory,
                                                                 std::string& session_log) {
    std::vector<std::pair<std::string, std::string>> places;
    for (const testing::RecordedRequest& r : server_.requests()) places.emplace_back("request", r.body);
    places.emplace_back("trajectory", readAll(trajectory));
    for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
      if (!e.is_regular_file()) continue;
      const std::string path = e.path().string();
      const std::string bytes = readAll(path);
      places.emplace_back(path, bytes);
      if (bytes.starts_with(session::kFrameMagic)) {
        places.emplace_back(path + " (decoded)", decodedFrames(path));
        session_log += places.back().second;
      }
    }
    return places;
  }
};

TEST_F(CredentialShapesE2E, PrintedAndReadCredentialsNeverLeaveAsWritten) {
  struct Secret {
    std::string line;   // as the file holds it
    std::string value;  // what must never leave
  };
  const std::vector<Secret> secrets = {
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY"},
      {"export AWS_SECRET_ACCESS_KEY=\"Zq8rT5vW2xY7bN4mK9pL3sD6fG1hJ0aE+Xk3Lm9Q\"",
       "Zq8rT5vW2xY7bN4mK9pL3sD6fG1hJ0aE+Xk3Lm9Q"},
      {"DATABASE_URL=postgres://admin:S3cretPa55word@db.internal:5432/app", "S3cretPa55word"},
      {"GITLAB_TOKEN=glpat-gtD7fGUOv8fwNfBb0jXx", "glpat-gtD7fGUOv8fwNfBb0jXx"},
      {"//registry.npmjs.org/:_authToken=npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99",
       "npm_KwzEInncIIA3ANxN9K3KSU9Mi4roNL89sM99"},
      {"MAPS_KEY=AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5F", "AIzaxmCu1VShIqmArIntn9oX98WHgCtzC1uwB5F"},
      {"STRIPE_KEY=sk_live_tLn99MHwP708dWgW5hQxdGlv", "sk_live_tLn99MHwP708dWgW5hQxdGlv"},
      {"STRIPE_RESTRICTED=rk_live_xzX3SCb8FNVgnX6JVR7siFTrUTLzFo", "rk_live_xzX3SCb8FNVgnX6JVR7siFTrUTLzFo"},
  };
  std::string creds;
  for (const Secret& s : secrets) creds += s.line + "\n";
  creds += "creds-end\n";
  std::ofstream(JoinPath(ws_, "creds.txt")) << creds;
  std::ofstream(JoinPath(ws_, "deploy-key.txt")) << keyFile("RSA PRIVATE KEY");
  std::ofstream(JoinPath(ws_, "service.json"))
      << R"({"type": "service_account", "private_key": ")" << ReplaceAll(keyFile("PRIVATE KEY"), "\n", "\\n")
      << R"(", "client_email": "svc@example.iam"})" << "\n";

  const std::string trajectory = JoinPath(ws_, "t.jsonl");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"bash", R"({"command":"cat creds.txt deploy-key.txt service.json; echo printed-all"})"},
      {"bash", R"({"command":"head -n 3 deploy-key.txt; echo cut; tail -n 3 deploy-key.txt; echo tail-done"})"},
      {"read_file", R"({"path":"creds.txt"})"},
      {"read_file", R"({"path":"deploy-key.txt"})"},
      {"read_file", R"({"path":"service.json"})"},
      {"grep", R"({"pattern":".","path":"deploy-key.txt"})"},
      // A background command's output, kept in the session as it runs.
      {"bash", R"({"command":"cat creds.txt deploy-key.txt; echo job-done","run_in_background":true})"},
      {"job_output", R"({"job_id":"bash-1","wait":true,"timeout_ms":60000})"},
  };
  const std::vector<std::string> results = RunCalls(calls, trajectory);
  ASSERT_EQ(results.size(), calls.size());
  // The text around the credentials reaches the model: the markers of the
  // key blocks, the names of the keys, scheme, user and host of the URL.
  EXPECT_NE(results[0].find("printed-all"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("tail-done"), std::string::npos) << results[1];
  EXPECT_NE(results[7].find("job-done"), std::string::npos) << results[7];
  for (size_t i : {0u, 2u}) {
    EXPECT_NE(results[i].find("postgres://admin:[redacted]@db.internal:5432/app"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("aws_secret_access_key = wJal"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("creds-end"), std::string::npos) << results[i];
  }
  for (size_t i : {0u, 3u}) {
    EXPECT_NE(results[i].find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("-----END RSA PRIVATE KEY-----"), std::string::npos) << results[i];
  }
  EXPECT_NE(results[4].find(R"("private_key": "-----BEGIN PRIVATE KEY-----\n[redacted]\n-----END PRIVATE KEY-----\n")"),
            std::string::npos)
      << results[4];

  std::string session_log;
  const std::vector<std::pair<std::string, std::string>> places = PlacesWritten(trajectory, session_log);
  // The places searched hold the tools' output, each as it came.
  EXPECT_TRUE(Contains(session_log, "printed-all")) << session_log.substr(0, 2000);
  EXPECT_TRUE(Contains(session_log, "creds-end"));
  EXPECT_TRUE(Contains(readAll(trajectory), "printed-all"));
  EXPECT_TRUE(Contains(readAll(trajectory), "tail-done"));

  std::vector<std::string> never;
  for (const Secret& s : secrets) never.push_back(s.value);
  never.insert(never.end(), kKeyLines.begin(), kKeyLines.end());
  for (const auto& [where, text] : places) {
    for (const std::string& v : never) {
      // As written, and as JSON may write it.
      EXPECT_EQ(text.find(v), std::string::npos) << v << " in " << where;
      EXPECT_EQ(text.find(ReplaceAll(v, "/", "\\/")), std::string::npos) << v << " in " << where;
    }
  }
}

// A registered key inside tool outputs of many kilobytes, with line ends,
// quotes and HTML characters around it (escapes in every JSON that carries
// them), reaches no request, no event of the trajectory and no record of the
// session store as written; its placeholder does.
TEST_F(CredentialShapesE2E, ARegisteredKeyInLargeToolOutputsIsMaskedEverywhere) {
  const std::string key = "sk-acme-7f3a9c2e5b1d4f6a8c0e2b4d";
  home_.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=" + key + "\n", 0600);
  std::string text;
  for (int i = 0; text.size() < 24 * 1024; ++i) {
    text += "line " + std::to_string(i) + ": \"quoted\" <b>&amp;</b>\tfiller text\n";
    if (i == 200) text += "the key is " + key + "\n";
  }
  std::ofstream(JoinPath(ws_, "big.txt")) << text;
  std::ofstream(JoinPath(ws_, "plain.txt")) << ReplaceAll(text, key, "no-key-here");

  const std::string trajectory = JoinPath(ws_, "t.jsonl");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"read_file", R"({"path":"big.txt"})"},
      {"bash", R"({"command":"cat big.txt; echo printed-all"})"},
      {"read_file", R"({"path":"plain.txt"})"},
      {"read_file", R"({"path":"big.txt"})"},
  };
  const std::vector<std::string> results = RunCalls(calls, trajectory);
  ASSERT_EQ(results.size(), calls.size());
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_TRUE(Contains(results[i], "the key is [secret:ACME_API_KEY]")) << results[i].substr(0, 2000);
  }
  EXPECT_TRUE(Contains(results[1], "printed-all"));
  EXPECT_TRUE(Contains(results[2], "no-key-here"));

  std::string session_log;
  const std::vector<std::pair<std::string, std::string>> places = PlacesWritten(trajectory, session_log);
  EXPECT_TRUE(Contains(session_log, "[secret:ACME_API_KEY]")) << session_log.substr(0, 2000);
  EXPECT_TRUE(Contains(session_log, "printed-all"));
  EXPECT_TRUE(Contains(readAll(trajectory), "[secret:ACME_API_KEY]"));
  for (const auto& [where, bytes] : places) EXPECT_EQ(bytes.find(key), std::string::npos) << "the key in " << where;
}

}  // namespace
}  // namespace tw
