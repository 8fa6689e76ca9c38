/*
 * Reads settings from a Consul agent into the process's configuration store. DefaultConsulConfig
 * turns environment variables into a ConsulConfig, and NewConsulClient settles scheme, socket path
 * and token and rejects bad combinations. The client's List then makes one libcurl GET, whose body
 * is gathered by onData and turned into pairs by DecodeKVPairs. LoadConsulConfig runs List to its
 * end before it touches the store, so a failed request or a malformed answer leaves the settings
 * as they were.
 */
#include "config/consul.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "config/convert.h"
#include "config/store.h"
#include "errors/errors.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace quorvex::config {
namespace {

// Far above any real key space under one prefix; stops an agent (or something
// posing as one) from filling memory.
constexpr std::size_t kMaxAnswerBytes = 32 << 20;
// How much of an error answer's body goes into the error text.
constexpr std::size_t kMaxBodyInError = 256;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// strconv.ParseBool's spellings, telling "false" apart from "not a boolean".
std::optional<bool> parseBool(std::string_view s) {
  if (ToBool(s)) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Runs curl_global_init once per process, even when several threads create clients at the same
// moment. The result stays in rc, so after a failed start each later call reports the same error
// without trying again.
[[nodiscard]] error curlInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return NewError(fmt::format("unable to initialise libcurl: {}", curl_easy_strerror(rc)));
  return nullptr;
}

// Percent-encodes every byte outside the URL's unreserved characters, so "team a" gives
// "team%20a". With keepSlash a "/" stays as a path separator, as in "vantorel/"; without it "/"
// becomes "%2F", which suits a query value.
std::string escape(std::string_view s, bool keepSlash) {
  std::string out;
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += c;
    } else {
      // The cast keeps bytes from 0x80 up positive where char is signed, so 0xFF is written as
      // "%FF".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The port of "host:port" or "[v6]:port", or empty.
std::string_view portOf(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  // "[::1]:8501" gives "8501". In "[::1]" the last colon lies before the "]", so it belongs to the
  // address and there is no port.
  if (addr.front() == '[') {
    std::size_t close = addr.find(']');
    return close != std::string_view::npos && colon > close ? addr.substr(colon + 1) : std::string_view();
  }
  // One colon separates host and port, as in "h:8500". Several without brackets, as in "::1", mean
  // a bare IPv6 address without a port.
  return addr.find(':') == colon ? addr.substr(colon + 1) : std::string_view();
}

struct Answer {
  std::string body;
  bool tooLarge = false;
};

// libcurl calls this once per chunk, with user pointing at List's Answer. Returning anything but
// len aborts the transfer, so a chunk that was taken must report its full length.
std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::size_t len = size * n;
  if (a->body.size() + len > kMaxAnswerBytes) {
    a->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  a->body.append(data, len);
  return len;
}

bool containsRefused(std::string_view text) {
  return platform::ToLowerASCII(text).find("connection refused") != std::string::npos;
}

}  // namespace

ConsulConfig DefaultConsulConfig() {
  ConsulConfig cfg;
  if (auto v = env("CONSUL_HTTP_ADDR"); !v.empty()) cfg.Address = v;
  if (auto v = env("CONSUL_HTTP_TOKEN_FILE"); !v.empty()) cfg.TokenFile = v;
  if (auto v = env("CONSUL_HTTP_TOKEN"); !v.empty()) cfg.Token = v;
  if (auto v = env("CONSUL_HTTP_AUTH"); !v.empty()) {
    cfg.HasAuth = true;
    // Split at the first colon, so a password may contain colons: "user:pa:ss" gives "user" and
    // "pa:ss". Without a colon the whole text is the user and the password stays empty.
    std::size_t colon = v.find(':');
    cfg.AuthUser = v.substr(0, colon);
    if (colon != std::string::npos) cfg.AuthPassword = v.substr(colon + 1);
  }
  // Unparsable switches are ignored, as Consul's own tools do.
  if (auto v = parseBool(env("CONSUL_HTTP_SSL")); v && *v) cfg.Scheme = "https";
  // Only an explicit false turns verification off; an unset variable or a word such as "no" leaves
  // it on.
  if (auto v = parseBool(env("CONSUL_HTTP_SSL_VERIFY")); v && !*v) cfg.InsecureSkipVerify = true;
  cfg.TLSServerName = env("CONSUL_TLS_SERVER_NAME");
  cfg.CAFile = env("CONSUL_CACERT");
  cfg.CAPath = env("CONSUL_CAPATH");
  cfg.CertFile = env("CONSUL_CLIENT_CERT");
  cfg.KeyFile = env("CONSUL_CLIENT_KEY");
  cfg.Namespace = env("CONSUL_NAMESPACE");
  return cfg;
}

std::expected<std::unique_ptr<ConsulClient>, error> NewConsulClient() { return NewConsulClient(DefaultConsulConfig()); }

std::expected<std::unique_ptr<ConsulClient>, error> NewConsulClient(ConsulConfig cfg) {
  if (auto err = curlInit()) return std::unexpected(err);
  std::string unixSocket;
  if (std::size_t sep = cfg.Address.find("://"); sep != std::string::npos) {
    std::string scheme = cfg.Address.substr(0, sep);
    std::string rest = cfg.Address.substr(sep + 3);
    if (scheme == "http" || scheme == "https") {
      cfg.Scheme = scheme;
    } else if (scheme == "unix") {
      cfg.Scheme = "http";
      unixSocket = rest;
    } else {
      return std::unexpected(NewError(fmt::format("unknown protocol scheme: {}", scheme)));
    }
    cfg.Address = rest;
  }
  while (!cfg.Address.empty() && cfg.Address.back() == '/') cfg.Address.pop_back();
  if (!cfg.TokenFile.empty()) {
    std::ifstream in(cfg.TokenFile, std::ios::binary);
    if (!in) {
      return std::unexpected(
          NewError(fmt::format("error loading token file {}: {}", cfg.TokenFile, std::strerror(errno))));
    }
    std::string data;
    // A token is a few dozen bytes; read no more than a small page of it.
    data.resize(4096);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer leaves the stream in a failed state, which is expected here;
    // gcount tells how many bytes arrived.
    data.resize(static_cast<std::size_t>(in.gcount()));
    // A final newline must not end up in the request header. "  tok\n" has b = 2 and e = 4, so 3
    // characters are taken. A file with nothing but white space leaves cfg.Token as it was.
    std::size_t b = data.find_first_not_of(" \t\r\n");
    std::size_t e = data.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) cfg.Token = data.substr(b, e - b + 1);
  }
  // True when exactly one of the two is set; with neither, no client certificate is used.
  if (cfg.CertFile.empty() != cfg.KeyFile.empty()) {
    return std::unexpected(NewError("both a client certificate and a client key must be given"));
  }
  // The constructor is private and reachable here through friendship, which std::make_unique does
  // not share.
  auto client = std::unique_ptr<ConsulClient>(new ConsulClient(std::move(cfg)));
  client->unixSocket_ = std::move(unixSocket);
  return client;
}

std::string ConsulClient::redact(std::string text) const {
  for (const std::string* secret : {&cfg_.Token, &cfg_.AuthPassword}) {
    // An empty text is found at every position, so an unset secret would insert markers without
    // end.
    if (secret->empty()) continue;
    // 10 is the length of "<redacted>", so the search resumes behind the marker just written.
    // Otherwise a secret such as "red" would be found inside the marker again and again. Change
    // both together.
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 10)) {
      text.replace(at, secret->size(), "<redacted>");
    }
  }
  return text;
}

std::expected<std::vector<KVPair>, error> ConsulClient::List(std::string_view prefix) const {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  std::string host = unixSocket_.empty() ? cfg_.Address : "localhost";
  // The name in an error text never carries user information.
  std::size_t at = host.rfind('@');
  std::string shownHost = at == std::string::npos ? host : host.substr(at + 1);
  std::string connectTo;
  if (cfg_.Scheme == "https" && !cfg_.TLSServerName.empty() && unixSocket_.empty()) {
    // Verify the certificate against the configured name while still connecting
    // to the configured address.
    std::string_view port = portOf(cfg_.Address);
    connectTo = "::" + cfg_.Address;
    host = port.empty() ? cfg_.TLSServerName : fmt::format("{}:{}", cfg_.TLSServerName, port);
  }
  std::string target = fmt::format("/v1/kv/{}?recurse=", escape(prefix, true));
  if (!cfg_.Namespace.empty()) target += "&ns=" + escape(cfg_.Namespace, false);
  std::string url = fmt::format("{}://{}{}", cfg_.Scheme, host, target);
  std::string shown = fmt::format("{}://{}{}", cfg_.Scheme, shownHost, target);
  // Puts the displayed URL in front of the detail and passes the text through redact; a new error
  // return in List belongs here too.
  auto fail = [&](std::string_view detail) {
    return std::unexpected(NewError(redact(fmt::format("GET {}: {}", shown, detail))));
  };

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("unable to create a libcurl handle");
  using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
  // libcurl does not copy this list or connectList, so both must outlive curl_easy_perform. A null
  // list adds no headers.
  Slist headers(cfg_.Token.empty() ? nullptr : curl_slist_append(nullptr, ("X-Consul-Token: " + cfg_.Token).c_str()),
                curl_slist_free_all);
  Slist connectList(connectTo.empty() ? nullptr : curl_slist_append(nullptr, connectTo.c_str()), curl_slist_free_all);

  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // Never 0, which libcurl takes as "no limit".
  auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Timeout).count();
  // The conversion to milliseconds truncates, so a timeout below 1 ms would become 0; it is raised
  // to 1.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeoutMs, 1)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Like Go's proxy rules, which Consul's own client follows, the loopback agent
  // is never reached through a proxy.
  std::string noProxy = env("NO_PROXY").empty() ? env("no_proxy") : env("NO_PROXY");
  if (noProxy != "*") noProxy += noProxy.empty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (!unixSocket_.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, unixSocket_.c_str());
  if (connectList) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectList.get());
  if (cfg_.HasAuth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.AuthUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.AuthPassword.c_str());
  }
  if (cfg_.Scheme == "https") {
    // This is the lowest version accepted, so TLS 1.3 can still be negotiated.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!cfg_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg_.CAFile.c_str());
    if (!cfg_.CAPath.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, cfg_.CAPath.c_str());
    if (!cfg_.CertFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, cfg_.CertFile.c_str());
    if (!cfg_.KeyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, cfg_.KeyFile.c_str());
    if (cfg_.InsecureSkipVerify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    // Tested first, because the stop forced by onData shows up in rc as a plain write error that
    // says nothing about size.
    if (answer.tooLarge) return fail(fmt::format("answer larger than {} bytes", kMaxAnswerBytes));
    // Callers tell "no agent here" from real failures by this wording, whatever
    // libcurl's own text says.
    if (rc == CURLE_COULDNT_CONNECT && (osErrno == ECONNREFUSED || containsRefused(errbuf))) {
      return fail("connect: connection refused");
    }
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(rc)));
  }
  // A 4xx or 5xx answer still counts as CURLE_OK, since CURLOPT_FAILONERROR is not set, so the
  // status needs its own check.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 404) return std::vector<KVPair>{};  // no key under the prefix
  if (status != 200) {
    std::string_view body = answer.body;
    return fail(fmt::format("unexpected response code: {} ({})", status, body.substr(0, kMaxBodyInError)));
  }
  auto pairs = DecodeKVPairs(answer.body);
  if (!pairs) return fail(ErrorText(pairs.error()));
  return pairs;
}

// All or nothing: the first bad item ends the decoding with an error, and the pairs gathered
// before it are dropped.
std::expected<std::vector<KVPair>, error> DecodeKVPairs(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(NewError(fmt::format("invalid consul answer: {}", e.what())));
  }
  std::vector<KVPair> pairs;
  if (doc.is_null()) return pairs;
  if (!doc.is_array()) return std::unexpected(NewError("invalid consul answer: not a JSON array"));
  pairs.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); i++) {
    const auto& item = doc[i];
    if (!item.is_object())
      return std::unexpected(NewError(fmt::format("invalid consul answer: item {} is not an object", i)));
    auto key = item.find("Key");
    if (key == item.end() || !key->is_string()) {
      return std::unexpected(NewError(fmt::format("invalid consul answer: item {} has no \"Key\" text", i)));
    }
    KVPair p{key->get<std::string>(), {}};
    // A null or absent "Value" leaves p.Value empty, so callers cannot tell it from a stored empty
    // text.
    if (auto value = item.find("Value"); value != item.end() && !value->is_null()) {
      if (!value->is_string()) {
        return std::unexpected(
            NewError(fmt::format("invalid consul answer: \"Value\" of {} is not base64 text", p.Key)));
      }
      if (auto err = platform::Base64Decode(value->get<std::string>(), &p.Value)) {
        return std::unexpected(
            NewError(fmt::format("invalid consul answer: \"Value\" of {}: {}", p.Key, ErrorText(err))));
      }
    }
    pairs.push_back(std::move(p));
  }
  return pairs;
}

error LoadConsulConfig(const ConsulClient* client) {
  if (client == nullptr) return errors::New(errors::ErrConfiguration, "invalid consul client");
  auto pairs = client->List("vantorel/");
  if (!pairs) return errors::Wrap(pairs.error(), errors::ErrConfiguration, "unable to get consul data");
  // Held across the whole loop, so code that reads under configLock sees none or all of the new
  // pairs.
  platform::WriterLock lock(configLock);
  for (auto& p : *pairs) SetExplicit(p.Key, std::move(p.Value), /*consul=*/true);
  return nullptr;
}

}  // namespace quorvex::config
