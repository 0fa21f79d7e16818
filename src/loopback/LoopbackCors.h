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
// never a credentials grant. The value refers to the Origin text of the
// request being answered, which must outlive it: it lives only while that
// answer is built.
class LoopbackCors {
  public:
    static constexpr std::string_view allowMethods = "GET, POST, OPTIONS";
    static constexpr std::string_view allowHeaders =
        "Content-Type, X-Korvanel-Desk-Challenge, X-Korvanel-Desk-Mac";

    static LoopbackCors exact(std::string_view origin) { return LoopbackCors(origin); }
    static LoopbackCors none() { return LoopbackCors(); }

    // False without an origin, otherwise the predicate's answer for it.
    static bool originTrusted(const std::optional<std::string>& origin,
                              const std::function<bool(const std::string&)>& trusted);

    bool isExact() const { return origin_.has_value(); }
    // The granted origin of `exact`; nothing for `none`.
    const std::optional<std::string_view>& origin() const { return origin_; }

    bool operator==(const LoopbackCors&) const = default;

  private:
    LoopbackCors() = default;
    explicit LoopbackCors(std::string_view origin) : origin_(origin) {}

    std::optional<std::string_view> origin_;
};

// The normal form of an origin (OriginNorm::parse), or null when the text is
// none. The loopback answers ask on every request, so the form is written to
// a buffer of the calling thread, valid until that thread asks again.
const std::string* normalOrigin(std::string_view text);

// Sets the CORS and private-network fields for `exact`, in this order, each
// replacing a field of the same name: "Access-Control-Allow-Origin", "Vary",
// "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
// "Access-Control-Allow-Private-Network". Changes nothing for `none`.
void applyCors(HttpResponse& response, const LoopbackCors& cors);

// A preflight answer: the status with its reason phrase, "Content-Length: 0",
// no body, then the CORS fields of `cors`.
HttpResponse preflight(int status, const LoopbackCors& cors);

} // namespace korvanel
