#include "HttpRequest.h"

#include "HttpError.h"
#include "HttpFieldName.h"
#include "ParsedUri.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvanel {

namespace {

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
    : method_(std::move(method)), target_(std::move(target)), fields_(std::move(fields)),
      fieldCount_(fields_.size()) {
    parseTarget();
}

void HttpRequest::assign(std::string_view method, std::string& target, std::vector<Field>& fields,
                         std::size_t fieldCount) {
    method_.assign(method);
    target_.swap(target);
    fields_.swap(fields);
    fieldCount_ = fieldCount;
    // A connection mostly asks for the same target again (the old one is in
    // `target` now); its path and query are then known already.
    if (!targetParsed_ || target_ != target) {
        parseTarget();
    }
}

void HttpRequest::parseTarget() {
    targetParsed_ = false;
    const ParsedUri parsed(target_);
    if (!parsed.ok()) {
        throw HttpError(400, "request target is not a URI reference");
    }
    path_.clear();
    for (const UriPathSegmentA* segment = parsed.uri().pathHead; segment != nullptr;
         segment = segment->next) {
        path_.append("/").append(textOf(segment->text));
    }
    if (path_.empty()) {
        path_.push_back('/');
    }
    query_.assign(textOf(parsed.uri().query));
    targetParsed_ = true;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    if (const std::string* value = field(name)) {
        return std::string_view(*value);
    }
    return std::nullopt;
}

const std::string* HttpRequest::field(std::string_view name) const {
    for (const Field& field : fields()) {
        if (HttpFieldName::equal(field.first, name)) {
            return &field.second;
        }
    }
    return nullptr;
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
