// Tag and log values (opentracing::Value): owned copies and text forms.
//
// Spans keep values past the caller's call and the recorder reads them on
// another thread, so a value that merely points at the caller's memory (a
// string_view or a C string) must be copied into a std::string before it is
// stored. Text forms follow the service's "%v" notation. Stateless, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opentracing/value.h>

namespace quorvex::tracer {

// A copy of v that owns all its text, nested lists and dictionaries included.
// A null C string becomes the null value.
opentracing::Value OwnValue(const opentracing::Value& v);

// The text of v when it holds text (std::string, string_view or C string).
std::optional<std::string_view> ValueText(const opentracing::Value& v);

// The default text form ("%v"): text as is, booleans true/false, integers in
// decimal, floating point in the shortest form that reads back (exponent form
// below 1e-4 and from 1e6 on, as in 1e+06), lists as [a b], dictionaries as
// map[k:v ...] in ascending key order, the null value as <nil>.
std::string FormatValue(const opentracing::Value& v);

// A floating-point number in fixed point with six decimals ("%f"); NaN and the
// infinities as NaN, +Inf, -Inf.
std::string FormatFixed(double v);

}  // namespace quorvex::tracer
