// Properties of verifying a fetched origin configuration that must hold for
// any body: verification either accepts, refuses with unsignedConfig, or
// reports a body it cannot read with the JSON reader's error; it never
// crashes and never fails in another way. A document it accepts is accepted
// for its own origin only.
#include "ConfigSignature.h"
#include "FuzzSupport.h"
#include "HelperError.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace korvanel;
using namespace std::chrono;

namespace {

using korvanel::fuzz::require;

// The seeds are documents for this origin issued at this moment
// (2025-03-04T05:06:07Z), so that the fuzzer starts past the origin and time
// checks and reaches the signature.
constexpr std::string_view origin = "http://127.0.0.1:8080";
const system_clock::time_point now = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;

// True when accepted, false when refused as unsigned; traps on anything else.
bool accepted(std::string_view body, std::string_view fetchedOrigin) {
    try {
        ConfigSignature::verify(body, fetchedOrigin, now);
        return true;
    } catch (const HelperError& error) {
        require(error.kind() == HelperError::Case::unsignedConfig);
        return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (accepted(body, origin)) {
        require(!accepted(body, "http://127.0.0.1:8081"));
        require(!accepted(body, "https://127.0.0.1:8080"));
    }
    // The canonical message is total: any two texts give "v1\n…\n…".
    const std::string message = ConfigSignature::canonical(body, body);
    require(message.compare(0, 3, "v1\n") == 0);
    return 0;
}
