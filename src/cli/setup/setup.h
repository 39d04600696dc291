#pragma once

// `tarnwick setup [--local|-l] [path]`: the interactive provider set-up on a
// terminal, or the commented default configuration file without one.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::cli::setup {

// The exit status: 0 success, 1 failure or cancel, 2 wrong usage.
int setupConfig(const std::vector<std::string>& args);

// Loads the file, asks the interface language and runs the setup manager.
int interactiveSetup(std::string_view config_path, std::string_view env_path);

// `tarnwick init`: how project memory is made; 0.
int initHint();

// Whether a chat whose model is unknown should re-run the setup: on a
// terminal, with neither <root>/tarnwick.toml nor the user config.toml.
bool reconfigureOnUnknownModel(std::string_view root);
// Says so on standard error and runs the wizard on the user configuration
// file; its exit status.
int rerunSetupForUnknownModel();

// "en" or "zh", or the menu's error.
Result<std::string> selectLanguage();

}  // namespace tw::cli::setup
