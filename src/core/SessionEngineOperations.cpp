#include "SessionEngine.h"

#include "FileHash.h"

// The public face of the engine: each operation hops onto the strand and runs
// its body there; the flows themselves live in SessionEngine.cpp.
namespace korvanel {

SessionEngine::SessionEngine(SessionStore store, LocalEditClient client,
                             asio::any_io_executor executor, RetryTiming retry,
                             TransferHook transfers)
    : book_(std::move(store)), client_(std::move(client)), strand_(asio::make_strand(executor)),
      retryTiming_(retry), transferHook_(std::move(transfers)) {
    // Every download is digested as it arrives; the first must not wait for
    // the crypto library to load.
    FileHash::prepare();
}

asio::awaitable<std::vector<SessionSnapshot>> SessionEngine::all() {
    return onStrand([this] { return book_.byName(); });
}

asio::awaitable<int> SessionEngine::openCount() {
    return onStrand([this] { return book_.openCount(); });
}

asio::awaitable<int> SessionEngine::recoveryCount() {
    return onStrand([this] { return book_.recoveryCount(); });
}

asio::awaitable<void> SessionEngine::persist(SessionSnapshot snapshot) {
    return onStrand([this, snapshot = std::move(snapshot)] { book_.write(snapshot); });
}

asio::awaitable<SessionSnapshot> SessionEngine::handleLaunch(LaunchRequest request) {
    return onStrand([this, request = std::move(request)] { return launchOnStrand(request); });
}

asio::awaitable<void> SessionEngine::heartbeat() {
    return onStrand([this] { return heartbeatOnStrand(); });
}

asio::awaitable<void> SessionEngine::maybePut(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] { return maybePutOnStrand(id); });
}

asio::awaitable<std::optional<std::string>> SessionEngine::editorClosed(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] { return editorClosedOnStrand(id); });
}

asio::awaitable<void> SessionEngine::quitCleanup() {
    return onStrand([this] { return quitCleanupOnStrand(); });
}

asio::awaitable<void> SessionEngine::discard(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] { return discardOnStrand(id); });
}

asio::awaitable<void> SessionEngine::retryUpload(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] { return retryUploadOnStrand(id); });
}

asio::awaitable<bool> SessionEngine::cancelTransfer(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] { return cancelOnStrand(id); });
}

asio::awaitable<std::optional<std::filesystem::path>>
SessionEngine::localFile(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] {
        const auto snapshot = book_.current(id);
        return snapshot ? std::optional(snapshot->fileURL()) : std::nullopt;
    });
}

asio::awaitable<std::optional<std::filesystem::path>>
SessionEngine::directory(std::string sessionId) {
    return onStrand([this, id = std::move(sessionId)] {
        const auto snapshot = book_.current(id);
        return snapshot ? std::optional(snapshot->directory) : std::nullopt;
    });
}

} // namespace korvanel
