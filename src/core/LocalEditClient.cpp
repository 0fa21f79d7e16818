#include "LocalEditClient.h"

#include "HelperError.h"
#include "ParsedUri.h"
#include "Paths.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

using nlohmann::json;

namespace korvanel {

namespace {

std::string_view trimSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// The server's JSON error document, or an empty object for anything else.
json errorDocument(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    return document.is_object() ? document : json::object();
}

std::optional<std::string> textMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// An integer, or the integer part of a number with a fraction; nothing for
// anything else, including numbers beyond the 64-bit range.
std::optional<std::int64_t> wholeSeconds(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (!(value >= -9.2e18 && value <= 9.2e18)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// CR, LF and NUL end a header line early: the transport would send what
// follows them as headers of their own.
bool fitsInHeader(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A lock identifier that cannot be sent is no current lock: the server
// would refuse it with a conflict, so the client does, without sending it.
void addLockHeader(HTTPPerforming::Request& request, std::string lockId) {
    if (!fitsInHeader(lockId)) {
        throw HelperError::conflict();
    }
    request.headers.emplace_back("X-Korvanel-Lock", std::move(lockId));
}

LockInfo withDefaultTimeout(LockInfo info) {
    if (!info.timeoutSeconds) {
        info.timeoutSeconds = LocalEditClient::defaultLockTimeoutSeconds;
    }
    return info;
}

} // namespace

LocalEditClient::LocalEditClient(std::shared_ptr<HTTPPerforming> http) : http_(std::move(http)) {}

std::string LocalEditClient::preferLoopback(std::string_view url) {
    const std::string text(url);
    ParsedUri parsed(text);
    if (!parsed.ok() || parsed.uri().hostText.first == nullptr) {
        return text;
    }
    const UriTextRangeA& host = parsed.uri().hostText;
    if (std::string_view(host.first, static_cast<size_t>(host.afterLast - host.first)) !=
        "localhost") {
        return text;
    }
    const auto begin = static_cast<size_t>(host.first - text.c_str());
    const auto end = static_cast<size_t>(host.afterLast - text.c_str());
    return text.substr(0, begin) + "127.0.0.1" + text.substr(end);
}

std::string LocalEditClient::appendingSegment(std::string_view url, std::string_view segment) {
    const std::string joined = std::string(trimSlashes(url)) + "/" + std::string(segment);
    if (ParsedUri(joined).ok()) {
        return joined;
    }
    // Text that is no URL at all gets the segment joined on as a path
    // component of the text as given.
    std::string fallback(url);
    if (fallback.empty() || fallback.back() != '/') {
        fallback += '/';
    }
    return fallback + std::string(segment);
}

void LocalEditClient::throwIfNeeded(const HTTPPerforming::Response& response,
                                    std::string_view body) {
    const int status = response.status;
    if (status >= 200 && status <= 299) {
        return;
    }
    const std::string text = Text::isValidUtf8(body) ? std::string(body) : std::string();
    switch (status) {
    case 401:
        throw HelperError::unauthorized();
    case 409:
        throw HelperError::conflict();
    case 412:
        throw HelperError::preconditionFailed();
    case 423: {
        const json document = errorDocument(text);
        throw HelperError::locked(textMember(document, "owner"), textMember(document, "lock"));
    }
    default:
        throw HelperError::http(status, text);
    }
}

LockInfo LocalEditClient::decodeLock(std::string_view body) {
    if (body.empty()) {
        return {};
    }
    const json document = json::parse(body);
    if (!document.is_object() && !document.is_array()) {
        throw json::parse_error::create(101, 0, "a lock document must be a JSON object", &document);
    }
    if (!document.is_object()) {
        return {};
    }
    LockInfo info{textMember(document, "lock"), textMember(document, "owner"),
                  wholeSeconds(document, "timeout_seconds")};
    // The identifier goes back to the server in a header with every refresh,
    // upload and unlock; one that cannot is refused here, before it is kept.
    if (info.lock && !fitsInHeader(*info.lock)) {
        throw json::parse_error::create(101, 0, "a lock identifier must fit in a header line",
                                        &document);
    }
    return info;
}

HTTPPerforming::Request
LocalEditClient::baseRequest(std::string_view url, std::string method,
                             const std::optional<std::string>& token) const {
    HTTPPerforming::Request request;
    request.url = preferLoopback(url);
    request.method = std::move(method);
    request.timeoutSeconds = requestTimeoutSeconds;
    request.headers.emplace_back("User-Agent", std::string(Paths::userAgent));
    // A ticket that cannot be sent is no valid ticket: the server would
    // answer 401, so the client does, without sending it.
    if (token && !fitsInHeader(*token)) {
        throw HelperError::unauthorized();
    }
    if (token && !token->empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    return request;
}

asio::awaitable<GetResult> LocalEditClient::get(std::string fileURL,
                                                std::optional<std::string> token,
                                                std::filesystem::path destination,
                                                Transfer transfer) const {
    auto request = baseRequest(fileURL, "GET", token);
    request.onProgress = std::move(transfer.onProgress);
    request.cancel = std::move(transfer.cancel);
    const auto response = co_await http_->download(std::move(request), std::move(destination));
    // A refused download has no body to read owner or text from.
    throwIfNeeded(response, "");
    if (response.bodySha256.empty()) {
        // The record's hash is what later tells an edit from the download;
        // without it every reopen would take the file for a change.
        throw HelperError::io("download without a digest");
    }
    co_return GetResult{response.header("ETag"), response.header("Content-Type"),
                        response.bodySha256};
}

asio::awaitable<std::optional<std::string>>
LocalEditClient::put(std::string fileURL, std::optional<std::string> token, std::string lockId,
                     std::filesystem::path file, Transfer transfer) const {
    auto request = baseRequest(fileURL, "PUT", token);
    request.onProgress = std::move(transfer.onProgress);
    request.cancel = std::move(transfer.cancel);
    addLockHeader(request, std::move(lockId));
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    const auto [body, response] = co_await http_->upload(std::move(request), std::move(file));
    throwIfNeeded(response, body);
    co_return response.header("ETag");
}

asio::awaitable<LockInfo> LocalEditClient::lock(std::string fileURL,
                                                std::optional<std::string> token) const {
    auto request = baseRequest(appendingSegment(fileURL, "lock"), "POST", token);
    request.headers.emplace_back("Accept", "application/json");
    const auto [body, response] = co_await http_->perform(std::move(request), std::nullopt);
    throwIfNeeded(response, body);
    co_return withDefaultTimeout(decodeLock(body));
}

asio::awaitable<LockInfo> LocalEditClient::refresh(std::string fileURL,
                                                   std::optional<std::string> token,
                                                   std::string lockId) const {
    const std::string url = appendingSegment(appendingSegment(fileURL, "lock"), "refresh");
    auto request = baseRequest(url, "POST", token);
    request.headers.emplace_back("Accept", "application/json");
    addLockHeader(request, std::move(lockId));
    const auto [body, response] = co_await http_->perform(std::move(request), std::nullopt);
    throwIfNeeded(response, body);
    co_return withDefaultTimeout(decodeLock(body));
}

asio::awaitable<void> LocalEditClient::unlock(std::string fileURL, std::optional<std::string> token,
                                              std::string lockId) const {
    auto request = baseRequest(appendingSegment(fileURL, "unlock"), "POST", token);
    addLockHeader(request, std::move(lockId));
    const auto [body, response] = co_await http_->perform(std::move(request), std::nullopt);
    throwIfNeeded(response, body);
}

asio::awaitable<std::string> LocalEditClient::fetchOriginConfig(std::string origin) const {
    const std::string url = std::string(trimSlashes(origin)) + "/local-edit/origin";
    if (!ParsedUri(url).ok()) {
        throw HelperError::invalidFileURL(origin);
    }
    // The origin document is public: the same request as every other, but
    // never with a ticket.
    auto [body, response] =
        co_await http_->perform(baseRequest(url, "GET", std::nullopt), std::nullopt);
    throwIfNeeded(response, body);
    co_return std::move(body);
}

} // namespace korvanel
