// A session's "state.json" of any content, read the way a restarted agent
// reads it: by the state-file reader, by the session store's listing and
// search, and by a session engine built over the store. Properties:
// - reading fails only with the JSON reader's error, and never writes;
// - the store lists the session exactly when the reader accepts the file and
//   its working file is a plain name in the session directory, with the same
//   record, and finds it by its origin and object identifier;
// - a record read back carries no ticket and needs recovery; the engine
//   counts it so and knows its files;
// - what was read is written and read back as the same record.
#include "FuzzSupport.h"
#include "SessionEngine.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "Text.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

using korvanel::fuzz::require;

const fs::path& root() {
    static const fs::path dir = fuzz::scratchFolder("sessions");
    return dir;
}

const fs::path& sessionDir() {
    static const fs::path dir = root() / "8f0c2b6e-58a4-4a35-9d6e-0c3f1d2a7b91";
    return dir;
}

// Name, inode, size and modification time of every entry under the root.
bool isLowerUuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The record as the reader gives it, or absent when the file is unreadable;
// traps on any failure other than the JSON reader's.
std::optional<SessionState> readRecord(const fs::path& file) {
    try {
        return StateFile::load(file);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Whether the file names its own session identifier as a string.
bool namesItsId(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const auto document = nlohmann::json::parse(in, nullptr, false);
    const auto it = document.is_object() ? document.find("sessionId") : document.end();
    return document.is_object() && it != document.end() && it->is_string();
}

// Equal records, except for the identifier that a file without one gets
// afresh at every read.
bool sameRecord(SessionState a, SessionState b, bool idFromFile) {
    if (!idFromFile) {
        require(isLowerUuid(a.sessionId) && isLowerUuid(b.sessionId));
        a.sessionId = b.sessionId;
    }
    return a == b;
}

void checkRecord(const SessionState& state) {
    require(!state.token);
    require(state.needsRecovery());
    require(state.logLabel() == state.filename + " " + state.objectId);
    (void)state.originHost();
    (void)state.authoringURL();
    // The encoder never writes a ticket, and what it writes reads back.
    const auto encoded = StateFile::encode(state);
    require(!encoded.contains("token"));
    require(StateFile::decode(nlohmann::json::parse(StateFile::serialize(state))) == state);
}

void checkStore(const SessionStore& store, const std::optional<SessionState>& record,
                bool idFromFile) {
    const auto listed = store.loadAll();
    require(listed.size() == (record ? 1u : 0u));
    if (!record) {
        require(!store.find("", ""));
        return;
    }
    require(listed[0].directory == sessionDir());
    require(sameRecord(listed[0].state, *record, idFromFile));
    const auto found = store.find(record->origin, Text::asciiLower(record->objectId));
    require(found && sameRecord(found->state, *record, idFromFile));
}

// A restarted engine loads the session, counts it for recovery only, and
// names its working file in its directory.
void checkEngine(const SessionStore& store, const std::optional<SessionState>& record) {
    asio::io_context io;
    SessionEngine engine(store, LocalEditClient(nullptr), io.get_executor());
    int recovery = -1;
    int open = -1;
    std::vector<SessionSnapshot> all;
    auto collect = [&]() -> asio::awaitable<void> {
        recovery = co_await engine.recoveryCount();
        open = co_await engine.openCount();
        all = co_await engine.all();
    };
    std::exception_ptr failure;
    asio::co_spawn(io, collect(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    require(!failure);
    const int expected = record ? 1 : 0;
    require(recovery == expected && open == 0 && static_cast<int>(all.size()) == expected);
    if (record) {
        require(all[0].fileURL() == sessionDir() / record->filename);
    }
}

// Saving the record and reading it back gives the same record.
void checkRoundTrip(const SessionState& state) {
    const fs::path copy = root() / "copy" / StateFile::fileName;
    fs::create_directories(copy.parent_path());
    StateFile::save(state, copy);
    require(StateFile::load(copy) == state);
    fs::remove_all(copy.parent_path());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::remove_all(sessionDir());
    fs::create_directory(sessionDir());
    const fs::path file = sessionDir() / StateFile::fileName;
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto before = fuzz::treeSnapshot(root());
    const auto record = readRecord(file);
    const bool idFromFile = namesItsId(file);
    if (record) {
        checkRecord(*record);
        if (idFromFile) {
            require(readRecord(file) == record);
        }
    }
    const SessionStore store(root());
    const bool refused = record && !StateFile::isWorkingFileName(record->filename);
    const auto listed = refused ? std::nullopt : record;
    checkStore(store, listed, idFromFile);
    if (refused) {
        require(!store.find(record->origin, Text::asciiLower(record->objectId)));
    }
    checkEngine(store, listed);
    require(fuzz::treeSnapshot(root()) == before);
    if (record) {
        checkRoundTrip(*record);
    }
    return 0;
}
