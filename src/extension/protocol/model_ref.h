#pragma once

// Model references that name a model served by a plug-in:
// "plugin/<owner>/<model>".

#include <string>
#include <string_view>

namespace tw::extension::protocol {

// The owning plug-in's name when the reference begins with "plugin/" and the
// rest holds a "/" with text on both sides; "" otherwise.
std::string PluginRefOwner(std::string_view ref);

}  // namespace tw::extension::protocol
