#pragma once

// The vendor knowledge of the chat completions adapter: vendors recognised by
// URL host, the chat endpoint of a connection, model-name adjustments for
// Gemini and DeepSeek, DeepSeek's image and prefix-completion rules, the
// Gemini thought-signature test, the Kimi K3 contract, small effort tests,
// and the canonical endpoints of the StepFun step plan and TokenRhythm.
//
// A URL is parsed exactly as given (not trimmed); one that does not parse or
// has no host matches no vendor. Every function here is pure and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::provider::openai {

// --- vendor tests ------------------------------------------------------------

bool IsDeepSeek(std::string_view raw_url);     // DeepSeek's API host or a host under its domain
bool IsZhipu(std::string_view raw_url);        // Zhipu mainland or international host or domain
bool IsMiniMax(std::string_view raw_url);      // MiniMax's API host or a host under its domain
bool IsLongCat(std::string_view raw_url);      // LongCat's API host or a host under its domain
bool IsOllamaCloud(std::string_view raw_url);  // Ollama's domain itself or a host under it
bool IsMiMo(std::string_view raw_url);         // a MiMo endpoint (a host under the MiMo domain)
bool IsOpenAI(std::string_view raw_url);       // exactly OpenAI's API host (any case)
bool IsGeminiAPI(std::string_view raw_url);    // exactly the Gemini API host (any case)
bool IsTokenRhythm(std::string_view raw_url);  // exactly TokenRhythm's host (any case)
bool IsKimiAPI(std::string_view raw_url);      // exactly one of Kimi's two API hosts (any case)

// "deepseek-v4-flash-vision-exp" (trimmed, any case).
bool IsOfficialDeepSeekVisionModel(std::string_view model);
// DeepSeek's official image models and its text-only model (provider's tests).
bool IsOfficialDeepSeekImageModel(std::string_view model);
bool IsOfficialDeepSeekTextModel(std::string_view model);

// --- endpoints ---------------------------------------------------------------

// The canonical endpoint "https://<host>" + suffix of a StepFun step-plan
// (TokenRhythm) URL: https, the vendor's API host (any case), port absent or
// 443, no user information, query, fragment or unusual escapes, and a path
// the vendor knows. nullopt when the URL is not recognised.
std::optional<std::string> canonicalStepFunPlanEndpoint(std::string_view raw_url, std::string_view suffix);
std::optional<std::string> canonicalTokenRhythmEndpoint(std::string_view raw_url, std::string_view suffix);
std::optional<std::string> canonicalStepFunPlanChatURL(std::string_view raw_url);    // "/step_plan/v1/chat/completions"
std::optional<std::string> canonicalTokenRhythmChatURL(std::string_view raw_url);    // "/v1/chat/completions"
std::optional<std::string> CanonicalStepFunPlanModelsURL(std::string_view raw_url);  // "/step_plan/v1/models"
std::optional<std::string> CanonicalTokenRhythmModelsURL(std::string_view raw_url);  // "/v1/models"

// TokenRhythm's chat endpoint, else StepFun's, for a recognised URL.
std::optional<std::string> canonicalKnownVendorChatURL(std::string_view raw_url);

// The chat endpoint derived from a base URL: a recognised vendor's
// canonical endpoint, else the trimmed base without trailing "/" followed by
// "/chat/completions".
std::string normalizeChatURL(std::string_view base_url);

// The chat endpoint of a connection, from its base URL and its "request_url"
// setting (empty when unset): a recognised vendor endpoint, else a request
// URL that does not merely repeat the base, else normalizeChatURL.
std::string resolveOpenAIChatURL(std::string_view base_url, std::string_view request_url);

// --- model names -------------------------------------------------------------

// The trimmed model; on the Gemini API host without a leading "models/".
std::string normalizeModelID(std::string_view base_url, std::string_view model);

// "deepseek-v4.1-flash-expires-on-0910" for exactly
// "DeepSeek-V4.1-Flash-Expires-On-0910" on DeepSeek's plain https chat
// endpoint ("/chat/completions" or "/v1/chat/completions"); model otherwise.
std::string deepSeekChatWireModel(std::string_view chat_url, std::string_view model);

// DeepSeek's prefix-completion endpoint for a DeepSeek chat endpoint (same
// scheme, user information and host, path "/beta/chat/completions", no
// query or fragment); empty for every other endpoint.
std::string deepSeekPrefixChatURL(std::string_view chat_url);

// Whether images may be sent: off DeepSeek, the wish; on DeepSeek never for
// the official text model, else when wished, else (without model
// information) only for the official image models.
bool DeepSeekImageInputAllowed(bool base_is_deepseek, std::string_view endpoint, std::string_view model,
                               bool has_model_info, bool wish);

// Gemini's thought signatures apply: the Gemini API host, or a model one of
// whose "/"- and ":"-separated segments is "gemini" or begins with
// "gemini-" or "gemini_".
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model);

// --- efforts -----------------------------------------------------------------

// The Kimi K3 contract: protocol "kimi-k3" (already normalised), or the Kimi
// API host with the model "kimi-k3" (trimmed, any case).
bool usesKimiK3Contract(std::string_view reasoning_protocol, std::string_view base_url, std::string_view model);
// The effort list and whether it is explicit: under the contract the Kimi K3
// vocabulary (low, high, max), always explicit; else the configured list.
std::pair<std::vector<std::string>, bool> reasoningEffortVocabulary(bool kimi_k3,
                                                                    const std::vector<std::string>& configured);
// Under the contract an empty effort becomes "max".
std::string kimiK3ReasoningEffort(bool kimi_k3, std::string_view effort);
// "enabled" or "disabled" when the thinking setting, trimmed and lower-cased,
// is one of them; empty otherwise.
std::string configuredThinkingType(const std::string* thinking_setting);
// The effort (trimmed, any case) is among the list's entries (trimmed, any case).
bool supportsEffort(const std::vector<std::string>& efforts, std::string_view effort);
// Some entry, trimmed and lower-cased, is neither empty nor "auto".
bool hasExplicitSupportedEfforts(const std::vector<std::string>& efforts);

}  // namespace tw::provider::openai
