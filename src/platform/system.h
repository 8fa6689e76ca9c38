// Small operating-system facts and identifiers: host name, version 4 UUIDs.
#pragma once

#include <string>

namespace quorvex::platform {

// The machine's host name; empty when it cannot be read.
std::string HostName();

// A random version 4 UUID: 36 characters, lower-case hexadecimal with hyphens.
// Empty when no randomness could be had.
std::string NewUUID();

// Raises the process's soft limit on open files to its hard limit; quietly keeps
// the soft one when that is not allowed.
void RaiseFileLimit();

}  // namespace quorvex::platform
