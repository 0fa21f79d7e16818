#include "HttpRequest.h"

#include "HttpError.h"
#include "HttpFieldName.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvanel {

namespace {

struct UriHolder {
    UriUriA uri{};
    ~UriHolder() { uriFreeUriMembersA(&uri); }
};

std::string_view textOf(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

struct QueryListDeleter {
    void operator()(UriQueryListA* list) const { uriFreeQueryListA(list); }
};

} // namespace

HttpRequest::HttpRequest(std::string method, std::string target, std::vector<Field> fields)
    : method_(std::move(method)), target_(std::move(target)), fields_(std::move(fields)) {
    UriHolder holder;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&holder.uri, target_.data(), target_.data() + target_.size(),
                             &errorPos) != URI_SUCCESS) {
        throw HttpError(400, "request target is not a URI reference");
    }
    std::string path;
    for (const UriPathSegmentA* segment = holder.uri.pathHead; segment != nullptr;
         segment = segment->next) {
        path.append("/").append(textOf(segment->text));
    }
    path_ = path.empty() ? "/" : std::move(path);
    query_ = textOf(holder.uri.query);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    const auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) {
        return HttpFieldName::equal(field.first, name);
    });
    if (it == fields_.end()) {
        return std::nullopt;
    }
    return std::string_view(it->second);
}

std::optional<std::string> HttpRequest::queryParameter(std::string_view name) const {
    if (query_.empty()) {
        return std::nullopt;
    }
    UriQueryListA* raw = nullptr;
    int count = 0;
    if (uriDissectQueryMallocExA(&raw, &count, query_.data(), query_.data() + query_.size(),
                                 URI_FALSE, URI_BR_DONT_TOUCH) != URI_SUCCESS) {
        return std::nullopt;
    }
    const std::unique_ptr<UriQueryListA, QueryListDeleter> list(raw);
    for (const UriQueryListA* item = list.get(); item != nullptr; item = item->next) {
        if (item->key != nullptr && name == item->key) {
            return std::string(item->value != nullptr ? item->value : "");
        }
    }
    return std::nullopt;
}

asio::awaitable<std::string> HttpRequest::body(std::size_t limit) {
    if (bodySource_ == nullptr) {
        throw HttpError(400, "request body is not available");
    }
    co_return co_await bodySource_->readBody(limit);
}

} // namespace korvanel
