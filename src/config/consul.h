// Settings from a Consul agent's key/value store.
//
// ConsulClient lists key/value pairs over Consul's HTTP API (GET
// /v1/kv/<prefix>?recurse) with libcurl: one fresh connection per request, no
// pooling, a bounded timeout so a silent agent cannot hold up start-up.
// LoadConsulConfig stores every pair under "vantorel/" as an explicit value.
//
// Secrets (the ACL token, the basic-auth password) never appear in an error
// text. Thread-safe: a client is immutable after creation; LoadConsulConfig holds
// configLock exclusively only while it stores, never during the request.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace quorvex::config {

// Where and how to reach the agent. DefaultConsulConfig gives Consul's standard
// defaults (127.0.0.1:8500 over http) overlaid with Consul's environment:
// CONSUL_HTTP_ADDR (optionally "http://", "https://" or "unix://"),
// CONSUL_HTTP_TOKEN, CONSUL_HTTP_TOKEN_FILE, CONSUL_HTTP_AUTH ("user[:password]"),
// CONSUL_HTTP_SSL, CONSUL_HTTP_SSL_VERIFY, CONSUL_CACERT, CONSUL_CAPATH,
// CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY, CONSUL_TLS_SERVER_NAME, CONSUL_NAMESPACE.
struct ConsulConfig {
  std::string Address = "127.0.0.1:8500";  // may carry a scheme, resolved by NewConsulClient
  std::string Scheme = "http";
  std::string Token;
  std::string TokenFile;  // read at creation; a non-empty token there wins over Token
  bool HasAuth = false;
  std::string AuthUser;
  std::string AuthPassword;
  std::string Namespace;
  std::string TLSServerName;
  std::string CAFile;
  std::string CAPath;
  std::string CertFile;
  std::string KeyFile;
  bool InsecureSkipVerify = false;
  platform::Duration Timeout = std::chrono::seconds(10);  // whole request
};

ConsulConfig DefaultConsulConfig();

struct KVPair {
  std::string Key;
  std::string Value;  // decoded bytes; empty when the key has no value
};

class ConsulClient {
 public:
  // Every pair whose key begins with prefix, in Consul's order. Consul's 404
  // (no such keys) is an empty list. A refused connection's error text
  // contains "connection refused".
  [[nodiscard]] std::expected<std::vector<KVPair>, error> List(std::string_view prefix) const;

 private:
  friend std::expected<std::unique_ptr<ConsulClient>, error> NewConsulClient(ConsulConfig cfg);
  explicit ConsulClient(ConsulConfig cfg) : cfg_(std::move(cfg)) {}
  std::string redact(std::string text) const;

  ConsulConfig cfg_;
  std::string unixSocket_;  // set for "unix://" addresses
};

// A client from DefaultConsulConfig().
[[nodiscard]] std::expected<std::unique_ptr<ConsulClient>, error> NewConsulClient();
// Fails on an unknown address scheme, an unreadable token file, or a client
// certificate without its key (or the reverse).
[[nodiscard]] std::expected<std::unique_ptr<ConsulClient>, error> NewConsulClient(ConsulConfig cfg);

// Decodes the body of a KV listing: a JSON array (or null) of objects with a
// string "Key" and a base64 "Value" (null or absent for no value).
[[nodiscard]] std::expected<std::vector<KVPair>, error> DecodeKVPairs(std::string_view body);

// Stores every pair under "vantorel/" as an explicit value, keys as Consul names
// them and values byte for byte. A null client gives ErrConfiguration "invalid
// consul client"; a failed listing gives ErrConfiguration "unable to get consul
// data" wrapping the cause, and nothing is stored.
[[nodiscard]] error LoadConsulConfig(const ConsulClient* client);

}  // namespace quorvex::config
