// The errors of span context propagation. They are std::error_code values, as
// the OpenTracing API returns them, and are returned as they are:
//   opentracing::invalid_span_context_error  the context is not this tracer's SpanContext
//   opentracing::invalid_carrier_error       the carrier lacks the interface its format needs
//   opentracing::span_context_corrupted_error  some but not all of a context, or an unreadable value
//   ErrUnsupportedFormat                     a carrier format this tracer does not know (the API
//                                            has no code for it, so it lives in our category)
// A carrier that holds no span context at all is not an error: Extract then
// succeeds with a null context, as the API prescribes.
#pragma once

#include <system_error>

#include <opentracing/propagation.h>

namespace quorvex::tracer {

const std::error_category& TracerErrorCategory();

inline const std::error_code ErrUnsupportedFormat(1, TracerErrorCategory());

}  // namespace quorvex::tracer
