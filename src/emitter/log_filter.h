// The producer's log lines on their way to the service's logger: which of the two
// log functions a line belongs to, and the removal of the SASL password from it.
//
// librdkafka already hides sasl.password in its configuration dumps; the filter
// makes sure no other path (debug output of a future version, an error text that
// quotes a configuration line) can carry the password into a log.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::emitter {

enum class LogRoute { Debug, Error };

// Syslog levels 0 (emergency) to 4 (warning) are errors; 5 to 7 are debug output.
LogRoute RouteOf(int syslog_level);

// line with every occurrence of secret (when not empty), and every value assigned
// to "sasl.password" ("=" or ":", blanks around it, the key possibly quoted),
// replaced by "[redacted]". A sentence that only names the key stays as it is.
std::string Redact(std::string_view line, std::string_view secret);

}  // namespace quorvex::emitter
