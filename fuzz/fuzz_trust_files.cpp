// Properties of loading the trust files that must hold for any bytes: the
// store never fails on reading, never writes while reading, keeps only
// normal forms and valid secrets, and reads back exactly what it writes.
//
// The input holds the three files one after the other, separated by the
// bytes FF FE: the user file, the pinned file, the pair file. A missing or
// empty part leaves its file absent.
#include "FuzzSupport.h"
#include "OriginNorm.h"
#include "OriginTrust.h"
#include "PairingMac.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

using korvanel::fuzz::require;

const fs::path& root() {
    static const fs::path dir = fuzz::scratchFolder("trust");
    return dir;
}

void writeParts(const std::vector<std::string_view>& parts) {
    const char* names[] = {"origins-user.json", "origins-pinned.json", "origins-pair.json"};
    for (size_t i = 0; i < 3; ++i) {
        if (parts[i].empty()) {
            continue;
        }
        std::ofstream out(root() / names[i], std::ios::binary);
        out.write(parts[i].data(), static_cast<std::streamsize>(parts[i].size()));
    }
}

void requireNormalForms(const std::vector<std::string>& origins) {
    for (const auto& origin : origins) {
        require(OriginNorm::parse(origin) == origin);
    }
}

void checkLoaded(const OriginTrust& trust) {
    const auto users = trust.userOrigins();
    const auto pinned = trust.pinnedOrigins();
    requireNormalForms(users);
    requireNormalForms(pinned);
    for (const auto* list : {&users, &pinned}) {
        for (const auto& origin : *list) {
            require(trust.isAllowed(origin));
            for (const auto& secret : trust.pairings(origin)) {
                require(PairingMac::parseSecret(secret) == secret);
                require(trust.hasPairing(origin, secret));
            }
        }
    }
}

// Saving the loaded user list and reading it back gives the same store.
void checkRoundTrip(OriginTrust& trust) {
    const auto users = trust.userOrigins();
    const bool prompt = !trust.promptUnknownOrigins();
    trust.setUserOrigins(users, prompt);
    const OriginTrust reread(root());
    require(reread.promptUnknownOrigins() == prompt);
    require(reread.userOrigins() == trust.userOrigins());
    require(reread.pinnedOrigins() == trust.pinnedOrigins());
    for (const auto& origin : users) {
        require(reread.pairings(origin) == trust.pairings(origin));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts =
        fuzz::splitInThree(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& entry : fs::directory_iterator(root())) {
        fs::remove_all(entry.path());
    }
    writeParts(parts);
    const auto before = fuzz::treeSnapshot(root());
    {
        OriginTrust trust(root());
        trust.reload();
        checkLoaded(trust);
        require(fuzz::treeSnapshot(root()) == before);
        checkRoundTrip(trust);
    }
    return 0;
}
