#include "LoopbackCors.h"

#include "LoopbackServer.h"
#include "OriginNorm.h"

namespace korvanel {

bool LoopbackCors::originTrusted(const std::optional<std::string>& origin,
                                 const std::function<bool(const std::string&)>& trusted) {
    return origin && trusted(*origin);
}

const std::string* normalOrigin(std::string_view text) {
    // A page asks again and again with the same Origin text, so the thread
    // keeps the last text with its form and parses only a different one.
    struct Last {
        std::string text;
        std::string normal;
        bool valid = false;
        bool known = false;
    };
    thread_local Last last;
    if (!last.known || text != last.text) {
        last.valid = OriginNorm::parseInto(text, last.normal);
        last.text.assign(text);
        last.known = true;
    }
    return last.valid ? &last.normal : nullptr;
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
