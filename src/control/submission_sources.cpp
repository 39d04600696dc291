/*
 * Gathers the images of one submission as attachment sources or remote inputs, holding no state
 * between calls. Structured attachments are all or nothing: the first unusable one ends the walk,
 * and its failures come back with an empty source list. Ordinary "@" references are then added to
 * a list the caller passes in, skipping paths already there. Drafts and stored references are
 * resolved through the callbacks of submissionSourceEnv, while older texts yield URLs and file ids
 * without touching the workspace. The token rewriting at the end gives submissions.cpp a spelling
 * of the input that depends on client identities.
 */
#include "control/submission_sources.h"

#include <set>

#include "attachment/error.h"
#include "attachment/image.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/slash_commands.h"

namespace tw::control {

std::vector<ImageReferenceFailure> submissionSourceFailure(const SubmissionAttachment& a, int position,
                                                           const tw::Error& err) {
  std::string name = "image";
  // The path names the failure before the reference does; an attachment with only a draft keeps
  // "image".
  if (!a.Path.empty()) {
    name = Base(a.Path);
  } else if (a.Reference) {
    name = a.Reference->display_name;
  }
  name = attachment::NormalizeDisplayName(name);
  std::vector<ImageReferenceFailure> out = imageFailuresFromAttachment(err).items;
  for (ImageReferenceFailure& f : out) {
    // Positions are 0-based and Index is 1-based: the second attachment, position 1, is reported
    // as 2.
    f.Index = position + 1;
    f.Name = name;
  }
  return out;
}

std::pair<std::vector<attachment::Source>, std::vector<ImageReferenceFailure>> structuredImageSources(
    const submissionSourceEnv& env, const std::vector<SubmissionAttachment>& attachments) {
  std::vector<attachment::Source> sources;
  std::set<std::string> identities;
  auto fail = [&](const SubmissionAttachment& a, size_t i, const tw::Error& err) {
    return std::make_pair(std::vector<attachment::Source>{}, submissionSourceFailure(a, static_cast<int>(i), err));
  };
  for (size_t i = 0; i < attachments.size(); ++i) {
    const SubmissionAttachment& a = attachments[i];
    // An empty identity is refused before it reaches the set, and a repeated one fails at its
    // second occurrence.
    if (a.ClientAttachmentID.empty() || !identities.insert(a.ClientAttachmentID).second) {
      return fail(a, i, attachment::Fail(attachment::kCodeUnsupportedFormat, "invalid logical attachment identity"));
    }
    // A draft together with a path counts 2 and an attachment naming nothing counts 0; both are
    // refused, so the branches below have exactly one source to read.
    const int set = (a.DraftID.empty() ? 0 : 1) + (a.Path.empty() ? 0 : 1) + (a.Reference ? 1 : 0);
    if (set != 1) return fail(a, i, attachment::Fail(attachment::kCodeUnsupportedFormat, "invalid attachment source"));
    attachment::Source s;
    if (!a.DraftID.empty()) {
      // Without a lookup callback a draft counts as unknown and is refused.
      std::optional<attachment::DraftCredential> c = env.lookupDraft ? env.lookupDraft(a.DraftID) : std::nullopt;
      if (!c) return fail(a, i, attachment::Fail(attachment::kCodeMissing, "draft credential is not valid"));
      s.existing = c->ref;
      s.display_name = c->display_name;
      // canonicalRequest looks for this same "draft:" spelling in the input text.
      s.path = "draft:" + a.DraftID;
    } else if (!a.Path.empty()) {
      s.path = a.Path;
      s.workspace_root = env.workspaceRoot;
      s.confine = ".tarnwick/attachments";
    } else {
      // A missing callback refuses the reference instead of letting it through unchecked.
      tw::Error err = env.checkSessionAttachment
                          ? env.checkSessionAttachment(*a.Reference)
                          : attachment::Fail(attachment::kCodeMissing, "attachment is not authorized for this session");
      if (err) return fail(a, i, err);
      s.existing = *a.Reference;
      s.display_name = a.Reference->display_name;
    }
    sources.push_back(std::move(s));
  }
  return {std::move(sources), {}};
}

std::vector<attachment::Source> appendOrdinaryImageSources(const refEnv& env, std::string_view text,
                                                           std::vector<attachment::Source> sources) {
  std::set<std::string> seen;
  // Keys are normalized on both sides, so a given "img/./a.png" keeps "@img/a.png" from being
  // added again.
  for (const attachment::Source& s : sources) seen.insert(normalizedImageReferencePath(s.path));
  for (const ref& r : detectRefsMode(env, text, true)) {
    // A plain file must look like an image by its path; a reference already classed as an image
    // attachment needs no such test.
    const bool image = (r.kind == refFile && isImageAttachmentRef(r.path)) || r.kind == refImageAttachment;
    if (!image || HasPrefix(r.path, kAttachmentRefPrefix)) continue;
    const std::string key = normalizedImageReferencePath(r.path);
    if (!seen.insert(key).second) continue;
    attachment::Source s;
    s.path = r.path;
    s.workspace_root = r.baseDir.empty() ? env.workspaceRoot : r.baseDir;
    s.confine = ".";
    s.display_name = Base(r.path);
    sources.push_back(std::move(s));
  }
  return sources;
}

std::vector<attachment::ImageInput> legacyRemoteImageInputs(std::string_view text) {
  // Bare addresses come before "@" tokens whatever their order in the text, and the first of equal
  // paths wins.
  std::vector<ref> candidates = bareVisionRefs(text);
  for (const std::string& tok : parseRefTokens(text)) {
    ref r;
    if (classifyVisionToken(tok, &r)) candidates.push_back(std::move(r));
  }
  std::vector<attachment::ImageInput> out;
  std::set<std::string> taken;
  for (const ref& r : candidates) {
    if (!taken.insert(r.path).second) continue;
    attachment::ImageInput in;
    if (r.kind == refImageURL) {
      in.kind = std::string(attachment::kKindURL);
      in.url = r.path;
    } else if (r.kind == refImageFileID) {
      in.kind = std::string(attachment::kKindFiles);
      in.files_id = r.path;
    } else {
      continue;
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::string canonicalAttachmentToken(std::string_view text, std::string_view token, std::string_view identity) {
  bool found = false;
  // The token must equal a whole parsed reference: "draft:x" is not found in "@draft:xy", and the
  // text comes back unchanged.
  for (const std::string& t : parseRefTokens(text)) {
    if (t == token) {
      found = true;
      break;
    }
  }
  if (!found) return std::string(text);
  // Parsed tokens are unescaped but the text holds the escaped form, so the token is escaped again
  // for the search.
  return ReplaceAll(text, "@" + EscapeRefPath(token), "@attachment:" + std::string(identity));
}

}  // namespace tw::control
