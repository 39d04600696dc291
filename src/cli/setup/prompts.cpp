/*
 * Runs the question dialogues that turn typed answers, or a model list fetched from a base URL,
 * into one provider entry and its key. dialogueFor picks the texts and the naming prefix for one
 * of the two provider kinds, so both kinds share manualWith and fromURL. The method menu leads
 * into one of these, and fromURL falls back to manualWith when the fetch fails or lists nothing,
 * passing on the answers already given. Both finish in newProviderPromptResult, while a missing
 * URL or model ends the dialogue with an error. Nothing is kept between calls.
 */
#include "cli/setup/prompts.h"

#include <charconv>
#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/strings.h"
#include "cli/menu/menu.h"
#include "cli/render/theme.h"
#include "cli/setup/slugs.h"
#include "config/config.h"
#include "config/credentials.h"
#include "i18n/messages.h"
#include "netclient/proxy.h"

namespace tw::cli::setup {

namespace {

// What tells the two dialogues apart.
struct dialogue {
  bool anthropic = false;
  // kind is stored in the entry, prefix starts the provider name and so the derived variable name,
  // and word only fills message texts.
  std::string_view kind, prefix, word;
  // These references are bound to texts of the current messages, not to copies, so those texts
  // must outlive the dialogue.
  const std::string& methodLabel;
  const std::string& methodManual;
  const std::string& methodURL;
  const std::string& baseURL;
  const std::string& model;
  const std::string& keyEnv;
  const std::string& apiKey;
  const std::string& fetching;
  const std::string& found;
  const std::string& failed;
  const std::string& empty;
  const std::string& selectModels;
  const std::string& added;
};

dialogue dialogueFor(bool anthropic) {
  const i18n::Messages& m = i18n::Current();
  if (anthropic) {
    // The initialiser is positional. Nearly all values are texts, so two swapped lines would still
    // compile and show the wrong question; keep the order of the struct's fields.
    return {true,
            "anthropic",
            "anthropic",
            "anthropic",
            m.AnthropicAddMethodLabel,
            m.AnthropicMethodManual,
            m.AnthropicMethodURL,
            m.AnthropicPromptBaseURL,
            m.AnthropicPromptModel,
            m.AnthropicPromptKeyEnv,
            m.AnthropicPromptAPIKey,
            m.AnthropicFetchingModelsFmt,
            m.AnthropicFetchModelsSuccessFmt,
            m.AnthropicFetchModelsFailedFmt,
            m.AnthropicFetchEmpty,
            m.AnthropicSelectModelsLabel,
            m.AnthropicAddedFmt};
  }
  // Kind and prefix differ here: the entry is stored as kind "openai", but its name starts with
  // "custom", as in custom-localhost-8080.
  return {false,
          "openai",
          "custom",
          "custom",
          m.CustomAddMethodLabel,
          m.CustomMethodManual,
          m.CustomMethodURL,
          m.CustomPromptBaseURL,
          m.CustomPromptModel,
          m.CustomPromptKeyEnv,
          m.CustomPromptAPIKey,
          m.FetchingModelsFmt,
          m.FetchModelsSuccessFmt,
          m.FetchModelsFailedFmt,
          m.CustomFetchEmpty,
          m.SelectModelsLabel,
          m.CustomAddedFmt};
}

constexpr std::string_view kAnthropicKeyEnv = "ANTHROPIC_API_KEY";

std::string autoKeyEnv(const dialogue& d, std::string_view base_url) {
  if (d.anthropic) return std::string(kAnthropicKeyEnv);
  return apiKeyEnvFromProviderName(providerSlug(d.prefix, base_url));
}

// Pushes out buffered text before a step that waits, such as a menu or a fetch, so that the user
// has read what led up to it.
void flushAll() {
  std::cout.flush();
  std::cerr.flush();
}

// An empty known_ argument means that the question is asked. The order is fixed: URL, model,
// variable, key, window. The typed argument counts only together with known_env, since asking for
// the name overwrites it.
Result<promptedProvider> manualWith(const dialogue& d, lineReader& in, std::ostream& out, std::string_view known_url,
                                    std::string_view known_env, bool typed, std::string_view known_key) {
  out << "\n";
  std::string base_url(known_url);
  if (base_url.empty()) base_url = ask(in, out, d.baseURL, "");
  if (base_url.empty()) return Error::New("base URL is required");
  std::string model = ask(in, out, d.model, "");
  if (model.empty()) return Error::New("model name is required");
  // Worked out even when the variable is already known, because the result carries it as autoEnv.
  const std::string auto_env = autoKeyEnv(d, base_url);
  std::string env(known_env);
  if (env.empty()) {
    std::tie(env, typed) = promptAPIKeyEnvName(in, out, d.keyEnv, auto_env);
  } else if (!config::IsValidCredentialKey(env)) {
    // A name handed in skips the question and its check, so it is checked here; "my-key" ends the
    // dialogue.
    return Errorf("invalid API key variable name %q", env);
  }
  std::string key(known_key);
  // A key left blank in the URL dialogue arrives empty and is therefore asked for once more.
  if (key.empty()) key = menu::askSecret(in, out, d.apiKey);
  config::ProviderEntry entry;
  entry.kind = std::string(d.kind);
  entry.name = providerSlug(d.prefix, base_url);
  entry.base_url = base_url;
  entry.model = model;
  entry.api_key_env = env;
  entry.context_window = askContextWindow(in, out);
  out << "  " << render::green(Sprintf(d.added, entry.name + "/" + model)) << "\n";
  out.flush();
  return newProviderPromptResult(std::move(entry), key, typed, auto_env);
}

Result<promptedProvider> fromURL(const dialogue& d, const netclient::ProxySpec& proxy) {
  lineReader& in = std::cin;
  std::ostream& out = std::cout;
  out << "\n";
  std::string base_url = ask(in, out, d.baseURL, "");
  if (base_url.empty()) return Error::New("base URL is required");
  const std::string auto_env = autoKeyEnv(d, base_url);
  auto [env, typed] = promptAPIKeyEnvName(in, out, d.keyEnv, auto_env);
  std::string key = menu::askSecret(in, out, d.apiKey);
  out << "  " << render::dim(Sprintf(d.fetching, d.word)) << "\n";
  flushAll();
  // The context gives the fetch ten seconds. It is cancelled as soon as the fetch returns, not
  // left open while the user answers the remaining questions.
  Result<std::vector<std::string>> models = [&] {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    Result<std::vector<std::string>> got = fetchModelListCompat(ctx, base_url, key, proxy);
    cancel();
    return got;
  }();
  if (!models.ok()) {
    std::cerr << "  " << render::dim(Sprintf(d.failed, d.word, models.error())) << "\n";
    flushAll();
    // typed goes along with the variable, so the result still tells whether the user chose that
    // name.
    return manualWith(d, in, out, base_url, env, typed, key);
  }
  // An empty list is a successful fetch, so it needs its own test before a menu without items
  // would be shown.
  if (models->empty()) {
    std::cerr << "  " << render::dim(d.empty) << "\n";
    flushAll();
    return manualWith(d, in, out, base_url, env, typed, key);
  }
  out << "  " << render::green(Sprintf(d.found, static_cast<int64_t>(models->size()), d.word)) << "\n";
  std::vector<menu::menuItem> items;
  for (const std::string& id : *models) items.push_back({id, ""});
  flushAll();
  Result<std::vector<int>> chosen = menu::selectMany(Sprintf(d.selectModels, d.word), items);
  if (!chosen.ok() || chosen->empty()) return Error::New("no models selected");
  config::ProviderEntry entry;
  entry.kind = std::string(d.kind);
  entry.name = providerSlug(d.prefix, base_url);
  entry.base_url = base_url;
  // The chosen numbers are positions in *models. The first one in the order selectMany returned
  // becomes the entry's model; front() relies on the test for an empty choice above.
  for (int i : *chosen) entry.models.push_back((*models)[static_cast<size_t>(i)]);
  entry.model = entry.models.front();
  entry.api_key_env = env;
  entry.context_window = askContextWindow(in, out);
  out << "  " << render::green(Sprintf(d.added, entry.name + "/" + entry.model)) << "\n";
  out.flush();
  return newProviderPromptResult(std::move(entry), key, typed, auto_env);
}

Result<promptedProvider> withMethodMenu(bool anthropic, const netclient::ProxySpec& proxy) {
  const dialogue d = dialogueFor(anthropic);
  flushAll();
  // The result is the item's position: 0 is manual, 1 is URL. Reordering the items means changing
  // the test below too.
  TW_ASSIGN_OR_RETURN(int chosen, menu::selectOne(d.methodLabel, {{d.methodManual, ""}, {d.methodURL, ""}}));
  if (chosen == 1) return fromURL(d, proxy);
  return manualWith(d, std::cin, std::cout, "", "", false, "");
}

}  // namespace

promptedProvider newProviderPromptResult(config::ProviderEntry entry, std::string_view api_key, bool typed,
                                         std::string auto_env) {
  promptedProvider r;
  // The variable name is read from the entry before the next line moves the entry away, so these
  // two lines cannot be swapped.
  if (!entry.api_key_env.empty() && !api_key.empty()) r.keys[entry.api_key_env] = std::string(api_key);
  r.entries.push_back(std::move(entry));
  r.typed = typed;
  r.autoEnv = std::move(auto_env);
  return r;
}

int64_t askContextWindow(lineReader& in, std::ostream& out) {
  const std::string answer = ask(in, out, i18n::Current().CustomPromptWindow, std::to_string(kDefaultContextWindow));
  // text is a view into answer, which therefore has to stay a named string until parsing is done.
  std::string_view text = TrimSpace(answer);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12k" yields 12 with end short
  // of the text and is refused by the second test. "-5" parses fully and fails the last one. A
  // blank answer or a number beyond int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return kDefaultContextWindow;
  return value;
}

Result<promptedProvider> promptCustomProvider(const netclient::ProxySpec& proxy) {
  return withMethodMenu(false, proxy);
}
Result<promptedProvider> promptAnthropicProvider(const netclient::ProxySpec& proxy) {
  return withMethodMenu(true, proxy);
}
Result<promptedProvider> promptCustomProviderFromURL(const netclient::ProxySpec& proxy) {
  return fromURL(dialogueFor(false), proxy);
}
Result<promptedProvider> promptAnthropicProviderFromURL(const netclient::ProxySpec& proxy) {
  return fromURL(dialogueFor(true), proxy);
}
Result<promptedProvider> promptCustomProviderManualWith(lineReader& in, std::ostream& out, std::string_view base_url,
                                                        std::string_view key_env, bool typed,
                                                        std::string_view api_key) {
  return manualWith(dialogueFor(false), in, out, base_url, key_env, typed, api_key);
}
Result<promptedProvider> promptAnthropicProviderManualWith(lineReader& in, std::ostream& out, std::string_view base_url,
                                                           std::string_view key_env, bool typed,
                                                           std::string_view api_key) {
  return manualWith(dialogueFor(true), in, out, base_url, key_env, typed, api_key);
}
Result<promptedProvider> promptCustomProviderManual() {
  return promptCustomProviderManualWith(std::cin, std::cout, "", "", false, "");
}
Result<promptedProvider> promptAnthropicProviderManual() {
  return promptAnthropicProviderManualWith(std::cin, std::cout, "", "", false, "");
}

}  // namespace tw::cli::setup
