/*
 * Tests the English and Chinese text catalogs and the choice between them. The catalog tests walk
 * TextFields() and use its member pointers to read the same text from both catalogs, comparing
 * placeholders, sample formatting and selected exact wording. The language tests call
 * DetectLanguage with a setting and a controlled environment, then look at CurrentLanguage() and
 * Current(). That selection outlives a single call, as do the environment variables, so tests that
 * change them hold a LanguageEnv, which puts the variables back and selects English when it goes
 * out of scope.
 */
#include "i18n/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::i18n {
namespace {

// The verbs of every placeholder in text, in order ("%%" is not one).
std::vector<char> Placeholders(const std::string& text) {
  std::vector<char> verbs;
  // Stopping one short of the end means a lone '%' as the last character has no verb and is
  // ignored. Exactly one character after '%' is read, so "%5d" would give '5', which the verb
  // check in the catalog test rejects.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] != '%') verbs.push_back(text[i + 1]);
    // Steps over the character just read. Without this, the second '%' of "%%d" would start a new
    // placeholder and wrongly report a 'd'; with it, "%%d" yields nothing.
    ++i;
  }
  return verbs;
}

// Formats text with one sample argument per placeholder.
std::string FormatSample(const std::string& text) {
  const Error sample_err = Error::New("boom");
  std::vector<FmtArg> args;
  // Argument types follow the verbs: a number for 'd', an error for 'v' and a string for
  // everything else, including 's' and 'q'. "%s thinking… (%ds" therefore gets "x" and 42.
  for (char verb : Placeholders(text)) {
    if (verb == 'd') {
      args.emplace_back(42);
    } else if (verb == 'v') {
      args.emplace_back(sample_err);
    } else {
      args.emplace_back("x");
    }
  }
  // The length of a braced argument list is fixed at compile time, so each count needs its own
  // call.
  switch (args.size()) {
    case 0:
      return Sprintf(text, {});
    case 1:
      return Sprintf(text, {args[0]});
    case 2:
      return Sprintf(text, {args[0], args[1]});
    case 3:
      return Sprintf(text, {args[0], args[1], args[2]});
    case 4:
      return Sprintf(text, {args[0], args[1], args[2], args[3]});
    // Reads five elements, so it fits texts with exactly five placeholders. A text with more needs
    // another case, or its later placeholders get no argument.
    default:
      return Sprintf(text, {args[0], args[1], args[2], args[3], args[4]});
  }
}

TEST(CatalogTest, EveryPairHasTheSamePlaceholdersInTheSameOrder) {
  // Names of texts that take arguments although they lack the "Fmt" suffix. A new text of that
  // sort has to be listed here or the is_format check below fails.
  const std::set<std::string_view> formats_without_suffix = {
      "ReceiptMore",          "ToolApprovalChoices",        "BashPrefixChoices",
      "SelectModelsLabel",    "AnthropicSelectModelsLabel", "ProviderPickLabel",
      "UpgradeFetchFailed",   "UpgradeDownloadFailed",      "UpgradeChecksumFailed",
      "UpgradeExtractFailed", "UpgradeApplyFailed"};
  // Pins the size of the field table, so adding or removing a text means updating this number. The
  // assertion ends the test at once on a mismatch.
  ASSERT_EQ(TextFields().size(), 596u);
  int fmt_fields = 0;
  for (const TextField& field : TextFields()) {
    SCOPED_TRACE(std::string(field.name));
    const std::string& en = English().*(field.member);
    const std::string& zh = Chinese().*(field.member);
    EXPECT_FALSE(en.empty());
    EXPECT_FALSE(zh.empty());
    const std::vector<char> verbs = Placeholders(en);
    // Arguments are passed by position, so a translation must keep the order of verbs: {s, d}
    // against {d, s} fails here. Two placeholders with the same verb can trade meaning unnoticed,
    // as in "%d of %d".
    EXPECT_EQ(verbs, Placeholders(zh));
    for (char verb : verbs) EXPECT_TRUE(verb == 's' || verb == 'd' || verb == 'v' || verb == 'q') << verb;
    const bool is_format = field.name.ends_with("Fmt") || formats_without_suffix.count(field.name) > 0;
    // Counts by suffix alone; the names in formats_without_suffix are not part of the total
    // checked after the loop.
    if (field.name.ends_with("Fmt")) ++fmt_fields;
    // Works in both directions: a format name without placeholders fails, and so does a plain name
    // whose text contains one.
    EXPECT_EQ(!verbs.empty(), is_format);
    if (is_format) {
      // Takes "%!" in the output as the sign that a placeholder and its argument did not fit
      // together.
      EXPECT_EQ(FormatSample(en).find("%!"), std::string::npos) << FormatSample(en);
      EXPECT_EQ(FormatSample(zh).find("%!"), std::string::npos) << FormatSample(zh);
    }
  }
  EXPECT_EQ(fmt_fields, 138);
}

TEST(CatalogTest, QuotedTextsAreExact) {
  struct Case {
    // A pointer to member lets one row read the same text from either catalog.
    std::string Messages::* member;
    const char* en;
    // Null when only the English wording is pinned, as in the InterruptedRecovery row.
    const char* zh;
  };
  const Case cases[] = {
      {&Messages::WelcomeTitleFmt, "Welcome to %s", "欢迎使用 %s"},
      {&Messages::TurnCancelled, "cancelled — back to prompt", "已取消 — 回到提示符"},
      {&Messages::EmptyFinal, "No visible answer was produced; asking the assistant to respond again.",
       "没有生成可见回复，已要求助手重新作答。"},
      {&Messages::WelcomeTitleFmt, "Welcome to %s", "欢迎使用 %s"},
      {&Messages::TurnCancelled, "cancelled — back to prompt", "已取消 — 回到提示符"},
      {&Messages::EmptyFinal, "No visible answer was produced; asking the assistant to respond again.",
       "没有生成可见回复，已要求助手重新作答。"},
      {&Messages::ToolBudget, "Tool round limit reached; asking the assistant to summarize progress.",
       "工具调用轮数已达上限，已要求助手总结当前进展。"},
      {&Messages::UnappliedSteerFmt,
       "Guidance was not applied because the turn ended before it could be processed. Send it again if it is still "
       "needed:\n%s",
       "本条引导未能应用，因为当前回合在处理它之前已结束。如仍需要，请重新发送：\n%s"},
      {&Messages::ToolOutputTruncatedFmt, "tool output truncated: %d of %d bytes elided",
       "工具输出已截断：省略 %d 字节（共 %d 字节）"},
      {&Messages::ReceiptVerified, "nothing left unverified", "没有未经验证的部分"},
      {&Messages::ReceiptGapsHeader, "not verified:", "未验证:"},
      {&Messages::ReceiptRisksHeader, "declared risks:", "已申报的风险:"},
      {&Messages::ReceiptMore, "and %d more", "另有 %d 项"},
      {&Messages::ChatThoughtForFmt, "thought for %ds", "思考了 %d 秒"},
      {&Messages::ChatStatusThinkingFmt, "%s thinking… (%ds · Esc cancels)", "%s 思考中… (%d 秒 · Esc 取消)"},
      {&Messages::ReadStatusCoveredFmt, "reading %s · lines %s", "正在读取 %s · 已覆盖 %s 行"},
      {&Messages::ChatStatusIdle, "ready", "就绪"},
      {&Messages::RateBandPeak, "peak", "高峰"},
      {&Messages::RateBandOffPeak, "off-peak", "低峰"},
      {&Messages::RateBandMixed, "mixed rates", "混合档位"},
      {&Messages::ApprovalNeededFmt, "approval needed: %s", "需要审批：%s"},
      {&Messages::ToolApprovalChoices,
       "1. Allow once\n2. Allow %s for this session\n3. Deny\nChoose [1/2/3] (y/a/n also work)",
       "1. 本次允许\n2. 本会话允许 %s\n3. 拒绝\n选择 [1/2/3]（兼容 y/a/n）"},
      {&Messages::CompactionTitle, "Context compacted", "上下文已压缩"},
      {&Messages::CompactionAuto, "auto", "自动"},
      {&Messages::CompactionManual, "manual", "手动"},
      {&Messages::DiffFoldedFmt, "… +%d more lines", "… 还有 %d 行"},
      {&Messages::CmdLanguage, "switch CLI language", "切换 CLI 语言"},
      {&Messages::ArgLanguageAuto, "auto-detect from TARNWICK_LANG / locale",
       "从 TARNWICK_LANG / 系统 locale 自动检测"},
      {&Messages::LanguageChangedFmt, "language set to %s (resolved: %s)", "语言已设为 %s（当前解析为：%s）"},
      {&Messages::ErrorPrefix, "error:", "错误："},
      {&Messages::UnknownCommandFmt, "unknown command %q", "未知命令 %q"},
      {&Messages::ProtocolRecoveryLabel, "Recover from valid history", "从有效历史恢复"},
      {&Messages::ProviderErrAuth,
       "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env or run `tarnwick setup`.",
       "认证失败 (HTTP 401)：未读到 API key（缺失或未设置）。请在 .env 中配置密钥，或运行 `tarnwick setup`。"},
      {&Messages::ProviderErrContextOverflowFmt,
       "This request exceeds the shared context window: prompt %d + completion %d = %d tokens, but the window is %d. "
       "Compact, retry with a smaller output cap, fork, or rewind, then send again.",
       "请求超出共享上下文窗口：prompt %d + 输出 %d = %d tokens，窗口只有 "
       "%d。请压缩、用更小的输出上限重试、分叉或回溯后再发送。"},
      {&Messages::ProviderErrServerBusy,
       "Server busy (HTTP 503): the provider is overloaded. Please try again shortly.",
       "服务器繁忙 (HTTP 503)：服务端负载过高。请稍后再试。"},
      {&Messages::ResumeBadIndexFmt, "pick a session 1–%d (run /resume to list)",
       "请选择 1–%d 的会话（用 /resume 查看列表）"},
      {&Messages::UpgradeFetchFailed, "failed to check for updates: %v", "检查更新失败：%v"},
      {&Messages::UpgradeChecksumMismatchFmt, "SHA256 mismatch: got %s, want %s", "SHA256 不匹配：得到 %s，期望 %s"},
      {&Messages::InterruptedRecovery,
       "This turn was interrupted. Partial output is kept for reference; only completed tool pairs and a bounded "
       "recovery summary enter the next model turn. Inspect the workspace before continuing or reverting changes.",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(English().*(c.member), c.en);
    if (c.zh != nullptr) {
      EXPECT_EQ(Chinese().*(c.member), c.zh);
    }
  }
}

TEST(CatalogTest, ReceiptGapKindsHaveLabelsInBothLanguages) {
  const std::vector<std::string> kinds = {"unbacked_claim",      "unproven_criterion", "missing_check",
                                          "failed_verification", "stale_verification", "unverified_change",
                                          "unreviewed_change",   "declared_unverified"};
  // Equal sizes together with a successful lookup of every distinct kind below show that neither
  // catalog has a missing or an extra kind.
  ASSERT_EQ(English().ReceiptGapKinds.size(), kinds.size());
  ASSERT_EQ(Chinese().ReceiptGapKinds.size(), kinds.size());
  for (const std::string& kind : kinds) {
    EXPECT_FALSE(English().ReceiptGapKinds.at(kind).empty());
    EXPECT_FALSE(Chinese().ReceiptGapKinds.at(kind).empty());
  }
  EXPECT_EQ(English().ReceiptGapKinds.at("stale_verification"), "verified before the last change");
  EXPECT_EQ(Chinese().ReceiptGapKinds.at("declared_unverified"), "自己申报未验证");
}

TEST(CatalogTest, ProviderStatusMessage) {
  const Messages& en = English();
  // 403 has no text of its own and shares the one for 401.
  EXPECT_EQ(en.ProviderStatusMessage(403), en.ProviderStatusMessage(401));
  EXPECT_EQ(en.ProviderStatusMessage(401), en.ProviderErrAuth);
  EXPECT_EQ(en.ProviderStatusMessage(400), en.ProviderErrBadRequest);
  EXPECT_EQ(en.ProviderStatusMessage(402), en.ProviderErrInsufficientBalance);
  EXPECT_EQ(en.ProviderStatusMessage(404), en.ProviderErrNotFound);
  EXPECT_EQ(en.ProviderStatusMessage(422), en.ProviderErrUnprocessable);
  EXPECT_EQ(en.ProviderStatusMessage(429), en.ProviderErrRateLimited);
  EXPECT_EQ(en.ProviderStatusMessage(500), en.ProviderErrServer);
  EXPECT_EQ(en.ProviderStatusMessage(503), en.ProviderErrServerBusy);
  // A status without a mapped text, here 418, gives an empty string rather than a general message.
  EXPECT_EQ(en.ProviderStatusMessage(418), "");
  EXPECT_EQ(Chinese().ProviderStatusMessage(503), Chinese().ProviderErrServerBusy);
}

// Sets the four language variables for one test and restores them after.
class LanguageEnv {
 public:
  // A null argument removes the variable, while "" sets it to an empty value; the detection cases
  // use both.
  LanguageEnv(const char* tarnwick_lang, const char* lc_all, const char* lc_messages, const char* lang) {
    // Must stay in the same order as kNames, since both arrays are read with the same index.
    const char* values[] = {tarnwick_lang, lc_all, lc_messages, lang};
    for (size_t i = 0; i < 4; ++i) {
      const char* old = std::getenv(kNames[i]);
      // Copies the old value before the variable is changed, because the pointer from getenv may
      // not stay valid after setenv or unsetenv.
      saved_[i] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (values[i] != nullptr) {
        setenv(kNames[i], values[i], 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ~LanguageEnv() {
    for (size_t i = 0; i < 4; ++i) {
      // An empty optional means the variable was unset before, which is kept apart from a variable
      // that was set to "".
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
    // Restoring the variables does not undo the selected language, so English is chosen
    // explicitly. An explicit setting wins over the environment, so the restored values cannot
    // affect this call.
    DetectLanguage("en");
  }

 private:
  static constexpr const char* kNames[4] = {"TARNWICK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[4];
};

TEST(DetectLanguageTest, SettingThenEnvironmentInOrder) {
  struct Case {
    const char* setting;
    const char* tarnwick_lang;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  // The rows fix the precedence: setting, TARNWICK_LANG, LC_ALL, LC_MESSAGES, LANG. "auto" and ""
  // defer to the environment, and "C" is passed over, so LC_ALL=C with LANG=zh_TW.UTF-8 gives
  // "zh". A real locale does decide: LC_ALL=en_US.UTF-8 beats LC_MESSAGES=zh_CN.UTF-8 and gives
  // "en". "fr_FR" with a German LANG ends at "en".
  const Case cases[] = {
      {"auto", nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {"en", "zh", nullptr, nullptr, nullptr, "en"},
      {"", nullptr, "C", nullptr, "zh_TW.UTF-8", "zh"},
      {"", nullptr, nullptr, nullptr, nullptr, "en"},
      {"", "", "POSIX", "", "", "en"},
      {"  Chinese ", nullptr, nullptr, nullptr, nullptr, "zh"},
      {"中文", nullptr, nullptr, nullptr, nullptr, "zh"},
      {"English", nullptr, nullptr, nullptr, "zh_CN.UTF-8", "en"},
      {"", "zh_cn", "en_US.UTF-8", nullptr, nullptr, "zh"},
      {"", nullptr, "en_US.UTF-8", "zh_CN.UTF-8", nullptr, "en"},
      {"", nullptr, nullptr, "zh-Hans", "en_US.UTF-8", "zh"},
      {"fr_FR", nullptr, nullptr, nullptr, "de_DE.UTF-8", "en"},
  };
  for (const Case& c : cases) {
    // LANG may be null, and building a string from a null pointer is undefined, hence the
    // substitute text.
    SCOPED_TRACE(std::string("setting=") + c.setting + " LANG=" + (c.lang ? c.lang : "(unset)"));
    // Has to exist before DetectLanguage runs. It is destroyed at the end of each pass, so no row
    // sees the variables of the one before.
    LanguageEnv env(c.tarnwick_lang, c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(DetectLanguage(c.setting), c.want);
    EXPECT_EQ(CurrentLanguage(), c.want);
    const Messages& want_catalog = std::string_view(c.want) == "zh" ? Chinese() : English();
    // Compares addresses, so Current() must refer to the catalog object itself; a copy with equal
    // texts would fail.
    EXPECT_EQ(&Current(), &want_catalog);
  }
}

TEST(DetectLanguageTest, SwitchingBackRestoresEveryEnglishText) {
  LanguageEnv env(nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(DetectLanguage("zh"), "zh");
  // Confirms that Chinese was really in use, as otherwise the switch back would prove nothing.
  EXPECT_EQ(Current().ChatStatusIdle, "就绪");
  EXPECT_EQ(Current().ReceiptGapKinds.at("failed_verification"), "验证失败");
  ASSERT_EQ(DetectLanguage("en"), "en");
  for (const TextField& field : TextFields()) {
    EXPECT_EQ(Current().*(field.member), English().*(field.member)) << field.name;
  }
  // The gap labels are looked up by key and are not plain string members, so the loop over
  // TextFields() does not reach them.
  EXPECT_EQ(Current().ReceiptGapKinds, English().ReceiptGapKinds);
  // Checks against a literal, since the comparisons above set Current() against English() and
  // would still hold if both referred to one altered catalog.
  EXPECT_EQ(Current().ReceiptGapKinds.at("failed_verification"), "verification failed");
}

}  // namespace
}  // namespace tw::i18n
