#pragma once

// The one way reports leave the machine: a JSON document posted to a
// reporting endpoint that the user configured.

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tw::netclient {
class Client;
}

namespace tw::reporttransport {

// Posts json_body (one compact JSON value, already encoded) to endpoint
// with "Content-Type: application/json", without following redirects. When
// TARNWICK_REPORT_TOKEN is set (trimmed, non-empty) it travels in the header
// "X-Tarnwick-Report-Token", which is allowed only over https or over http to
// localhost or a loopback address; otherwise nothing is sent and the error is
// "report token requires HTTPS (except local loopback)". At most 1024 bytes
// of the answer are read and dropped. Any 2xx answer is success; another
// status fails with "crash endpoint returned <status text>".
Error Post(const Context& ctx, const netclient::Client& client, std::string_view endpoint, std::string_view json_body);

}  // namespace tw::reporttransport
