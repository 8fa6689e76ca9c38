#include "emitter/log_filter.h"

#include <gtest/gtest.h>

namespace quorvex::emitter {
namespace {

TEST(RedactTest, HidesThePasswordAndAssignedValuesButKeepsSentencesReadable) {
  struct Case {
    std::string line;
    std::string secret;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // The configured secret, wherever it appears.
           {"SASL PLAIN user=bob pass=hunter2", "hunter2", "SASL PLAIN user=bob pass=[redacted]"},
           {"hunter2hunter2 and hunter2", "hunter2", "[redacted][redacted] and [redacted]"},
           {"failed: \"hunter2\" is not accepted", "hunter2", "failed: \"[redacted]\" is not accepted"},
           // A value assigned to the key, whatever it is.
           {"sasl.password=abc, sasl.username=bob", "", "sasl.password=[redacted], sasl.username=bob"},
           {"  sasl.password = abc def", "", "  sasl.password = [redacted] def"},
           {"sasl.password: abc", "", "sasl.password: [redacted]"},
           {"\"sasl.password\": abc", "", "\"sasl.password\": [redacted]"},
           {"sasl.password=abc sasl.password=xyz", "", "sasl.password=[redacted] sasl.password=[redacted]"},
           // A value already hidden by librdkafka stays as it is.
           {"sasl.password = [redacted]", "", "sasl.password = [redacted]"},
           // Both rules at once: the secret first, then the key's value.
           {"sasl.password=hunter2x", "hunter2", "sasl.password=[redacted]"},
           // librdkafka's sentences that only name the key keep every word.
           {"kafka: unable to create producer: sasl.username and sasl.password must be set", "",
            "kafka: unable to create producer: sasl.username and sasl.password must be set"},
           {"sasl.username and sasl.password must be set", "hunter2", "sasl.username and sasl.password must be set"},
           {"invalid sasl.password, see docs", "", "invalid sasl.password, see docs"},
           {"sasl.password is set", "is", "sasl.password [redacted] set"},
           {"sasl.password=", "", "sasl.password="},
           {"sasl.password", "", "sasl.password"},
           {"nothing to hide", "", "nothing to hide"},
           {"", "pw", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Redact(c.line, c.secret), c.want);
  }
}

}  // namespace
}  // namespace quorvex::emitter
