// The local configuration file: "quorvex" with the first existing extension of
// json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini,
// in the configuration directory (default "/opt/vantorel/etc"). Its top-level
// scalar members become the file layer of the store, below environment variables
// and above defaults.
//
// Thread-safe: LoadConfigFiles holds configLock exclusively for its whole run.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace quorvex::config {

// Finds and reads the file, replacing the whole file layer. No file is not an
// error. A file that cannot be read or parsed (or is not UTF-8 text, or is
// larger than 4 MiB) gives a plain error naming the file and leaves the file
// layer empty.
[[nodiscard]] error LoadConfigFiles();

// The path of the file LoadConfigFiles reads: the first that exists in the
// search order, or empty text when there is none.
std::string ConfigFilePath();
// The extensions, in search order.
std::vector<std::string> ConfigFileExtensions();

// The directory searched by LoadConfigFiles; for tests and special installs.
void SetConfigDir(std::string dir);
std::string ConfigDir();

}  // namespace quorvex::config
