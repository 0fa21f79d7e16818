#include "HttpResponse.h"

#include "HttpFieldName.h"

#include <charconv>
#include <stdexcept>

namespace korvanel {

namespace {

constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view statusPrefix = "HTTP/1.1 ";

} // namespace

HttpResponse::HttpResponse(int status) : HttpResponse(status, reasonPhrase(status)) {}

HttpResponse::HttpResponse(int status, std::string_view reason) : status_(status) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    head_->append(statusPrefix).append(digits, end).append(" ").append(reason).append(lineEnd);
    statusLineSize_ = head_->size();
}

std::string_view HttpResponse::reason() const {
    const std::string_view line(head_->data(), statusLineSize_ - lineEnd.size());
    return line.substr(line.find(' ', statusPrefix.size()) + 1);
}

std::string_view HttpResponse::nameOf(const FieldLine& line) const {
    return std::string_view(*head_).substr(line.start, line.nameSize);
}

std::string_view HttpResponse::valueOf(const FieldLine& line) const {
    const std::size_t prefix = line.nameSize + 2; // ": "
    return std::string_view(*head_).substr(line.start + prefix,
                                           line.size - prefix - lineEnd.size());
}

void HttpResponse::remove(std::size_t index) {
    const FieldLine gone = fields_[index];
    head_->erase(gone.start, gone.size);
    for (std::size_t i = index + 1; i < fieldCount_; ++i) {
        fields_[i - 1] = fields_[i];
        fields_[i - 1].start -= gone.size;
    }
    --fieldCount_;
}

void HttpResponse::set(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < fieldCount_;) {
        if (fields_[i].nameSize == name.size() && HttpFieldName::equal(nameOf(fields_[i]), name)) {
            remove(i);
        } else {
            ++i;
        }
    }
    if (fieldCount_ == maxFields) {
        throw std::length_error("too many fields in one answer");
    }
    FieldLine& line = fields_[fieldCount_++];
    line.start = static_cast<std::uint32_t>(head_->size());
    line.nameSize = static_cast<std::uint32_t>(name.size());
    head_->append(name).append(": ").append(value).append(lineEnd);
    line.size = static_cast<std::uint32_t>(head_->size() - line.start);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (std::size_t i = 0; i < fieldCount_; ++i) {
        if (HttpFieldName::equal(nameOf(fields_[i]), name)) {
            return valueOf(fields_[i]);
        }
    }
    return std::nullopt;
}

void HttpResponse::appendTo(std::string& out, bool closing) const {
    out.append(*head_);
    if (closing) {
        out.append("Connection: close\r\n");
    }
    out.append(lineEnd).append(*body_);
}

std::string HttpResponse::serialize(bool closing) const {
    std::string out;
    appendTo(out, closing);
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
