#pragma once

// Where the DevTools connection goes: the settings of the browser backend
// and the attach half of finding a browser, a configured endpoint resolved
// to a WebSocket URL (taken as given for ws and wss, asked from the
// browser's /json/version page for http and https) and vetted: a DevTools
// endpoint grants full control of the browser and its files, so only
// loopback hosts pass unless remote endpoints are allowed, both for the
// configured address and for the socket URL the browser reports.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "netclient/http.h"

namespace tw::browser::cdp {

// The settings of the browser backend.
struct Options {
  std::string endpoint;  // http, https, ws or wss URL, or host:port; empty: launch
  bool allow_remote_endpoint = false;
  std::string chrome_path;
  std::vector<std::string> chrome_args;
  std::string user_data_dir;
  bool headless = false;
  Duration launch_timeout{0};    // 0: 30 s for a launch, 10 s for an endpoint
  Duration navigate_timeout{0};  // 0: 30 s
  std::string artifact_dir;
  std::vector<std::string> upload_roots;
  const netclient::Client* http_client = nullptr;  // for the probe; none: a direct one with a 10 s limit
  // The read check a file passes before it is uploaded (the file tools'
  // own: secret paths, forbidden and sensitive files, read deny rules),
  // given the path the model named and the real path of the opened file;
  // its error is the reason the upload is refused. None: no check beyond
  // the upload roots.
  std::function<Error(std::string_view named, std::string_view real)> read_check;
};

// Fails with "cdp: endpoint host %q is not loopback; a DevTools endpoint
// grants full control of the browser and its files" unless remote hosts
// are allowed, the host is "localhost" or a loopback address literal
// (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
Error checkHost(const url::URL& u, bool allow_remote);

// The webSocketDebuggerUrl of the browser behind u (u's path with one
// trailing "/" dropped, then "/json/version"), as sent.
Result<std::string> probeVersion(const Context& ctx, const url::URL& u, const netclient::Client* client);

// One attempt at the WebSocket URL of a configured endpoint.
Result<std::string> resolveWebSocketURL(const Context& ctx, std::string_view endpoint, const netclient::Client* client,
                                        bool allow_remote);

// resolveWebSocketURL every 100 ms until it succeeds or ctx ends
// ("cdp: browser did not expose a DevTools endpoint: <last error>").
Result<std::string> waitForEndpoint(const Context& ctx, std::string_view endpoint, const netclient::Client* client,
                                    bool allow_remote);

}  // namespace tw::browser::cdp
