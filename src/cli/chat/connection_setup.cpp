// The connection setup: a picker over the configured connections, then an
// overlay in which the API key is typed (shown as bullets only), tested
// with Ctrl+T and saved with Enter through the credential commit; a saved
// key is applied by rebuilding the controller. The key lives only in the
// overlay's record and the commands it starts; it is registered with the
// secret mask before it leaves the overlay, so an error that echoes it is
// shown masked.

#include <sys/random.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/credential_commit.h"
#include "config/load.h"
#include "config/model_runtime.h"
#include "secrets/mask.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

constexpr std::string_view kSetupSecretLabel = "connection setup key";

// Error texts as the chat shows them: with every known secret masked.
std::string maskedText(std::string_view text) {
  return secrets::Masker().String(text);
}

// Registers the trimmed key, so " sk-a " masks "sk-a" wherever an error repeats it. It must run
// before the key is handed to a command, because the error that comes back is shown through
// maskedText.
void rememberTypedKey(std::string_view key) {
  const std::string trimmed(TrimSpace(key));
  secrets::RememberValues({{std::string(kSetupSecretLabel), trimmed}});
}

// Walks back over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the last character.
// For "a" followed by the bytes C3 A9 it skips A9 at index 2 and returns 1; an empty string gives
// 0.
size_t lastCharStart(std::string_view s) {
  size_t i = s.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return 0;
}

}  // namespace

Result<std::string> newConnectionSetupRequestID() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from offset got until all 16 bytes are filled.
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", "", errno).Wrap("create save request");
    }
    got += static_cast<size_t>(n);
  }
  return "cli-" + HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// A failure shows only as a notice and leaves quickPick as it was; holdForConnectionSetup looks at
// quickPick afterwards to learn whether the picker opened.
void chatTUI::openConnectionSetup() {
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : std::string();
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) {
    notice("setup: " + maskedText(cfg.error().Message()));
    return;
  }
  // "p/m" gives "p". Without a slash, find returns npos and the whole reference is taken as the
  // connection name.
  const std::string active = modelRef.substr(0, modelRef.find('/'));
  quickPicker picker;
  picker.kind = "setup-provider";
  picker.title = "Configure connection";
  int selected = -1;
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    if (TrimSpace(p.name).empty()) continue;
    const size_t models = !p.models.empty() ? p.models.size() : (!p.model.empty() ? 1 : 0);
    if (models == 0) continue;
    quickPickerItem it;
    it.ID = p.name;
    it.Label = p.name;
    it.Description = Sprintf("%s \xc2\xb7 %d model(s)", p.kind, models);
    if (p.RequiresAPIKey() && p.APIKey().empty()) it.Description += " \xc2\xb7 key required";
    if (p.name == active) {
      it.Status = "active";
      // The index counts picker rows, not configured providers, because skipped entries take no
      // row. It is read before push_back, so it is the row this item is about to get.
      if (selected < 0) selected = static_cast<int>(picker.items.size());
    }
    picker.items.push_back(std::move(it));
  }
  if (picker.items.empty()) {
    notice("setup: no model connections are available");
    return;
  }
  picker.selected = selected < 0 ? 0 : selected;
  closeCompletion();
  quickPick = std::move(picker);
}

void chatTUI::beginConnectionKeyEdit(std::string_view name) {
  const std::string root(TrimSpace(ctrl ? ctrl->WorkspaceRoot() : std::string()));
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) {
    notice("setup: " + maskedText(cfg.error().Message()));
    return;
  }
  Result<std::string> path = config::ProviderEditPath(**cfg, root, name);
  if (!path.ok()) {
    notice("setup: " + maskedText(path.error().Message()));
    return;
  }
  connectionSetup s;
  s.providerName = std::string(name);
  s.configPath = *path;
  // Goes with the save as expected_revision, telling the commit which file content this edit began
  // from.
  s.revision = config::fileContentRevision(*path);
  // A fresh serial tells this overlay from an earlier one for the same connection, whose late test
  // result then no longer matches.
  s.serial = ++setupSerial_;
  setup = std::move(s);
}

// Changes the overlay's record at once and leaves the slow work, the save or the probe, to the
// returned command. While a save runs every key is dropped, Esc included, so the record is still
// there when handleConnectionCredentialSaved clears or reopens it.
tui::Cmd chatTUI::handleConnectionSetupKey(const tui::KeyMsg& key) {
  if (!setup || setup->saving) return tui::Cmd();
  const std::string name = (key.text.empty() || key.text == " ") ? key.key : key.text;
  if (name == "esc") {
    // The cancel function lives in the record, so it has to be called before the reset.
    if (setup->testCancel) setup->testCancel();
    setup.reset();
    releaseHeldPrompt();
    return tui::Cmd();
  }
  if (name == "enter") {
    // A key of blanks is no key: it would be saved as nothing.
    if (TrimSpace(setup->key).empty()) {
      notice("setup: enter an API key");
      return tui::Cmd();
    }
    setup->invalidateTest();
    // The id is made before saving is set: if it fails, the overlay still takes keys and Enter can
    // be pressed again.
    Result<std::string> id = newConnectionSetupRequestID();
    if (!id.ok()) {
      notice("setup: " + termtext::Visible(id.error().Message()));
      return tui::Cmd();
    }
    setup->saving = true;
    rememberTypedKey(setup->key);
    config::ConnectionCredentialRequest req;
    req.request_id = *id;
    req.config_path = setup->configPath;
    req.provider_names = {setup->providerName};
    req.key = setup->key;
    req.expected_revision = setup->revision;
    const std::string provider = setup->providerName;
    // The command owns copies of all it needs and answers only through its message, so it does not
    // depend on the overlay's record.
    return [req = std::move(req), provider](const Context&) -> tui::Msg {
      connectionCredentialSavedMsg m;
      m.providerName = provider;
      config::ConnectionCredentialResult r;
      m.err = config::CommitConnectionCredential(req, r);
      m.persisted = r.persisted;
      m.revision = r.revision;
      return tui::Msg(std::move(m));
    };
  }
  if (name == "ctrl+t") {
    if (setup->testing) return tui::Cmd();
    if (TrimSpace(setup->key).empty()) {
      notice("setup: enter an API key before testing");
      return tui::Cmd();
    }
    // Reads the file being edited as it is now, so a connection removed since the overlay opened
    // is noticed here.
    Result<std::unique_ptr<config::Config>> cfg = config::LoadForEditReadOnlyStrict(setup->configPath);
    if (!cfg.ok()) {
      notice("setup: " + maskedText(cfg.error().Message()));
      return tui::Cmd();
    }
    const config::ProviderEntry* entry = nullptr;
    for (const config::ProviderEntry& p : (*cfg)->providers) {
      if (p.name == setup->providerName) {
        entry = &p;
        break;
      }
    }
    if (entry == nullptr) {
      notice("setup: connection no longer exists");
      return tui::Cmd();
    }
    // The test has its own context, not the one the command is run with, so Esc can cancel just
    // this test through testCancel.
    auto [ctx, cancel] = WithCancel(Background());
    ++setup->testVersion;
    setup->testing = true;
    setup->testCancel = cancel;
    rememberTypedKey(setup->key);
    // The probe asks the connection's default model.
    config::ProviderEntry copy = *entry;
    // A copy is needed because entry points into cfg, which is destroyed when this function
    // returns, before the command has used it.
    if (std::optional<config::ProviderEntry> resolved = (*cfg)->ResolveModel(entry->name)) copy = std::move(*resolved);
    if (copy.model.empty()) copy.model = copy.DefaultModel();
    const std::string typed = setup->key;
    const std::string provider = setup->providerName;
    const uint64_t serial = setup->serial;
    const uint64_t version = setup->testVersion;
    auto probe = probeConnection;
    return [ctx = ctx, copy, typed, provider, serial, version, probe](const Context&) -> tui::Msg {
      connectionCredentialTestedMsg m;
      m.providerName = provider;
      m.serial = serial;
      m.version = version;
      m.err = probe ? probe(ctx, typed, copy) : Error::New("connection tests are unavailable in this session");
      return tui::Msg(std::move(m));
    };
  }
  if (name == "backspace") {
    if (!setup->key.empty()) {
      setup->invalidateTest();
      setup->key.resize(lastCharStart(setup->key));
    }
    return tui::Cmd();
  }
  std::string add = key.text;
  // An event without text still adds a character if its key name is one printable ASCII byte;
  // longer names such as "up" add nothing.
  if (add.empty() && key.key.size() == 1 && key.key[0] >= ' ' && key.key[0] <= '~') add = key.key;
  if (!add.empty() && add.find_first_of("\r\n") == std::string::npos) {
    setup->invalidateTest();
    setup->key += add;
  }
  return tui::Cmd();
}

// A result counts only for the overlay and the test that asked for it. If version 1 answers after
// a second Ctrl+T has moved testVersion on, it is dropped and the newer test stays marked as
// running.
void chatTUI::handleConnectionCredentialTested(const connectionCredentialTestedMsg& msg) {
  if (!setup || setup->serial != msg.serial || setup->providerName != msg.providerName ||
      setup->testVersion != msg.version) {
    return;
  }
  setup->testing = false;
  setup->testCancel = nullptr;
  if (msg.err) {
    notice("connection test: " + maskedText(msg.err.Message()));
  } else {
    notice("Connection test succeeded. The credential has not been saved yet.");
  }
}

tui::Cmd chatTUI::handleConnectionCredentialSaved(const connectionCredentialSavedMsg& msg) {
  if (msg.err) {
    // The overlay and the typed key stay after a failed save, and clearing saving lets the user
    // edit or press Enter again.
    if (setup) setup->saving = false;
    notice("setup: " + maskedText(msg.err.Message()));
    return tui::Cmd();
  }
  setup.reset();
  notice("Credential saved for " + msg.providerName + ". Applying it to this session\xe2\x80\xa6");
  tui::Cmd rebuild = scheduleCurrentControllerRebuild("setup", "Credential saved and applied");
  if (!heldForCredential) return rebuild;
  // With no rebuild command there is no message that could carry the held prompt, so it is let go
  // with a notice.
  if (!rebuild) {
    releaseHeldPrompt();
    return rebuild;
  }
  // The held prompt goes out on the rebuilt session, checked once more.
  auto waiting = std::make_shared<const controllerTurnIntent>(std::move(*heldForCredential));
  heldForCredential.reset();
  // Wraps the rebuild so that its modelSwitchMsg carries the prompt in resumeTurn; another message
  // passes through unchanged. The intent is behind a shared pointer because the command is both
  // stored and returned, and the copies share it.
  pendingModelSwitch = [rebuild, waiting](const Context& ctx) -> tui::Msg {
    tui::Msg m = rebuild(ctx);
    if (auto* sw = std::any_cast<modelSwitchMsg>(&m)) sw->resumeTurn = waiting;
    return m;
  };
  return pendingModelSwitch;
}

void chatTUI::holdForConnectionSetup(controllerTurnIntent intent) {
  if (!setup) {
    heldForCredential.reset();
    openConnectionSetup();
    // openConnectionSetup returns nothing, so the picker itself is the sign of success. Without it
    // the prompt goes back to the composer, as there is no setup to wait for.
    if (!quickPick || quickPick->kind != "setup-provider") {
      restoreTurnDraft(intent.restore);
      return;
    }
  }
  heldForCredential = std::move(intent);
  notice("the prompt is kept and sent once a key is saved");
}

void chatTUI::releaseHeldPrompt() {
  if (!heldForCredential) return;
  heldForCredential.reset();
  // Not into the composer, where the next words typed would join it: the
  // prompt is the last one sent, which Up recalls.
  notice("the prompt was not sent; press Up to bring it back");
}

std::string chatTUI::renderConnectionSetup() const {
  if (!setup) return "";
  const int box = std::max(10, width);
  // The field is box - 8 wide from 20 columns up and 12 below that: width 100 gives 92, width 15
  // gives 12.
  const int field = box < 20 ? 12 : box - 8;
  std::vector<std::string> lines;
  lines.push_back(accent("Configure " + termtext::Visible(setup->providerName)));
  lines.push_back("  API Key");
  if (setup->key.empty()) {
    lines.push_back("  " + dim(termtext::Truncate("Enter credential", field)));
  } else {
    std::string bullets;
    // One bullet per character, never the character.
    for (unsigned char c : setup->key) {
      if ((c & 0xC0) != 0x80) bullets += "\xe2\x80\xa2";
    }
    lines.push_back("  " + termtext::Truncate(bullets, field));
  }
  if (setup->saving) {
    lines.push_back(dim("Saving\xe2\x80\xa6"));
  } else if (setup->testing) {
    lines.push_back(dim("Testing connection\xe2\x80\xa6 \xc2\xb7 Esc cancel"));
  } else {
    lines.push_back(dim("Ctrl+T test \xc2\xb7 Enter save \xc2\xb7 Esc cancel"));
  }
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(box).Render(Join(lines, "\n"));
}

}  // namespace tw::cli::chat
