#include "HttpResponse.h"

#include "HttpFieldName.h"

#include <algorithm>

namespace korvanel {

HttpResponse::HttpResponse(int status) : HttpResponse(status, reasonPhrase(status)) {}

HttpResponse::HttpResponse(int status, std::string_view reason)
    : status_(status), reason_(reason) {}

void HttpResponse::set(std::string_view name, std::string_view value) {
    std::erase_if(headers_,
                  [&](const auto& field) { return HttpFieldName::equal(field.first, name); });
    headers_.emplace_back(name, value);
}

const std::string* HttpResponse::header(std::string_view name) const {
    const auto it = std::find_if(headers_.begin(), headers_.end(), [&](const auto& field) {
        return HttpFieldName::equal(field.first, name);
    });
    return it == headers_.end() ? nullptr : &it->second;
}

std::string HttpResponse::serialize(bool closing) const {
    std::string out;
    out.reserve(64 + body_.size() + headers_.size() * 48);
    out.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(reason_);
    out.append("\r\n");
    for (const auto& [name, value] : headers_) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (closing) {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n").append(body_);
    return out;
}

std::string_view HttpResponse::reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "";
    }
}

} // namespace korvanel
