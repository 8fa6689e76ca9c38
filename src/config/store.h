// The layered store behind the accessors (internal to this module).
//
// Explicit values, the file layer and the defaults are maps keyed by the lower-cased
// key; the environment sits between explicit values and the file and is read on
// every lookup. Callers hold configLock: shared for Lookup, exclusive for the rest.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/config.h"
#include "platform/mutex.h"
#include "platform/string_map.h"

namespace quorvex::config {

// The one process-wide lock of the configuration.
extern platform::SharedMutex configLock;

// A flat layer: key (as written) to value text.
using Values = platform::StringMap<std::string>;

// The registered defaults, built once from the key table (config.cpp).
const Values& Defaults();

// The environment variable that overrides key: upper case, "/" and "-" as "_".
std::string EnvName(std::string_view key);

// The value of key from the highest layer that has one, or nothing; with from,
// also the layer it came from.
std::optional<std::string> Lookup(std::string_view key, Source* from = nullptr) REQUIRES_SHARED(configLock);

// Every key some layer in memory holds (lower-cased), unsorted.
std::unordered_set<std::string> KnownKeys() REQUIRES_SHARED(configLock);

// An explicit value; consul marks it as loaded from Consul (it stays an explicit
// value in every other respect).
void SetExplicit(std::string_view key, std::string value, bool consul = false) REQUIRES(configLock);
void ReplaceFileLayer(const Values& values) REQUIRES(configLock);
void ClearExplicit() REQUIRES(configLock);

}  // namespace quorvex::config
