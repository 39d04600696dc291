// `tarnwick mcp auth`: the OAuth sign-in of a configured MCP server from a
// shell, and the opener of its authorisation page.

#include "cli/mcp_auth.h"

#include <map>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"
#include "boot/plugin_specs.h"
#include "cli/chat/dialog.h"
#include "cli/mcp_command.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "mcpdiag/clear_auth.h"
#include "plugin/oauth_authorize.h"
#include "plugin/spec.h"
#include "proc/command.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

// Every line quotes outside text (a server's errors, its sign-in address):
// nothing of it may drive the terminal.
void authLine(std::FILE* f, std::string_view in) {
  const std::string text = termtext::VisibleLine(in);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

// https, or http to a loopback host; nothing else leaves this program.
Error checkMCPAuthorizationURL(std::string_view raw) {
  const std::string url(TrimSpace(raw));
  if (url.empty()) return Error::New("empty target");
  Result<url::URL> u = url::Parse(url);
  if (!u.ok()) return u.error();
  if (u->scheme == "https" && !u->Hostname().empty()) return Error();
  if (u->scheme == "http" && mcpdiag::isLoopbackHost(u->Hostname())) return Error();
  return Error::New("refusing to open an authorization URL that is not https (or http to a loopback host)");
}

}  // namespace

Error openMCPAuthorizationURL(const std::string& url) {
  if (Error err = checkMCPAuthorizationURL(url)) return err;
  std::vector<std::string> argv = chat::mcpOpenCommand(url);
  if (argv.empty()) return Error::New("empty target");
  auto cmd =
      std::make_shared<proc::Cmd>(proc::Command(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
  if (Error err = cmd->Start()) return err;
  // The opener is not waited for; it is reaped when it ends.
  std::thread([cmd] { (void)cmd->Wait(); }).detach();
  return Error();
}

int mcpAuthCLI(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    authLine(err, "usage: tarnwick mcp auth <name>");
    return 2;
  }
  const std::string name(TrimSpace(args[0]));
  const std::string root = mcpCLIWorkspaceRoot();
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) {
    authLine(err, cfg.error().Message());
    return 1;
  }
  const config::PluginEntry* entry = nullptr;
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    std::fputs(Sprintf("no MCP server named %q in config\n", name).c_str(), err);
    return 1;
  }
  const config::PluginEntry x = entry->ExpandedPlugin();
  const std::map<std::string, std::string> headers(x.headers.begin(), x.headers.end());
  const std::map<std::string, std::string> env(x.env.begin(), x.env.end());
  if (!mcpdiag::CanUseHTTPMCPOAuth(x.type, x.url, mcpdiag::HasAuthConfig(headers, env, x.url))) {
    authLine(err, "MCP OAuth is only available for Streamable HTTP MCP servers without configured authentication");
    return 1;
  }
  boot::PluginSpecOptions opts;
  opts.DefaultCallTimeout = std::chrono::seconds(30);
  opts.ConfigSource = entry->source;
  opts.StateHome = config::TarnwickHomeDir();
  opts.Network = true;
  std::vector<plugin::Spec> specs = boot::PluginSpecsForRootWithOptions({*entry}, root, opts);
  if (specs.size() != 1) {
    authLine(err, "could not prepare the MCP server's launch settings");
    return 1;
  }
  // A page the opener could not show is printed for the user to open by
  // hand; the sign-in keeps waiting for the callback. A refused URL ends it.
  auto opener = [err](const std::string& url) -> Error {
    if (Error refused = checkMCPAuthorizationURL(url)) return refused;
    if (Error failed = openMCPAuthorizationURL(url)) {
      authLine(err, "could not open a browser (" + failed.Message() + "); open this URL to authorize:");
      authLine(err, url);
      std::fflush(err);
    }
    return Error();
  };
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(300));
  Error failed = plugin::AuthorizeHTTPMCP(ctx, opener, specs[0]);
  cancel();
  if (failed) {
    authLine(err, failed.Message());
    return 1;
  }
  std::fputs(Sprintf("authorized MCP server %q \xe2\x80\x94 run `tarnwick mcp retry %s` or reconnect it in the current "
                     "session\n",
                     name, name)
                 .c_str(),
             out);
  return 0;
}

}  // namespace tw::cli
