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
  std::unordered_set<std::string> fromConsul;  // explicit values Consul gave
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

std::optional<std::string> Lookup(std::string_view key, Source* from) {
  Layers& l = layers();
  // Records read settings on every message: the usual key, already lower case,
  // is looked up without building any string but the value.
  std::string lowered;
  std::string_view k = key;
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) k = lowered = platform::ToLowerASCII(key);
  auto found = [from](Source s, std::string value) {
    if (from) *from = s;
    return std::optional<std::string>(std::move(value));
  };
  if (auto it = l.explicitValues.find(k); it != l.explicitValues.end()) {
    return found(from && l.fromConsul.contains(std::string(k)) ? Source::Consul : Source::Explicit, it->second);
  }
  // getenv is read on every lookup so a changed environment is always seen.
  thread_local std::string envName;
  envName.assign(k);
  toEnvName(envName);
  if (const char* env = std::getenv(envName.c_str()); env != nullptr && *env != '\0') {
    return found(Source::Environment, env);
  }
  if (auto it = l.file.find(k); it != l.file.end()) return found(Source::File, it->second);
  if (auto it = l.defaults.find(k); it != l.defaults.end()) return found(Source::Default, it->second);
  return std::nullopt;
}

std::unordered_set<std::string> KnownKeys() {
  Layers& l = layers();
  std::unordered_set<std::string> keys;
  for (const Values* layer : {&l.explicitValues, &l.file, &l.defaults}) {
    for (const auto& [k, v] : *layer) keys.insert(k);
  }
  return keys;
}

void SetExplicit(std::string_view key, std::string value, bool consul) {
  Layers& l = layers();
  std::string k = platform::ToLowerASCII(key);
  if (consul) {
    l.fromConsul.insert(k);
  } else {
    l.fromConsul.erase(k);
  }
  l.explicitValues.insert_or_assign(std::move(k), std::move(value));
}

void ReplaceFileLayer(const Values& values) { layers().file = lowerKeys(values); }

void ClearExplicit() {
  layers().explicitValues.clear();
  layers().fromConsul.clear();
}

}  // namespace quorvex::config
