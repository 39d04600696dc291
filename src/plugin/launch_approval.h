#pragma once

// Launch approval of project-provided servers: a Spec with
// RequireLaunchApproval starts no process and opens no connection until the
// user approved exactly what it would launch. What it launches is its launch
// identity (transport, resolved executable and its content digest, effective
// arguments, working directory, environment and header names, the digests of
// the environment values that are no credentials, normalised URL, launcher
// lock fingerprint); its digest is compared with the grants of the launch
// authorisation store before every start.
//
// Also here: the credential-free form of a server URL and the private state
// directory of a server. Specs are values; every operation returns a copy.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mcplaunch/store.h"
#include "plugin/spec.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::plugin {

// The payload of the error of a server that waits for approval
// (requiresLaunchApproval finds it in any wrapping).
struct launchApprovalError {
  std::string server;
  bool changed = false;  // a grant of that key exists for another identity
};
Error newLaunchApprovalError(std::string_view server, bool changed);
bool requiresLaunchApproval(const Error& err);

// Records approval of what the spec launches now, with the stored launcher
// lock applied (no resolution).
Error AuthorizeSpecLaunch(const Context& ctx, const Spec& spec);
// Records approval after pinning the spec's mutable launcher; the lock is
// stored with the grant.
Error AuthorizeProjectSpecLaunch(const Context& ctx, const Spec& spec);
Error authorizeSpecLaunch(const Context& ctx, bool persist, const Spec& spec);

// The check before a start: the spec with Authorized set, or the approval
// error (or a store or identity error).
Result<Spec> resolveProjectLaunchAuthorization(const Context& ctx, const Spec& spec);
Result<Spec> applyEstablishedLaunchGrant(std::string_view identity_digest, const Spec& spec);
// The spec with its stored lock applied and Authorized set when a grant of
// its current identity is stored; otherwise the input. Never fails.
Spec ResolveStoredAuthorization(const Context& ctx, const Spec& spec);

Result<mcplaunch::ProjectLaunchIdentity> buildProjectLaunchIdentity(const Context& ctx, const Spec& spec);
Result<std::string> projectLaunchIdentityDigest(const Context& ctx, const Spec& spec);

// base/"mcp-state"/<first 16 digits of the workspace fingerprint, or
// "global">/<slug of the name>; "" for a blank base.
std::string MCPStateDir(std::string_view base, std::string_view workspace_root, std::string_view server);
// Scheme and host lower-cased, default port, fragment and credentials
// dropped or redacted, query sorted; a text that does not parse as a URL
// with a host comes back trimmed.
std::string normalizeIdentityURL(std::string_view text);
bool credentialURLQueryKey(std::string_view key);
std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m);

}  // namespace tw::plugin
