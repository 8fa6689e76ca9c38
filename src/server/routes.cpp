// The admin routes.
#include "server/server.h"

namespace quorvex::server {

void Server::Mux(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Until the admin routes exist every request is answered as not found.
  auto err = errors::New(errors::ErrNotFound, "resource not found on server");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(err->Status);
  w.Write(err->String() + "\n");
}

}  // namespace quorvex::server
