#pragma once

#include <stdexcept>
#include <string>

namespace korvanel {

// A failure that the HTTP layer answers on its own, with the status code and
// an empty body and no headers of the application's (no CORS). A handler
// throws it, or lets it pass from `HttpRequest::body`, when the request cannot
// be served: 413 for a body over its limit, 400 for a body that cannot be read.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}

    int status() const { return status_; }

  private:
    int status_;
};

} // namespace korvanel
