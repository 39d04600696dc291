// The documentation tells what this build does: the README's list of what
// is missing is the guide's (the guide is what the docs tool serves), no
// page says of a feature the build has that it is missing, and the list of
// subcommands the README calls available is the one the program's usage
// leaves unmarked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

const std::string kRoot = TW_SOURCE_ROOT;
constexpr std::string_view kNotYet = "## What this build does not do yet";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The section under heading, up to the next heading of its level.
std::string Section(const std::string& text, std::string_view heading) {
  const size_t at = text.find(std::string(heading) + "\n");
  if (at == std::string::npos) return "";
  const size_t end = text.find("\n## ", at + heading.size());
  return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Every page the docs tool serves, and the README.
std::vector<std::pair<std::string, std::string>> Pages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(kRoot + "/docs")) {
    if (e.path().extension() == ".md") out.emplace_back("docs/" + e.path().filename().string(), ReadAll(e.path()));
  }
  out.emplace_back("README.md", ReadAll(kRoot + "/README.md"));
  std::sort(out.begin(), out.end());
  return out;
}

// Sentences and list items, with their line breaks folded.
std::vector<std::string> Sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.find_first_not_of(' ') != std::string::npos) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool item_starts = c == '\n' && i + 2 < text.size() && text[i + 1] == '-' && text[i + 2] == ' ';
    if (item_starts || (c == '\n' && i + 1 < text.size() && text[i + 1] == '\n')) {
      flush();
      continue;
    }
    cur += c == '\n' ? ' ' : c;
    if ((c == '.' || c == ';' || c == ':') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n'))
      flush();
  }
  flush();
  return out;
}

TEST(DocsTruthE2E, TheReadmeListIsTheGuides) {
  const std::string readme = Section(ReadAll(kRoot + "/README.md"), kNotYet);
  const std::string guide = Section(ReadAll(kRoot + "/docs/GUIDE.md"), kNotYet);
  ASSERT_FALSE(readme.empty()) << "README.md has no \"" << kNotYet << "\" section";
  EXPECT_EQ(readme, guide) << "the README's list of what this build lacks and docs/GUIDE.md's have drifted apart";
  // A list, not a tour: every entry a short item.
  for (const std::string& item : Sentences(readme.substr(kNotYet.size()))) {
    EXPECT_LT(item.size(), 600u) << "too long for the list of what is missing: " << item;
  }
}

// What this build does, each with the way a page would deny it.
TEST(DocsTruthE2E, NoPageDeniesWhatTheBuildDoes) {
  struct Claim {
    const char* feature;
    const char* denial;  // ECMAScript, matched case-insensitively against one sentence
  };
  const Claim kClaims[] = {
      {"MCP servers", R"(mcp servers?\b[^;]*\b(are|is) not (part of|in) this build)"},
      {"subagents", R"(subagents?\b[^;]*\b(are|is) not (part of|in) this build)"},
      {"language servers", R"(language servers?\b[^;]*\b(are|is) not (part of|in) this build)"},
      {"skills", R"(\bskills\b[^;]*\b(are|is) not (part of|in) this build)"},
      {"plug-in hooks", R"(\bhooks\b[^;]*\b(are|is) not used)"},
      {"retries in the chat", R"(not retried in the chat|in the chat[^;]*not retried)"},
      {"the memory commands", R"(memory commands come later)"},
      {"plan mode", R"(no (/plan|plan mode))"},
      {"MCP servers (zh-CN)", R"(MCP 服务器.*不在本版本中)"},
      {"subagents (zh-CN)", R"(子智能体.*不在本版本中)"},
      {"retries in the chat (zh-CN)", R"(对话中不会重试)"},
  };
  for (const auto& [page, text] : Pages()) {
    for (const std::string& s : Sentences(text)) {
      for (const Claim& c : kClaims) {
        if (std::regex_search(s, std::regex(c.denial, std::regex::ECMAScript | std::regex::icase))) {
          ADD_FAILURE() << page << " says " << c.feature << " are missing, which this build has: " << s;
        }
      }
    }
  }
}

// Pages that only say a feature is missing name one the build lacks.
TEST(DocsTruthE2E, PlaceholderPagesNameMissingFeatures) {
  const std::set<std::string> kMissing = {"DESKTOP_ARCHITECTURE", "DESKTOP_BROWSER", "EXTENSIONS", "EXTENSION_PROTOCOL",
                                          "INDEPENDENT_SESSIONS"};
  for (const auto& [page, text] : Pages()) {
    if (text.find("This build does not have this yet.") == std::string::npos &&
        text.find("本版本尚未提供此功能") == std::string::npos)
      continue;
    std::string stem = std::filesystem::path(page).stem().string();
    if (const size_t dot = stem.find('.'); dot != std::string::npos) stem.resize(dot);
    EXPECT_TRUE(kMissing.count(stem)) << page << " says this build lacks a feature it has";
  }
}

class DocsCommandsE2E : public RunE2E {};

// The subcommands the README calls available are the ones the usage does
// not mark as missing.
TEST_F(DocsCommandsE2E, TheAvailableSubcommandsAreTheUsagesUnmarkedOnes) {
  const std::string readme = Section(ReadAll(kRoot + "/README.md"), kNotYet);
  const size_t from = readme.find("every subcommand other than");
  const size_t to = readme.find("answers", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> listed;
  const std::string span = readme.substr(from, to - from);
  const std::regex word("`([a-z-]+)`");
  for (auto it = std::sregex_iterator(span.begin(), span.end(), word); it != std::sregex_iterator(); ++it) {
    listed.insert((*it)[1]);
  }
  const Outcome help = Run({"--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  const std::regex usage_line(R"(^  tarnwick ([a-z][a-z-]*)\b(.*)$)");
  std::set<std::string> seen;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, usage_line) || !seen.insert(m[1]).second) continue;
    const bool marked = m[2].str().find("(not in this build yet)") != std::string::npos;
    if (marked) {
      EXPECT_FALSE(listed.count(m[1])) << "the README calls `" << m[1] << "` available; the usage marks it missing";
    } else {
      EXPECT_TRUE(listed.count(m[1])) << "the README calls `" << m[1] << "` missing; the usage offers it";
    }
  }
  EXPECT_GT(seen.size(), 5u) << help.out;
}

}  // namespace
}  // namespace tw
