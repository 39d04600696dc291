#pragma once

// The receipt block appended to an edit's success message: what was
// actually replaced, at most two replacements in detail and never more than
// 2048 bytes, so that a tolerant match or a line-ending conversion is
// always visible to the model.

#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/textedit.h"

namespace tw::tool::builtin {

// message + "\nActual replacement receipt after write:\n" + the block; the
// message alone for no receipts.
std::string withActualPostWriteReceipts(std::string_view message, const std::vector<editReplacementReceipt>& receipts);
std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts);
// Texts longer than limit become head, marker, tail within limit bytes,
// never cutting a UTF-8 character.
std::string clipUTF8HeadTail(std::string_view text, size_t limit, std::string_view marker);

}  // namespace tw::tool::builtin
