// Structured error values: a named code with its HTTP status, a message, the
// function and host that made it, its creation time and the error it wraps.
// The text form is the compact JSON of the value; logs and admin answers carry
// it as is. Values are immutable once made and shared when wrapped. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace quorvex::errors {

struct Code {
  std::string_view Name;
  int Status;
};

inline constexpr Code ErrConfiguration{"Configuration", 500};
inline constexpr Code ErrContext{"Context", 500};
inline constexpr Code ErrContextCanceled{"ContextCanceled", 499};
inline constexpr Code ErrContextTerminated{"ContextTerminated", 500};
inline constexpr Code ErrContextTimeout{"ContextTimeout", 500};
inline constexpr Code ErrDevelopment{"Development", 501};
inline constexpr Code ErrRuvo{"Ruvo", 500};
inline constexpr Code ErrInvalidHeader{"InvalidHeader", 400};
inline constexpr Code ErrInvalidValue{"InvalidValue", 400};
inline constexpr Code ErrLog{"Log", 500};
inline constexpr Code ErrMaintenance{"Maintenance", 503};
inline constexpr Code ErrNotFound{"NotFound", 404};
inline constexpr Code ErrParser{"Parser", 500};
inline constexpr Code ErrServer{"Server", 500};
inline constexpr Code ErrStats{"Stats", 500};
inline constexpr Code ErrTrace{"Trace", 500};

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

class Error final : public ErrorValue {
 public:
  std::string CodeName;  // "code"
  int Status = 0;        // "status"
  std::string Msg;       // "message"
  std::string Proc;      // "procedure"
  std::string Svr;       // "server"
  std::int64_t Time = 0; // "time", Unix seconds
  ErrorPtr Err;          // "error"
  std::vector<ErrorPtr> Errors;  // "errors"
  error Cause;           // not serialised; reachable through Unwrap

  // The compact JSON form, with "<", ">", "&" escaped; empty if it cannot be encoded.
  std::string String() const override;
  [[nodiscard]] error Unwrap() const override;

  // Writes the JSON object into an open writer (used by documents that embed errors).
  void WriteJson(platform::JsonWriter& w) const;

  // A new Error wrapping err with this error's code and message.
  [[nodiscard]] ErrorPtr Wrap(const error& err, std::source_location loc = std::source_location::current()) const;
  // Same code, message, procedure, server, time and wrapped value; no cause.
  std::shared_ptr<Error> Copy() const;
  bool Equal(const ErrorPtr& other) const;
};

// A new Error with the code (status outside 200..511 becomes 500) and message.
[[nodiscard]] ErrorPtr New(const Code& code, std::string msg,
                           std::source_location loc = std::source_location::current());

// A new Error wrapping err. When err is an Error, the result keeps err's code,
// status and time and only the message is new. A plain err is kept as a nested
// Error holding just its text, with err as cause.
[[nodiscard]] ErrorPtr Wrap(const error& err, const Code& code, std::string msg,
              std::source_location loc = std::source_location::current());

// Why the context ended as an Error, or nullptr while it is live.
[[nodiscard]] ErrorPtr Context(const platform::Ctx& ctx, std::source_location loc = std::source_location::current());
// The same for the error an ended context gives (platform::Canceled(),
// platform::DeadlineExceeded() or another); nullptr for nullptr.
[[nodiscard]] ErrorPtr ContextEnded(const error& err, std::source_location loc = std::source_location::current());

// True when err is present and its text contains text.
bool ErrorHas(const error& err, std::string_view text);

using quorvex::As;
using quorvex::Is;

// The "procedure" form of a source location: innermost namespace, ".", function
// (classes joined with "."), as in "server.Server.Serve".
std::string ProcName(const std::source_location& loc);

}  // namespace quorvex::errors
