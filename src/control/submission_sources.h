#pragma once

// The images a submission names by structured attachment, by "@" reference
// or, in older texts, by address, gathered as attachment sources with their
// failures (submission_sources.cpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachment/drafts.h"
#include "attachment/service.h"
#include "attachment/types.h"
#include "control/refs_resolve.h"

namespace tw::control {

// One structured attachment of a submission: a client identity and exactly
// one of a draft identifier, a workspace attachment path or a stored
// attachment reference.
struct SubmissionAttachment {
  std::string ClientAttachmentID;                      // "clientAttachmentId"
  std::string DraftID;                                 // "draftId"
  std::string Path;                                    // "path"
  std::optional<attachment::AttachmentRef> Reference;  // "reference"
};

// What the sources need of the controller.
struct submissionSourceEnv {
  std::string workspaceRoot;
  // The draft of that identifier under the controller's attachment scope.
  std::function<std::optional<attachment::DraftCredential>(std::string_view id)> lookupDraft;
  // Whether the session knows the stored attachment (reads 1 byte of it).
  std::function<tw::Error(const attachment::AttachmentRef& ref)> checkSessionAttachment;
};

// One source per attachment, in order, or no sources and the failures of
// the first attachment that cannot be used.
std::pair<std::vector<attachment::Source>, std::vector<ImageReferenceFailure>> structuredImageSources(
    const submissionSourceEnv& env, const std::vector<SubmissionAttachment>& attachments);
// The failures of one attachment at a 0-based position, named after it.
std::vector<ImageReferenceFailure> submissionSourceFailure(const SubmissionAttachment& a, int position,
                                                           const tw::Error& err);
// The sources with the image files of the text's ordinary references added.
std::vector<attachment::Source> appendOrdinaryImageSources(const refEnv& env, std::string_view text,
                                                           std::vector<attachment::Source> sources);
// The remote image inputs of an older text.
std::vector<attachment::ImageInput> legacyRemoteImageInputs(std::string_view text);
// The text with its "@" reference to the token written as
// "@attachment:<identity>".
std::string canonicalAttachmentToken(std::string_view text, std::string_view token, std::string_view identity);

}  // namespace tw::control
