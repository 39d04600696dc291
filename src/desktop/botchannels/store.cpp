/*
 * Stores the saved bot connections, secrets included, as one JSON list in connections.json. Edit
 * takes a lock, reads the current list, hands it to the caller's function, checks the result and
 * replaces the file; Read follows the same decoding without the lock. checkList runs on both ways,
 * so a list that could not be read back is not written. Secrets met during an edit are registered
 * with the mask under their connection's label.
 */
#include "desktop/botchannels/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "desktop/botchannels/replace.h"
#include "fileutil/private_dirs.h"
#include "identitylock/identitylock.h"
#include "secrets/mask.h"

namespace tw::desktop::botchannels {

TW_JSON_DEFINE(Config);

namespace {

constexpr Duration kEditLockWait = std::chrono::seconds(3);

bool fullMatch(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Built on first use and never destroyed, so it stays usable while the program shuts down. The
// pattern needs no anchors because fullMatch covers the whole text.
const RE2& idPattern() {
  static const RE2* re = new RE2("[a-zA-Z0-9_-]{1,64}");
  return *re;
}

const RE2& memberPattern() {
  static const RE2* re = new RE2("a-[0-9a-f]{16}");
  return *re;
}

bool blank(std::string_view s) {
  return TrimSpace(s).empty();
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length is given because a view made from the bare literal would stop at the NUL and miss
  // it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Empty passes: which identities are required depends on the mode, and Validate checks that
// separately.
bool identityOK(std::string_view s) {
  return s.size() <= 512 && !hasLineBreakOrNul(s);
}

bool addressOK(std::string_view s) {
  return !blank(s) && s.size() <= 256 && !hasLineBreakOrNul(s);
}

bool secretOK(std::string_view s) {
  return !blank(s) && s.size() <= kMaxSecretBytes;
}

// Every rule of a readable store over a list, with Read's texts.
Error checkList(const std::vector<Saved>& list) {
  if (list.size() > kMaxConnections) return Error::New("too many saved bot connections");
  std::set<std::string_view> seen;
  for (const Saved& s : list) {
    // insert reports false for an ID already seen, so duplicates are refused too. The set holds
    // views into the list, which must not change meanwhile.
    if (Validate(s.config) || !seen.insert(s.config.id).second || !secretOK(s.secret)) {
      return Error::New("invalid saved bot connection");
    }
  }
  return Error();
}

void rememberSecrets(const std::vector<Saved>& list) {
  std::vector<secrets::Labeled> values;
  values.reserve(list.size());
  for (const Saved& s : list) values.push_back({SecretLabel(s.config.id), s.secret});
  // Values of three bytes or less are ignored by the mask.
  secrets::RememberValues(values);
}

}  // namespace

std::string SecretLabel(std::string_view id) {
  return "BOT_" + std::string(id);
}

// The first broken rule decides the text returned. A returned error is true in a condition, which
// is how checkList uses it.
Error Validate(const Config& c) {
  if (!fullMatch(c.id, idPattern())) return Error::New("invalid connection ID");
  if (blank(c.name) || c.name.size() > 120) return Error::New("connection name is required (maximum 120 bytes)");
  if (c.provider == "feishu" || c.provider == "lark") {
    if (blank(c.app_id)) return Error::New("app ID is required");
    constexpr std::string_view kOpenID = "openid:";
    // A chat_id of "openid:u1" is accepted only with the sender_id "u1"; a bare "openid:" is
    // refused.
    if (c.chat_id.starts_with(kOpenID)) {
      const std::string_view rest = std::string_view(c.chat_id).substr(kOpenID.size());
      if (rest.empty() || rest != c.sender_id) {
        return Error::New("private chat recipient must match the allowed sender");
      }
    }
  } else if (c.provider != "telegram" && c.provider != "weixin") {
    return Error::New("unsupported bot provider");
  }
  // An empty mode counts as "follow".
  if (c.mode.empty() || c.mode == "follow") {
    if (blank(c.session_id) || c.session_id.starts_with("desktop-bot-")) {
      return Error::New("choose a shared local session, not another bot's dedicated session");
    }
  } else if (c.mode == "dedicated") {
    if (blank(c.model_ref) || blank(c.workspace_id)) return Error::New("dedicated bots require a model and workspace");
  } else if (c.mode == "member") {
    if (!fullMatch(c.member_id, memberPattern())) return Error::New("choose a team member");
  } else {
    return Error::New("unsupported bot model mode");
  }
  // Applies in every mode, so an identity the mode does not need is still limited to 512 bytes and
  // one line.
  if (!identityOK(c.session_id) || !identityOK(c.model_ref) || !identityOK(c.workspace_id)) {
    return Error::New("invalid bot session or model identity");
  }
  if (!addressOK(c.chat_id) || !addressOK(c.sender_id)) {
    return Error::New("session, allowed chat and allowed sender are required");
  }
  return Error();
}

Result<std::string> EncodeList(const std::vector<Saved>& list) {
  // Each record is its Config's members followed by the secret and the
  // enabled flag, in one object.
  std::string compact = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const Saved& s = list[i];
    TW_ASSIGN_OR_RETURN(std::string obj, json::Marshal(s.config));
    // An object {"m":1} is reopened and becomes {"m":1,"secret":"x","enabled":true}. The comma
    // added next relies on the config having written at least one member.
    obj.pop_back();  // the closing brace
    obj += ",\"secret\":";
    json::AppendQuoted(obj, s.secret);
    // A disabled connection is written without the member.
    if (s.enabled) obj += ",\"enabled\":true";
    obj += '}';
    if (i > 0) compact += ',';
    compact += obj;
  }
  compact += ']';
  return json::Indent(compact, "", "  ");
}

// The text null gives an empty list, but an empty text is not JSON and is invalid, unlike in
// DecodeReceipts.
Result<std::vector<Saved>> DecodeList(std::string_view text) {
  const Error invalid = Error::New("invalid bot configuration");
  if (text.size() > kMaxConfigBytes) return invalid;
  Result<json::Value> parsed = json::Value::Parse(text);
  if (!parsed.ok()) return invalid;
  std::vector<Saved> out;
  if (parsed->IsNull()) return out;
  if (!parsed->IsArray()) return invalid;
  const size_t n = parsed->size();
  // The room reserved is capped because checkList refuses longer lists anyway; a huge array must
  // not cause a huge allocation up front.
  out.reserve(std::min(n, kMaxConnections + 1));
  for (size_t i = 0; i < n; ++i) {
    const json::Value v = parsed->At(i);
    if (!v.IsObject()) return invalid;
    Saved s;
    if (json::UnmarshalValue(v, s.config)) return invalid;
    // A missing or null secret stays empty here and is then refused by checkList; a secret of
    // another type fails at once.
    if (std::optional<json::Value> secret = v.Find("secret"); secret && !secret->IsNull()) {
      if (!secret->IsString()) return invalid;
      s.secret = std::string(secret->AsString());
    }
    if (std::optional<json::Value> enabled = v.Find("enabled"); enabled && !enabled->IsNull()) {
      if (!enabled->IsBool()) return invalid;
      s.enabled = enabled->AsBool();
    }
    out.push_back(std::move(s));
  }
  TW_TRY(checkList(out));
  return out;
}

std::string Store::Path() const {
  return JoinPath(dir_, "connections.json");
}

Result<std::vector<Saved>> Store::Read() const {
  // One byte over the limit is allowed here, and DecodeList then refuses it by size. No lock is
  // needed, since replaceFile swaps the file whole.
  Result<std::string> raw = ReadWholeFile(Path(), 0, kMaxConfigBytes + 1);
  if (!raw.ok()) {
    // No file yet means no connections, so the first Edit starts from an empty list.
    if (ErrnoOf(raw.error()) == ENOENT) return std::vector<Saved>{};
    // Only the size limit is a fault of the content.
    if (ErrnoOf(raw.error()) == 0) return Error::New("invalid bot configuration");
    return Error::New("cannot read bot configuration");
  }
  return DecodeList(*raw);
}

Error Store::Edit(const Context& ctx, const EditFunc& edit) const {
  TW_TRY(fileutil::MakePrivateDirs(dir_));
  Result<identitylock::Release> lock =
      identitylock::AcquireWithExternalTimeout(ctx, JoinPath(dir_, "config.lock"), kEditLockWait);
  // Every failure to get the lock gets this text, not just the three-second timeout.
  if (!lock.ok()) return Error::New("bot configuration is busy");
  // Releases the lock on every return, and after replaceFile has finished on the last one.
  struct unlock {
    identitylock::Release& release;
    ~unlock() { release(); }
  } unlock_on_exit{*lock};

  // Read under the lock, so the edit builds on the latest list and does not undo another holder's
  // change.
  TW_ASSIGN_OR_RETURN(std::vector<Saved> current, Read());
  // Registered before the edit runs, so a secret that the edit replaces or removes is known to the
  // mask as well.
  rememberSecrets(current);
  TW_ASSIGN_OR_RETURN(std::vector<Saved> next, edit(std::move(current)));
  // Comes before the check, so the secrets of a refused list are registered too.
  rememberSecrets(next);
  TW_TRY(checkList(next));
  TW_ASSIGN_OR_RETURN(const std::string text, EncodeList(next));
  // Read refuses a larger file, so writing one would make the store unreadable.
  if (text.size() > kMaxConfigBytes) return Error::New("invalid bot configuration");
  return replaceFile(Path(), ".connections-", text);
}

}  // namespace tw::desktop::botchannels
