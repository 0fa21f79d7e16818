// The signed configuration as the origin gate fetches it, past the
// signature: the harness can sign the fuzzed document with the development
// key, so that the gate goes on to judge the asking page against the
// allowlists. Properties:
// - the gate opens a file (allow or prompt) only when the fetched document
//   verifies for the file's origin at the gate's clock, and when the asking
//   page is a secure origin on the file server's host;
// - `allow` only for a site on an allowlist, `prompt` only for one that is
//   not while the prompt flag is on, naming the site's normal form; the
//   locator comes back unchanged;
// - every refusal is a HelperError of the gate's cases, a failed fetch as the
//   client's refusal, or the JSON reader's error; the gate writes nothing.
//
// The input: one byte of choices, then up to three parts separated by the
// bytes FF FE: the configuration document, the asking page's origin, and
// the user trust file. Choice bits: 0 sign the document, 1 name an asking
// page, 2-3 the file's origin, 4 answer 404 instead of 200.
#include "ConfigSignature.h"
#include "FuzzSupport.h"
#include "HTTPPerforming.h"
#include "HelperError.h"
#include "LocalEditClient.h"
#include "OriginGate.h"
#include "OriginNorm.h"
#include "OriginTrust.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// fuzz-links: OpenSSL::Crypto

using namespace korvanel;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

const system_clock::time_point now = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
constexpr const char* fileOrigins[] = {"http://127.0.0.1:8080", "https://files.example",
                                       "https://files.example:8443", "https://sub.files.example"};
constexpr std::string_view objectId = "6f1d2c3b-4a59-4e86-9b7a-0c1d2e3f4a5b";

using korvanel::fuzz::require;

const fs::path& root() {
    static const fs::path dir = fuzz::scratchFolder("trust");
    return dir;
}

// The development server's private key, which pairs with the key the fuzz
// build verifies with.
EVP_PKEY* signingKey() {
    static EVP_PKEY* key = [] {
        const fs::path pem = fs::path(KORVANEL_SOURCE_DIR) / "tools/devserver/dev-ed25519-key.pem";
        FILE* file = std::fopen(pem.c_str(), "r");
        require(file != nullptr);
        EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        require(loaded != nullptr);
        return loaded;
    }();
    return key;
}

std::string base64(const unsigned char* bytes, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                  static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The document with a valid "sig" for its own base URL and issue time, when
// it has both as strings; the document as it is otherwise.
std::string signedDocument(const std::string& body) {
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) {
        return body;
    }
    const auto base = document.find("public_base_url");
    const auto issued = document.find("issued_at");
    if (base == document.end() || issued == document.end() || !base->is_string() ||
        !issued->is_string()) {
        return body;
    }
    const std::string message =
        ConfigSignature::canonical(base->get<std::string>(), issued->get<std::string>());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    require(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signingKey()) == 1);
    require(EVP_DigestSign(ctx.get(), signature, &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1);
    document["sig"] = base64(signature, length);
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class ConfigAnswer : public HTTPPerforming {
  public:
    ConfigAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {}
    int requests = 0;

    asio::awaitable<std::pair<std::string, Response>> perform(Request request,
                                                              std::optional<std::string>) override {
        ++requests;
        // The configuration is public: it is never fetched with a ticket.
        for (const auto& header : request.headers) {
            require(header.first != "Authorization");
        }
        co_return std::pair(body_, Response{status_, {}});
    }
    asio::awaitable<Response> download(Request, std::filesystem::path) override {
        __builtin_trap();
    }
    asio::awaitable<std::pair<std::string, Response>> upload(Request,
                                                             std::filesystem::path) override {
        __builtin_trap();
    }

  private:
    int status_;
    std::string body_;
};

bool verifies(const std::string& document, const std::string& origin) {
    try {
        ConfigSignature::verify(document, origin, now);
        return true;
    } catch (...) {
        return false;
    }
}

bool isGateRefusal(HelperError::Case kind) {
    using C = HelperError::Case;
    return kind == C::unsignedConfig || kind == C::originDenied || kind == C::insecureOrigin;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t choices = data[0];
    const auto pieces =
        fuzz::splitInThree(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::vector<std::string> parts(pieces.begin(), pieces.end());
    const std::string document = (choices & 1) ? signedDocument(parts[0]) : parts[0];
    const std::optional<std::string> asking =
        (choices & 2) ? std::optional(parts[1]) : std::nullopt;
    const std::string fileOrigin = fileOrigins[(choices >> 2) & 3];
    const int status = (choices & 16) ? 404 : 200;

    for (const auto& entry : fs::directory_iterator(root())) {
        fs::remove_all(entry.path());
    }
    if (!parts[2].empty()) {
        std::ofstream(root() / "origins-user.json", std::ios::binary) << parts[2];
    }
    const auto before = fuzz::treeSnapshot(root());
    OriginTrust trust(root());
    auto http = std::make_shared<ConfigAnswer>(status, document);
    const OriginGate gate(trust, LocalEditClient(http), [] { return now; });
    const FileLocator locator = FileLocator::make(fileOrigin, objectId, "notes.txt");

    asio::io_context io;
    std::optional<OriginEvaluate> outcome;
    asio::co_spawn(io, gate.evaluate(locator, asking),
                   [&](std::exception_ptr failure, OriginEvaluate evaluation) {
                       if (!failure) {
                           outcome = std::move(evaluation);
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const HelperError& error) {
                           const bool fetchRefused =
                               status != 200 && error.kind() == HelperError::Case::http;
                           require(isGateRefusal(error.kind()) || fetchRefused);
                       } catch (const nlohmann::json::exception&) {
                           require(status == 200);
                       }
                   });
    io.run();
    require(fuzz::treeSnapshot(root()) == before);
    require(http->requests <= 1);
    if (!outcome) {
        return 0;
    }
    require(status == 200 && http->requests == 1);
    require(outcome->locator == locator);
    require(verifies(document, fileOrigin));
    const std::string site = asking ? OriginNorm::parse(*asking).value_or("") : fileOrigin;
    require(!site.empty() && OriginNorm::sameHost(site, fileOrigin));
    OriginNorm::requireSecure(site);
    if (outcome->kind == OriginEvaluate::Kind::allow) {
        require(trust.isAllowed(site) && outcome->site.empty());
    } else {
        require(!trust.isAllowed(site) && trust.promptUnknownOrigins() && outcome->site == site);
    }
    return 0;
}
