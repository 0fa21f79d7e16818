#include "LoopbackCors.h"

#include "LoopbackServer.h"
#include "OriginNorm.h"

namespace korvanel {

bool LoopbackCors::originTrusted(const std::optional<std::string>& origin,
                                 const std::function<bool(const std::string&)>& trusted) {
    return origin && trusted(*origin);
}

const std::string* normalOrigin(std::string_view text) {
    thread_local std::string normal;
    return OriginNorm::parseInto(text, normal) ? &normal : nullptr;
}

void applyCors(HttpResponse& response, const LoopbackCors& cors) {
    if (!cors.isExact()) {
        return;
    }
    response.set("Access-Control-Allow-Origin", *cors.origin());
    response.set("Vary", "Origin");
    response.set("Access-Control-Allow-Methods", LoopbackCors::allowMethods);
    response.set("Access-Control-Allow-Headers", LoopbackCors::allowHeaders);
    response.set(LoopbackServer::privateNetworkHeader, "true");
}

HttpResponse preflight(int status, const LoopbackCors& cors) {
    HttpResponse response(status);
    response.set("Content-Length", "0");
    applyCors(response, cors);
    return response;
}

} // namespace korvanel
