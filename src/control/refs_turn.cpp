// Reference turns: a turn whose input holds references is admitted with
// its resolver and resolves them inside the turn, unless the input names an
// image of the workspace attachment folder; then the references are
// resolved first and a failing image refuses the input with one notice
// before anything is admitted.

#include "control/turn_pipeline.h"

namespace tw::control {

void Controller::runPreparedRefTurn(std::string_view input, std::string_view ref_text, std::string_view display,
                                    std::string_view edited_original, const preparedRefTurn& record) {
  // The edited original belongs to the submission's own records.
  (void)edited_original;
  auto spec = std::make_shared<turnSpec>();
  spec->input = std::string(input);
  spec->raw = std::string(display.empty() ? input : display);
  spec->ref_text = std::string(ref_text);
  spec->resolver = record.resolver;
  spec->transform = record.transform;
  const preparedImageReferences& images = record.images;
  const bool prepared = !images.byPath.empty() || !images.inputs.empty();
  if (prepared) spec->images = std::make_shared<const preparedImageReferences>(images);
  Context ctx = record.ctx ? *record.ctx : Background();
  // With prepared images the resolution counts the stored attachment
  // images as present.
  if (prepared) ctx = withPreparedImageReferences(ctx, images);
  spec->ctx = ctx;
  if (hasExplicitImageAttachment(ref_text)) {
    resolvedReferences refs =
        record.resolver ? record.resolver(ctx, ref_text) : resolveUnscopedRefsForTurn(ctx, ref_text);
    if (!refs.imageErrs.empty()) {
      emitReferenceNotice(ImageReferenceFailures{refs.imageErrs}.Error());
      return;
    }
    spec->refs = std::move(refs);
  }
  submitPlainWithResult(std::move(spec), record.result);
}

}  // namespace tw::control
