#include "Outcome.h"

namespace korvanel {

Failure Failure::current() {
    std::exception_ptr thrown = std::current_exception();
    try {
        throw;
    } catch (const HelperError& error) {
        return Failure(thrown, error, error.what());
    } catch (const std::exception& error) {
        return Failure(thrown, std::nullopt, error.what());
    } catch (...) {
        return Failure(thrown, std::nullopt, "unknown error");
    }
}

std::string Failure::describe(const std::optional<std::string>& token) const {
    std::string text = text_;
    if (token && !token->empty()) {
        for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
            text.replace(at, token->size(), "<ticket>");
        }
    }
    return text;
}

} // namespace korvanel
