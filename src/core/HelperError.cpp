#include "HelperError.h"

#include <utility>

namespace korvanel {

HelperError::HelperError(Case kind) : kind_(kind) {}

HelperError HelperError::withText(Case kind, std::string text) {
    HelperError e(kind);
    e.text_ = std::move(text);
    e.describe();
    return e;
}

HelperError HelperError::plain(Case kind) {
    HelperError e(kind);
    e.describe();
    return e;
}

HelperError HelperError::invalidLaunchURL(std::string text) {
    return withText(Case::invalidLaunchURL, std::move(text));
}
HelperError HelperError::invalidFileURL(std::string text) {
    return withText(Case::invalidFileURL, std::move(text));
}
HelperError HelperError::io(std::string text) { return withText(Case::io, std::move(text)); }
HelperError HelperError::insecureOrigin(std::string text) {
    return withText(Case::insecureOrigin, std::move(text));
}
HelperError HelperError::originDenied(std::string text) {
    return withText(Case::originDenied, std::move(text));
}

HelperError HelperError::locked(std::optional<std::string> owner, std::optional<std::string> lock) {
    HelperError e(Case::locked);
    e.owner_ = std::move(owner);
    e.lock_ = std::move(lock);
    e.describe();
    return e;
}

HelperError HelperError::http(std::int64_t statusCode, std::string body) {
    HelperError e(Case::http);
    e.statusCode_ = statusCode;
    e.text_ = std::move(body);
    e.describe();
    return e;
}

HelperError HelperError::unauthorized() { return plain(Case::unauthorized); }
HelperError HelperError::conflict() { return plain(Case::conflict); }
HelperError HelperError::preconditionFailed() { return plain(Case::preconditionFailed); }
HelperError HelperError::unreadable() { return plain(Case::unreadable); }
HelperError HelperError::unsignedConfig() { return plain(Case::unsignedConfig); }

void HelperError::describe() {
    switch (kind_) {
    case Case::invalidLaunchURL:
        description_ = "invalid launch URL: " + text_;
        break;
    case Case::invalidFileURL:
        description_ = "invalid file URL: " + text_;
        break;
    case Case::locked:
        description_ = "locked by " + owner_.value_or("another client");
        break;
    case Case::http:
        description_ = "HTTP " + std::to_string(statusCode_) + " " + text_;
        break;
    case Case::io:
        description_ = text_;
        break;
    case Case::insecureOrigin:
        description_ = "insecure origin: " + text_;
        break;
    case Case::originDenied:
        description_ = "origin not allowed: " + text_;
        break;
    case Case::unauthorized:
        description_ = "401 ticket expired";
        break;
    case Case::conflict:
        description_ = "conflict";
        break;
    case Case::preconditionFailed:
        description_ = "412 server revision changed";
        break;
    case Case::unreadable:
        description_ = "file not readable";
        break;
    case Case::unsignedConfig:
        description_ = "Korvanel config signature missing or invalid";
        break;
    }
}

std::string HelperError::messageKey() const {
    switch (kind_) {
    case Case::invalidLaunchURL:
        return "error-invalid-launch-url";
    case Case::invalidFileURL:
        return "error-invalid-file-url";
    case Case::locked:
        return owner_ ? "error-locked-by" : "error-locked-other";
    case Case::http:
        return "error-http";
    case Case::io:
        return "error-io";
    case Case::insecureOrigin:
        return "error-insecure-origin";
    case Case::originDenied:
        return "error-origin-denied";
    case Case::unauthorized:
        return "error-unauthorized";
    case Case::conflict:
        return "error-conflict";
    case Case::preconditionFailed:
        return "error-precondition";
    case Case::unreadable:
        return "error-unreadable";
    case Case::unsignedConfig:
        return "error-unsigned-config";
    }
    return {};
}

std::vector<HelperError::MessageArgument> HelperError::messageArguments() const {
    switch (kind_) {
    case Case::invalidLaunchURL:
    case Case::invalidFileURL:
    case Case::io:
    case Case::insecureOrigin:
    case Case::originDenied:
        return {text_};
    case Case::locked:
        if (owner_) {
            return {*owner_};
        }
        return {};
    case Case::http:
        return {statusCode_, text_};
    default:
        return {};
    }
}

std::string HelperError::userMessage() const {
    return L10n::t(messageKey(), messageArguments());
}

bool HelperError::operator==(const HelperError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && owner_ == other.owner_ &&
           lock_ == other.lock_ && statusCode_ == other.statusCode_;
}

} // namespace korvanel
