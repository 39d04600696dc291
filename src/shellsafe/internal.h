#pragma once

// Building blocks of the classification, shared by its files and its tests.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shellsafe/shellsafe.h"

namespace tw::shellsafe {

using Words = std::vector<std::string>;

// Effect shapes.
CommandEffect readerEffect(std::string_view family);
CommandEffect knownWriter(std::string_view family, uint8_t mutations, std::string_view reason);
CommandEffect unknownEffect(std::string_view family, std::string_view reason);
CommandEffect unknownCodeEffect(std::string_view family, std::string_view reason);
std::string joinFamily(std::string_view name, std::string_view subcommand);

// Tables (exact look-ups by lower-cased key).
bool isReadOnlyCommand(std::string_view name);
bool isReadOnlySubcommand(std::string_view name, std::string_view subcommand);
bool isSubstitutionSafeCommand(std::string_view name);
size_t readOnlyCommandCount();
size_t substitutionSafeCommandCount();

// Argument tests over the argument words.
std::string_view argKey(std::string_view word);
bool hasEffectArg(const Words& args, std::initializer_list<std::string_view> keys);
bool hasArgPrefix(const Words& args, std::string_view prefix);
bool allEffectArgs(const Words& args, std::initializer_list<std::string_view> words);
bool shortOptionContains(const Words& args, char letter);
bool hasOutputArg(const Words& args);
// True when some argument is a long option that GNU getopt would accept as an
// abbreviation of `option` (at least `min_len` bytes of it).
bool hasLongOptionPrefix(const Words& args, std::string_view option, size_t min_len);

// Family classifiers: the words after the command word.
CommandEffect classifyGit(const Words& args);
CommandEffect classifyDate(const Words& args);
CommandEffect classifyGo(const Words& args);
CommandEffect classifyNPM(const Words& args);
CommandEffect classifyCargo(const Words& args);

// A static argv to its effect.
CommandEffect classifyStaticFields(const Words& argv);

// The command name of a word: its last path element, without a final ".exe",
// lower-cased.
std::string commandName(std::string_view word);

}  // namespace tw::shellsafe
