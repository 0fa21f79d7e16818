/*
 * Adapts the worker-driven curl transfers to asio coroutines. Each method builds a CurlTransfer
 * from the request and the stored options, and `run` hands it to the one CurlMulti and suspends
 * the coroutine until its completion arrives. A transfer's failure comes back as an exception
 * pointer that the awaiting coroutine rethrows; a download returns only the response, since its
 * body went to the destination file.
 */
#include "CurlHTTP.h"

#include "CurlMulti.h"
#include "CurlTransfer.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace korvanel {

namespace {

using Outcome = CurlTransfer::Outcome;

// Hands the transfer to the worker and suspends the caller until it ends.
// The completion travels back with a tracked executor, so the caller's
// io_context stays alive for it, and the caller resumes on its own executor.
asio::awaitable<Outcome> run(CurlMulti& multi, std::unique_ptr<CurlTransfer> transfer) {
    // Runs as the coroutine suspends; `multi` is held by reference, so the transport must outlive
    // the call.
    auto initiation = [&multi](auto handler, std::unique_ptr<CurlTransfer> transfer) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        // Shared so the copied lambdas that carry it can hold the move-only handler.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        transfer->setCompletion([shared, executor](std::exception_ptr error, Outcome outcome) {
            // The completion runs on the worker or on the thread that fails it; posting moves the
            // resumption to the caller's executor, and the tracked work keeps that io_context from
            // running out of work meanwhile.
            asio::post(executor, [shared, error, outcome = std::move(outcome)]() mutable {
                (*shared)(error, std::move(outcome));
            });
        });
        // From here the multi owns the transfer; one refused during shutdown fails at once through
        // the same completion.
        multi.start(std::move(transfer));
    };
    // With an exception pointer first in the signature, use_awaitable rethrows a non-null error at
    // this co_await.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, Outcome)>(
        initiation, asio::use_awaitable, std::move(transfer));
}

} // namespace

CurlHTTP::CurlHTTP() : CurlHTTP(Options{}) {}

CurlHTTP::CurlHTTP(Options options)
    : options_(std::move(options)), multi_(std::make_unique<CurlMulti>()) {}

CurlHTTP::~CurlHTTP() = default;

asio::awaitable<std::pair<std::string, HTTPPerforming::Response>>
CurlHTTP::perform(Request request, std::optional<std::string> body) {
    Outcome outcome =
        co_await run(*multi_, CurlTransfer::perform(request, std::move(body), options_));
    co_return std::pair{std::move(outcome.body), std::move(outcome.response)};
}

asio::awaitable<HTTPPerforming::Response> CurlHTTP::download(Request request,
                                                             std::filesystem::path destination) {
    Outcome outcome = co_await run(*multi_, CurlTransfer::download(request, destination, options_));
    co_return std::move(outcome.response);
}

asio::awaitable<std::pair<std::string, HTTPPerforming::Response>>
CurlHTTP::upload(Request request, std::filesystem::path source) {
    Outcome outcome = co_await run(*multi_, CurlTransfer::upload(request, source, options_));
    co_return std::pair{std::move(outcome.body), std::move(outcome.response)};
}

} // namespace korvanel
