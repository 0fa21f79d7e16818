#pragma once

#include "HttpResponse.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel {

// Whether an answer of the loopback server carries CORS headers, and for
// which origin: `exact` grants the Origin header text exactly as the browser
// sent it; `none` adds no CORS header at all. There is never a wildcard and
// never a credentials grant.
class LoopbackCors {
  public:
    static constexpr std::string_view allowMethods = "GET, POST, OPTIONS";
    static constexpr std::string_view allowHeaders =
        "Content-Type, X-Korvanel-Desk-Challenge, X-Korvanel-Desk-Mac";

    static LoopbackCors exact(std::string origin) { return LoopbackCors(std::move(origin)); }
    static LoopbackCors none() { return LoopbackCors(); }

    // False without an origin, otherwise the predicate's answer for it.
    static bool originTrusted(const std::optional<std::string>& origin,
                              const std::function<bool(const std::string&)>& trusted);

    bool isExact() const { return origin_.has_value(); }
    // The granted origin of `exact`; nothing for `none`.
    const std::optional<std::string>& origin() const { return origin_; }

    bool operator==(const LoopbackCors&) const = default;

  private:
    LoopbackCors() = default;
    explicit LoopbackCors(std::string origin) : origin_(std::move(origin)) {}

    std::optional<std::string> origin_;
};

// Sets the CORS and private-network fields for `exact`, in this order, each
// replacing a field of the same name: "Access-Control-Allow-Origin", "Vary",
// "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
// "Access-Control-Allow-Private-Network". Changes nothing for `none`.
void applyCors(HttpResponse& response, const LoopbackCors& cors);

// A preflight answer: the status with its reason phrase, "Content-Length: 0",
// no body, then the CORS fields of `cors`.
HttpResponse preflight(int status, const LoopbackCors& cors);

} // namespace korvanel
