#include "config/store.h"

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace quorvex::config {

platform::SharedMutex configLock;

namespace {

Values lowerKeys(const Values& in) {
  Values out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.insert_or_assign(platform::ToLowerASCII(k), v);
  return out;
}

// The layers that live in memory; guarded by configLock.
struct Layers {
  Values explicitValues;
  Values file;
  Values defaults = lowerKeys(Defaults());
};

// Built on first use, so no caller has to initialise the configuration and no
// static-initialisation order matters; C++ makes this first use thread-safe.
Layers& layers() REQUIRES_SHARED(configLock) {
  static Layers l;
  return l;
}

// Turns a key, in place, into the name of the variable that overrides it.
void toEnvName(std::string& name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c == '/' || c == '-')
      c = '_';
  }
}

}  // namespace

std::string EnvName(std::string_view key) {
  std::string name(key);
  toEnvName(name);
  return name;
}

std::optional<std::string> Lookup(std::string_view key) {
  Layers& l = layers();
  // Records read settings on every message: the usual key, already lower case,
  // is looked up without building any string but the value.
  std::string lowered;
  std::string_view k = key;
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) k = lowered = platform::ToLowerASCII(key);
  if (auto it = l.explicitValues.find(k); it != l.explicitValues.end()) return it->second;
  // getenv is read on every lookup so a changed environment is always seen.
  thread_local std::string envName;
  envName.assign(k);
  toEnvName(envName);
  if (const char* env = std::getenv(envName.c_str()); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  if (auto it = l.file.find(k); it != l.file.end()) return it->second;
  if (auto it = l.defaults.find(k); it != l.defaults.end()) return it->second;
  return std::nullopt;
}

void SetExplicit(std::string_view key, std::string value) {
  layers().explicitValues.insert_or_assign(platform::ToLowerASCII(key), std::move(value));
}

void ReplaceFileLayer(const Values& values) { layers().file = lowerKeys(values); }

void ClearExplicit() { layers().explicitValues.clear(); }

}  // namespace quorvex::config
