#include "HttpRequestParser.h"

#include <llhttp.h>

namespace korvanel {

struct HttpRequestParser::State {
    llhttp_t parser{};
    llhttp_settings_t settings{};
    std::size_t maxHeadBytes = 0;
    std::size_t headBytes = 0;
    bool inHead = true;
    bool messageDone = false;
    Failure failure = Failure::none;

    // The head being read. Field slots are reused from request to request:
    // only the first `fieldCount` belong to the current one.
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t fieldCount = 0;
    bool inFieldName = false;

    std::string* bodySink = nullptr;
    std::size_t bodyLimit = 0;

    static State& of(llhttp_t* parser) { return *static_cast<State*>(parser->data); }

    static int onMessageBegin(llhttp_t* parser) {
        State& s = of(parser);
        s.messageDone = false;
        s.target.clear();
        s.fieldCount = 0;
        s.inFieldName = false;
        s.bodySink = nullptr;
        s.bodyLimit = 0;
        return 0;
    }
    static int onUrl(llhttp_t* parser, const char* at, std::size_t length) {
        of(parser).target.append(at, length);
        return 0;
    }
    // A name or value may arrive in several pieces.
    static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length) {
        State& s = of(parser);
        if (!s.inFieldName) {
            s.inFieldName = true;
            if (s.fields.size() == s.fieldCount) {
                s.fields.emplace_back();
            }
            s.fields[s.fieldCount].first.clear();
            s.fields[s.fieldCount].second.clear();
        }
        s.fields[s.fieldCount].first.append(at, length);
        return 0;
    }
    static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) {
        State& s = of(parser);
        s.fields[s.fieldCount].second.append(at, length);
        return 0;
    }
    static int onHeaderValueComplete(llhttp_t* parser) {
        State& s = of(parser);
        // Optional white space around a field value is not part of it.
        std::string& value = s.fields[s.fieldCount].second;
        const auto end = value.find_last_not_of(" \t");
        value.erase(end == std::string::npos ? 0 : end + 1);
        ++s.fieldCount;
        s.inFieldName = false;
        return 0;
    }
    static int onHeadersComplete(llhttp_t* parser) {
        of(parser).inHead = false;
        return HPE_PAUSED;
    }
    static int onBody(llhttp_t* parser, const char* at, std::size_t length) {
        State& s = of(parser);
        if (s.bodySink == nullptr) {
            return 0;
        }
        if (length > s.bodyLimit - s.bodySink->size()) {
            s.failure = Failure::bodyTooLarge;
            return -1;
        }
        s.bodySink->append(at, length);
        return 0;
    }
    static int onMessageComplete(llhttp_t* parser) {
        State& s = of(parser);
        s.messageDone = true;
        return HPE_PAUSED;
    }
};

HttpRequestParser::HttpRequestParser(std::size_t maxHeadBytes) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.maxHeadBytes = maxHeadBytes;
    llhttp_settings_init(&s.settings);
    s.settings.on_message_begin = &State::onMessageBegin;
    s.settings.on_url = &State::onUrl;
    s.settings.on_header_field = &State::onHeaderField;
    s.settings.on_header_value = &State::onHeaderValue;
    s.settings.on_header_value_complete = &State::onHeaderValueComplete;
    s.settings.on_headers_complete = &State::onHeadersComplete;
    s.settings.on_body = &State::onBody;
    s.settings.on_message_complete = &State::onMessageComplete;
    llhttp_init(&s.parser, HTTP_REQUEST, &s.settings);
    s.parser.data = &s;
}

HttpRequestParser::~HttpRequestParser() = default;

void HttpRequestParser::reset() {
    State& s = *state_;
    llhttp_reset(&s.parser);
    s.headBytes = 0;
    s.inHead = true;
    s.messageDone = false;
    s.failure = Failure::none;
    s.target.clear();
    s.fieldCount = 0;
    s.inFieldName = false;
    s.bodySink = nullptr;
    s.bodyLimit = 0;
}

HttpRequestParser::Step HttpRequestParser::feed(std::string_view bytes) {
    State& s = *state_;
    if (s.failure != Failure::none) {
        return {Event::failed, 0};
    }
    if (llhttp_get_errno(&s.parser) == HPE_PAUSED) {
        llhttp_resume(&s.parser);
    }
    if (s.messageDone) {
        // The next request starts with these bytes.
        s.messageDone = false;
        s.inHead = true;
        s.headBytes = 0;
    }
    const bool wasInHead = s.inHead;
    const llhttp_errno_t result = llhttp_execute(&s.parser, bytes.data(), bytes.size());
    std::size_t consumed = bytes.size();
    if (result == HPE_PAUSED) {
        consumed = static_cast<std::size_t>(llhttp_get_error_pos(&s.parser) - bytes.data());
    } else if (result != HPE_OK) {
        if (s.failure == Failure::none) {
            s.failure = Failure::malformed;
        }
        return {Event::failed, 0};
    }
    if (wasInHead) {
        s.headBytes += consumed;
        if (s.headBytes > s.maxHeadBytes) {
            s.failure = Failure::headTooLarge;
            return {Event::failed, 0};
        }
    }
    if (result != HPE_PAUSED) {
        return {Event::needMore, consumed};
    }
    return {s.messageDone ? Event::message : Event::head, consumed};
}

void HttpRequestParser::collectBody(std::string* sink, std::size_t limit) {
    state_->bodySink = sink;
    state_->bodyLimit = limit;
}

HttpRequestParser::Failure HttpRequestParser::failure() const {
    return state_->failure;
}

std::string_view HttpRequestParser::method() const {
    return llhttp_method_name(static_cast<llhttp_method_t>(state_->parser.method));
}

std::string& HttpRequestParser::targetBuffer() {
    return state_->target;
}

std::vector<std::pair<std::string, std::string>>& HttpRequestParser::fieldBuffer() {
    return state_->fields;
}

std::size_t HttpRequestParser::fieldCount() const {
    return state_->fieldCount;
}

bool HttpRequestParser::keepAlive() const {
    return llhttp_should_keep_alive(&state_->parser) != 0 && state_->parser.upgrade == 0;
}

std::optional<std::size_t> HttpRequestParser::bodyRemaining() const {
    if ((state_->parser.flags & F_CHUNKED) != 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(state_->parser.content_length);
}

} // namespace korvanel
