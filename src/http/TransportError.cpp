#include "TransportError.h"

namespace korvanel {

TransportError::TransportError(int curlCode, const std::string& message)
    : std::runtime_error(message), curlCode_(curlCode) {}

} // namespace korvanel
