/*
 * Builds error values and renders them as JSON. New and Wrap both go through make, which stamps a
 * fresh value with the time, the host and the caller's name as worked out by ProcName. Context
 * hands an ended context's error to ContextEnded, which picks a code and calls Wrap. Equal
 * compares nested errors by their String text and ErrorHas searches that text, so a change to
 * WriteJson also changes what they match.
 */
#include "errors/errors.h"

#include <chrono>
#include <cctype>

#include "platform/system.h"

namespace quorvex::errors {
namespace {

const std::string& hostName() {
  static const std::string name = platform::HostName();
  return name;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Error> make(const Code& code, std::string msg, const std::source_location& loc) {
  auto e = std::make_shared<Error>();
  e->CodeName = std::string(code.Name);
  e->Status = (code.Status >= 200 && code.Status <= 511) ? code.Status : 500;
  e->Msg = std::move(msg);
  e->Time = nowSeconds();
  e->Proc = ProcName(loc);
  e->Svr = hostName();
  return e;
}

}  // namespace

// Works on the compiler's signature text in three cuts. For example "quorvex::errors::ErrorPtr
// quorvex::server::Server::Serve(int)" loses "(int)", then the return type before the last blank,
// then splits into quorvex, server, Server and Serve, and comes out as "server.Server.Serve".
std::string ProcName(const std::source_location& loc) {
  std::string_view sig = loc.function_name();
  // Cut the parameter list: the first "(" outside template brackets.
  int depth = 0;
  std::size_t end = sig.size();
  for (std::size_t i = 0; i < sig.size(); i++) {
    char c = sig[i];
    if (c == '<') depth++;
    else if (c == '>') depth--;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  sig = sig.substr(0, end);
  // Drop the return type: everything up to the last blank outside template brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < sig.size(); i++) {
    char c = sig[i];
    if (c == '<') depth++;
    else if (c == '>') depth--;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  sig = sig.substr(start);
  // Split at "::", dropping template arguments.
  std::vector<std::string> parts;
  std::string cur;
  depth = 0;
  for (std::size_t i = 0; i < sig.size(); i++) {
    char c = sig[i];
    if (c == '<') {
      depth++;
      continue;
    }
    if (c == '>') {
      depth--;
      continue;
    }
    if (depth > 0) continue;
    if (c == ':' && i + 1 < sig.size() && sig[i + 1] == ':') {
      if (cur != "{anonymous}") parts.push_back(cur);
      cur.clear();
      i++;
      continue;
    }
    cur.push_back(c);
  }
  parts.push_back(cur);
  if (parts.size() == 1) return parts[0];
  // Namespaces are lower-case words; the innermost one starts the name.
  std::size_t ns = 0;
  // The last part is never tested, so a lower-case free function is not taken for a namespace:
  // quorvex, errors, make gives "errors.make".
  for (std::size_t i = 0; i + 1 < parts.size(); i++) {
    if (!parts[i].empty() && std::islower(static_cast<unsigned char>(parts[i][0]))) ns = i;
    else break;
  }
  std::string out;
  for (std::size_t i = ns; i < parts.size(); i++) {
    if (!out.empty()) out.push_back('.');
    out += parts[i];
  }
  return out;
}

void Error::WriteJson(platform::JsonWriter& w) const {
  w.BeginObject();
  if (!CodeName.empty()) w.Key("code").String(CodeName);
  if (Status != 0) w.Key("status").Int(Status);
  if (!Msg.empty()) w.Key("message").String(Msg);
  if (!Proc.empty()) w.Key("procedure").String(Proc);
  if (!Svr.empty()) w.Key("server").String(Svr);
  if (Time != 0) w.Key("time").Int(Time);
  if (Err) {
    w.Key("error");
    Err->WriteJson(w);
  }
  if (!Errors.empty()) {
    w.Key("errors").BeginArray();
    for (const auto& e : Errors) {
      if (e) e->WriteJson(w);
      else w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string Error::String() const {
  platform::JsonWriter w(true);
  WriteJson(w);
  return w.Take();
}

error Error::Unwrap() const {
  // Wrap puts a plain error's cause on the nested value, so a walk goes from outer to nested
  // through Err and from there to the original through Cause.
  if (Cause) return Cause;
  return Err;
}

ErrorPtr Error::Wrap(const error& err, std::source_location loc) const {
  // The Code only views CodeName, which is enough because make copies it. If err is itself an
  // Error, its code wins over this one.
  return errors::Wrap(err, Code{CodeName, Status}, Msg, loc);
}

std::shared_ptr<Error> Error::Copy() const {
  // Shallow: nested errors are shared, not cloned. The result is non-const, so a caller can still
  // change it.
  auto c = std::make_shared<Error>();
  c->CodeName = CodeName;
  c->Status = Status;
  c->Msg = Msg;
  c->Proc = Proc;
  c->Svr = Svr;
  c->Time = Time;
  c->Err = Err;
  c->Errors = Errors;
  return c;
}

bool Error::Equal(const ErrorPtr& other) const {
  if (!other) return false;
  if (other.get() == this) return true;
  if (CodeName != other->CodeName || Status != other->Status || Msg != other->Msg || Proc != other->Proc ||
      Svr != other->Svr || Time != other->Time)
    return false;
  if (static_cast<bool>(Err) != static_cast<bool>(other->Err)) return false;
  if (Err && Err->String() != other->Err->String()) return false;
  if (Errors.size() != other->Errors.size()) return false;
  for (std::size_t i = 0; i < Errors.size(); i++) {
    std::string a = Errors[i] ? Errors[i]->String() : std::string();
    std::string b = other->Errors[i] ? other->Errors[i]->String() : std::string();
    if (a != b) return false;
  }
  return true;
}

ErrorPtr New(const Code& code, std::string msg, std::source_location loc) { return make(code, std::move(msg), loc); }

ErrorPtr Wrap(const error& err, const Code& code, std::string msg, std::source_location loc) {
  auto e = make(code, std::move(msg), loc);
  if (auto inner = std::dynamic_pointer_cast<const Error>(err)) {
    e->Err = inner;
    // The inner values replace those set by make, so an error wrapped many times still shows its
    // first failure; procedure and server remain those of this call.
    e->CodeName = inner->CodeName;
    e->Status = inner->Status;
    e->Time = inner->Time;
  } else if (err) {
    // Status and time stay 0 and the other strings empty, so WriteJson emits just the message for
    // it.
    auto plain = std::make_shared<Error>();
    plain->Msg = err->String();
    plain->Cause = err;
    e->Err = plain;
  }
  return e;
}

ErrorPtr Context(const platform::Ctx& ctx, std::source_location loc) {
  return ctx ? ContextEnded(ctx->Err(), loc) : nullptr;
}

ErrorPtr ContextEnded(const error& err, std::source_location loc) {
  if (!err) return nullptr;
  // Is looks through the chain, so a wrapped cancellation counts too; but if err is already an
  // Error, Wrap keeps its code and only the message says "context canceled".
  if (Is(err, platform::Canceled())) return Wrap(err, ErrContextCanceled, "context canceled", loc);
  if (Is(err, platform::DeadlineExceeded())) return Wrap(err, ErrContextTimeout, "context timeout exceeded", loc);
  return Wrap(err, ErrContextTerminated, "context terminated", loc);
}

bool ErrorHas(const error& err, std::string_view text) {
  // For an Error this searches the JSON, so "<" appears there only in escaped form, and member
  // names can match as well.
  return err && err->String().find(text) != std::string::npos;
}

}  // namespace quorvex::errors
