#pragma once

// The bot connections of the desktop: a chat platform's bot account (Feishu,
// Lark, Telegram or Weixin) tied to the place where its messages become
// turns, the rules every stored connection keeps, and the store that holds
// the list in `connections.json` of one directory (the data home's
// `bot-channels`). The package knows nothing of the desktop application.
//
// Every secret that passes through Edit is registered with the process-wide
// secret mask under "BOT_<id>" before the file is written. Texts of errors
// are fixed English texts, shown to the user as they are.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::desktop::botchannels {

// The public part of a connection (what the shell may see besides the
// status fields).
struct Config {
  std::string id;
  std::string name;
  std::string provider;    // "feishu", "lark", "telegram" or "weixin"
  std::string app_id;      // Feishu and Lark only
  std::string session_id;  // the followed session, or the dedicated bot session ("desktop-bot-...")
  std::string chat_id;     // the one chat accepted; "openid:<open id>" for a Feishu/Lark private chat
  std::string sender_id;   // the one sender accepted
  std::string mode;        // "", "follow", "dedicated" or "member"
  std::string model_ref;
  std::string workspace_id;
  std::string member_id;  // "a-" and 16 lowercase hexadecimal digits
  std::string legacy_session_id;

  friend bool operator==(const Config&, const Config&) = default;
};
TW_JSON_RECORD(Config, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(provider, "provider"),
               TW_JSON_FIELD(app_id, "appId"), TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(chat_id, "chatId"),
               TW_JSON_FIELD(sender_id, "senderId"), TW_JSON_FIELD(mode, "mode", json::OmitEmpty),
               TW_JSON_FIELD(model_ref, "modelRef", json::OmitEmpty),
               TW_JSON_FIELD(workspace_id, "workspaceId", json::OmitEmpty),
               TW_JSON_FIELD(member_id, "memberId", json::OmitEmpty),
               TW_JSON_FIELD(legacy_session_id, "legacySessionId", json::OmitEmpty));

// One stored connection: the Config's members at the top level of its JSON
// object, then "secret" (the app secret or bot token) and "enabled"
// (omitted when false).
struct Saved {
  Config config;
  std::string secret;
  bool enabled = false;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The limits of a readable store.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
inline constexpr size_t kMaxConnections = 32;
inline constexpr size_t kMaxSecretBytes = 8192;

// The mask label of a connection's secret: "BOT_" + id.
std::string SecretLabel(std::string_view id);

// Checks a connection's settings; the first broken rule's text, e.g.
// "invalid connection ID" or "choose a shared local session, not another
// bot's dedicated session".
Error Validate(const Config& c);

// The list as connections.json holds it (two-space indentation).
Result<std::string> EncodeList(const std::vector<Saved>& list);
// Parses the text of connections.json and applies every rule of a readable
// store: "invalid bot configuration", "too many saved bot connections",
// "invalid saved bot connection". `null` and `[]` give an empty list.
Result<std::vector<Saved>> DecodeList(std::string_view text);

// The store of one directory. Holds no state besides the path: every Read
// reads the file again.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string Path() const;

  // The connections in file order. Takes no lock. A missing file is an
  // empty list; any other read failure "cannot read bot configuration".
  Result<std::vector<Saved>> Read() const;

  // The edit function: given the current list, the new one or an error.
  using EditFunc = std::function<Result<std::vector<Saved>>(std::vector<Saved> current)>;

  // Read-modify-write under `config.lock` (waits at most 3 seconds, then
  // "bot configuration is busy"). The function runs while the lock is held;
  // its error comes back unchanged and nothing is written. A new list that
  // Read would refuse is refused with Read's text and not written, so one
  // faulty caller cannot disable every bot. The file is replaced through a
  // temporary ".connections-*" file (mode 0600, flushed) and a rename; the
  // directory is made (0700) when missing.
  Error Edit(const Context& ctx, const EditFunc& edit) const;

 private:
  std::string dir_;
};

}  // namespace tw::desktop::botchannels
