#pragma once

#include <stdexcept>
#include <string>

namespace korvanel {

// A transfer failed below HTTP: no connection, TLS refused, time-out, a
// connection dropped in the middle of a body. Carries libcurl's own message
// and its CURLcode.
class TransportError : public std::runtime_error {
  public:
    TransportError(int curlCode, const std::string& message);

    int curlCode() const { return curlCode_; }

  private:
    int curlCode_;
};

} // namespace korvanel
