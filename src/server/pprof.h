// The profiling endpoints under "/debug/pprof/", in the forms google-pprof reads.
//
//   "/debug/pprof/"          a plain-text index of what is offered
//   "/debug/pprof/profile"   a CPU profile over "seconds" (default 30, at most 300),
//                            from gperftools' CPU profiler, as application/octet-stream
//   "/debug/pprof/heap"      tcmalloc's heap sample (the sampling interval comes from
//                            TCMALLOC_SAMPLE_PARAMETER; unset, the sample is empty)
//   "/debug/pprof/symbol"    the symbol protocol: GET answers "num_symbols: 1"; a
//                            POST body (or the query) of "+"-separated hexadecimal
//                            addresses answers one "0x<addr> <symbol>" line per
//                            address found, demangled, from dladdr
//   "/debug/pprof/cmdline"   the process's arguments, one per line
//   "/debug/pprof/trace"     501: execution traces are not offered
//
// Without gperftools (QUORVEX_HAVE_GPERFTOOLS undefined, as in the sanitizer
// build) "profile" and "heap" answer 501 with a plain text saying so.
//
// These handlers run outside the request chain: no identity headers, no logging,
// no statistics. Thread-safe; one CPU profile runs at a time (the profiler is
// process-wide), a second request meanwhile gets 409.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace quorvex::server::pprof {

using platform::http::Request;
using platform::http::ResponseWriter;

// The index and the named profiles ("heap"); other names answer 404.
void Index(ResponseWriter& w, Request& r);
void Profile(ResponseWriter& w, Request& r);
void Heap(ResponseWriter& w, Request& r);
void Symbol(ResponseWriter& w, Request& r);
void Cmdline(ResponseWriter& w, Request& r);
void Trace(ResponseWriter& w, Request& r);

// The symbol answer's lines for "+"-separated addresses ("0x" optional); addresses
// that do not parse or resolve are left out.
std::string SymbolLines(std::string_view addresses);

}  // namespace quorvex::server::pprof
