// The file server's answers as LocalEditClient reads them: any status with
// any body, for every call the session engine makes. The lock identifier a
// lock answer gives is carried into the refresh, upload and unlock that
// follow, as the engine does. Properties:
// - a 2xx answer is a result; for lock and refresh it always has a time-out,
//   and a body that is no lock document fails with the JSON reader's error;
// - every other status is the HelperError case it maps to (401, 409, 412,
//   423, else `http` with that status and the body when it is UTF-8);
// - error texts are valid UTF-8 and never show the lock identifier of a 423;
// - every request handed to the transport is well formed: no header name or
//   value carries CR, LF or NUL, the ticket goes only into Authorization and
//   the lock identifier exactly into X-Korvanel-Lock.
//
// The input is two bytes of status (100 + value modulo 500), then the body.
#include "FileHash.h"
#include "FuzzSupport.h"
#include "HTTPPerforming.h"
#include "HelperError.h"
#include "LocalEditClient.h"
#include "Text.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

using namespace korvanel;

namespace {

constexpr std::string_view fileURL =
    "https://files.example/local-edit/files/6f1d2c3b-4a59-4e86-9b7a-0c1d2e3f4a5b";
const std::string ticket = "dev-0123456789abcdef0123456789abcdef";

using korvanel::fuzz::require;

bool cleanHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Answers every request with the fuzzed status and body, and checks the
// request on its way.
class Answers : public HTTPPerforming {
  public:
    Answers(int status, std::string body) : status_(status), body_(std::move(body)) {}

    std::optional<std::string> expectedLock;

    asio::awaitable<std::pair<std::string, Response>> perform(Request request,
                                                              std::optional<std::string>) override {
        check(request);
        co_return std::pair(body_, response());
    }

    asio::awaitable<Response> download(Request request, std::filesystem::path) override {
        check(request);
        Response answer = response();
        // The transport digests what it keeps while the bytes arrive; this one
        // keeps an empty body whenever the status lets a download through.
        if (status_ >= 200 && status_ <= 299) {
            answer.bodySha256 = emptyDigest();
        }
        co_return answer;
    }

    static std::string emptyDigest() { return FileHash::Sha256().finish(); }

    asio::awaitable<std::pair<std::string, Response>> upload(Request request,
                                                             std::filesystem::path) override {
        check(request);
        co_return std::pair(body_, response());
    }

  private:
    Response response() const {
        return Response{status_, {{"ETag", "\"1-abc\""}, {"Content-Type", "text/plain"}}};
    }

    void check(const Request& request) const {
        bool sawLock = false;
        for (const auto& [name, value] : request.headers) {
            require(cleanHeaderText(name) && cleanHeaderText(value));
            if (name == "Authorization") {
                require(value == "Bearer " + ticket);
            } else {
                require(value.find(ticket) == std::string::npos);
            }
            if (name == "X-Korvanel-Lock") {
                require(expectedLock && value == *expectedLock);
                sawLock = true;
            }
        }
        require(sawLock == expectedLock.has_value());
    }

    int status_;
    std::string body_;
};

void checkTexts(const HelperError& error) {
    require(Text::isValidUtf8(error.description()));
    for (const auto& argument : error.messageArguments()) {
        if (const auto* text = std::get_if<std::string>(&argument)) {
            require(Text::isValidUtf8(*text));
        }
    }
    const auto& lock = error.lock();
    if (lock && lock->size() >= 12 && error.owner().value_or("").find(*lock) == std::string::npos) {
        require(error.description().find(*lock) == std::string::npos);
    }
}

// The refusal a non-2xx status must give.
void checkRefusal(const HelperError& error, int status, std::string_view body) {
    checkTexts(error);
    switch (status) {
    case 401:
        require(error.kind() == HelperError::Case::unauthorized);
        break;
    case 409:
        require(error.kind() == HelperError::Case::conflict);
        break;
    case 412:
        require(error.kind() == HelperError::Case::preconditionFailed);
        break;
    case 423:
        require(error.kind() == HelperError::Case::locked);
        break;
    default:
        require(error.kind() == HelperError::Case::http && error.statusCode() == status);
        require(error.text() == (Text::isValidUtf8(body) ? body : std::string_view()));
    }
}

struct Outcome {
    bool returned = false;
    bool jsonError = false;
};

// Runs one client call to its end; a HelperError must be the status's
// refusal, a JSON error is reported to the caller, anything else traps.
template <typename T, typename Check>
Outcome run(asio::awaitable<T> call, int status, std::string_view body, Check onResult) {
    asio::io_context io;
    Outcome outcome;
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr failure, auto... value) {
        if (!failure) {
            outcome.returned = true;
            onResult(value...);
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const HelperError& error) {
            require(status < 200 || status > 299);
            checkRefusal(error, status, body);
        } catch (const nlohmann::json::exception&) {
            outcome.jsonError = true;
        }
    });
    io.run();
    return outcome;
}

void checkLockInfo(const LockInfo& info) {
    require(info.timeoutSeconds.has_value());
    require(Text::isValidUtf8(info.lock.value_or("")));
    require(Text::isValidUtf8(info.owner.value_or("")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int status = 100 + ((data[0] << 8) | data[1]) % 500;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool success = status >= 200 && status <= 299;
    auto http = std::make_shared<Answers>(status, body);
    const LocalEditClient client(http);

    std::optional<LockInfo> lock;
    const Outcome locked = run(client.lock(std::string(fileURL), ticket), status, body,
                               [&](const LockInfo& info) { lock = info; });
    require(locked.returned == success || locked.jsonError);
    require(!locked.jsonError || (success && !body.empty()));
    if (lock) {
        checkLockInfo(*lock);
    }

    // The engine carries the lock it was given into every later call.
    http->expectedLock = lock && lock->lock ? *lock->lock : "7c0d5e1a-lock";
    const Outcome refreshed = run(client.refresh(std::string(fileURL), ticket, *http->expectedLock),
                                  status, body, [](const LockInfo& info) { checkLockInfo(info); });
    require(refreshed.returned == locked.returned && refreshed.jsonError == locked.jsonError);
    const Outcome put =
        run(client.put(std::string(fileURL), ticket, *http->expectedLock, "body"), status, body,
            [](const std::optional<std::string>& etag) { require(etag == "\"1-abc\""); });
    require(put.returned == success && !put.jsonError);
    const Outcome unlocked =
        run(client.unlock(std::string(fileURL), ticket, *http->expectedLock), status, body, [] {});
    require(unlocked.returned == success && !unlocked.jsonError);

    http->expectedLock.reset();
    const Outcome got =
        run(client.get(std::string(fileURL), ticket, "unused"), status, "",
            [](const GetResult& result) {
                require(result.etag == "\"1-abc\"" && result.sha256 == Answers::emptyDigest());
            });
    require(got.returned == success && !got.jsonError);
    return 0;
}
