#include "ConfigSignature.h"

#include "Base64.h"
#include "HelperError.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace fs = std::filesystem;
namespace ConfigSignature = korvanel::ConfigSignature;
using korvanel::HelperError;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// A fresh Ed25519 key pair made with OpenSSL, which signs like the web
// application's server would.
class Ed25519Key {
  public:
    Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) {
            throw std::runtime_error("Ed25519 key generation failed");
        }
    }

    std::string publicBase64() const {
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        return korvanel::Base64::encode(std::string(reinterpret_cast<char*>(raw), length));
    }

    std::string signBase64(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        unsigned char sig[64];
        size_t length = sizeof sig;
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig, &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            throw std::runtime_error("Ed25519 signing failed");
        }
        return korvanel::Base64::encode(std::string(reinterpret_cast<char*>(sig), length));
    }

    void writePrivatePem(const fs::path& path) const {
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"),
                                                           std::fclose);
        if (!file || PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) != 1) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string document(const std::string& baseUrl, const std::string& issuedAt,
                     const std::string& sig) {
    return nlohmann::json{{"public_base_url", baseUrl}, {"issued_at", issuedAt}, {"sig", sig}}
        .dump();
}

std::string signedDocument(const Ed25519Key& key, const std::string& baseUrl,
                           const std::string& issuedAt) {
    return document(baseUrl, issuedAt,
                    key.signBase64(ConfigSignature::canonical(baseUrl, issuedAt)));
}

// Runs a child process and returns what it printed; throws when it fails.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
        out.append(buffer, n);
    }
    if (::pclose(pipe.release()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return out;
}

// A document signed by Node's crypto module, the way the development server
// builds it: the base URL is trimmed and stripped of outer "/" by Node itself.
std::string nodeSignedDocument(const fs::path& pem, const std::string& baseUrl,
                               const std::string& issuedAt) {
    const std::string script = R"(
const crypto = require('node:crypto');
const fs = require('node:fs');
const [pem, base, issued] = process.argv.slice(2);
const b = base.trim().replace(/^\/+|\/+$/g, '');
const key = crypto.createPrivateKey(fs.readFileSync(pem));
const sig = crypto.sign(null, Buffer.from(`v1\n${b}\n${issued}`, 'utf8'), key);
process.stdout.write(JSON.stringify({public_base_url: base, issued_at: issued,
                                     sig: sig.toString('base64')}));
)";
    korvanel::test::TempDir tmp;
    korvanel::test::writeFile(tmp / "sign.js", script);
    return run("node " + (tmp / "sign.js").string() + " '" + pem.string() + "' '" + baseUrl +
               "' '" + issuedAt + "'");
}

// 2025-03-04T05:06:07Z.
const system_clock::time_point t0 = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
const std::string t0Text = "2025-03-04T05:06:07Z";
const std::string fileOrigin = "https://files.example";

bool rejected(const std::string& json, std::string_view origin, system_clock::time_point now,
              const std::string& key) {
    try {
        ConfigSignature::verify(json, origin, now, key);
        return false;
    } catch (const HelperError& error) {
        EXPECT_EQ(error, HelperError::unsignedConfig());
        return true;
    }
}

class ConfigSignatureTest : public testing::Test {
  protected:
    Ed25519Key key;
    std::string publicKey = key.publicBase64();
};

TEST_F(ConfigSignatureTest, CanonicalMessageStripsTheBaseUrlButNotTheIssueTime) {
    EXPECT_EQ(ConfigSignature::canonical(" \n//https://files.example/app//\t", " 2025 "),
              "v1\nhttps://files.example/app\n 2025 ");
    EXPECT_EQ(ConfigSignature::canonical("///", "t"), "v1\n\nt");
}

TEST_F(ConfigSignatureTest, ValidDocumentsVerifyInEveryAcceptedSpelling) {
    struct Case {
        std::string baseUrl;
        std::string issuedAt;
    };
    const Case cases[] = {
        {"https://files.example", t0Text},
        {"https://files.example/", "2025-03-04T05:06:07.123Z"},
        {" https://FILES.example:443/app/ ", "2025-03-04T05:06:07.123456789123Z"},
        {"https://files.example/app?x=1", "2025-03-04T06:06:07+01:00"},
        {"https://files.example", "2025-03-03T23:36:07.5-05:30"},
        {"https://files.example", "2025-03-04T05:06:07+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseUrl + " " + c.issuedAt);
        EXPECT_NO_THROW(ConfigSignature::verify(signedDocument(key, c.baseUrl, c.issuedAt),
                                                fileOrigin, t0, publicKey));
    }
}

TEST_F(ConfigSignatureTest, NodeAndOpenSslSignaturesAreAcceptedAlike) {
    korvanel::test::TempDir tmp;
    key.writePrivatePem(tmp / "key.pem");
    for (const std::string base : {"https://files.example/", " https://files.example/app// "}) {
        SCOPED_TRACE(base);
        const std::string fromNode = nodeSignedDocument(tmp / "key.pem", base, t0Text);
        const std::string fromOpenSsl = signedDocument(key, base, t0Text);
        // Ed25519 signatures are deterministic: both sides sign the same bytes.
        EXPECT_EQ(nlohmann::json::parse(fromNode)["sig"],
                  nlohmann::json::parse(fromOpenSsl)["sig"]);
        EXPECT_NO_THROW(ConfigSignature::verify(fromNode, fileOrigin, t0, publicKey));
        EXPECT_NO_THROW(ConfigSignature::verify(fromOpenSsl, fileOrigin, t0, publicKey));
    }
}

TEST_F(ConfigSignatureTest, TheIssueTimeMayBeAtMostThirtySecondsAway) {
    const std::string whole = signedDocument(key, fileOrigin, t0Text);
    const std::string half = signedDocument(key, fileOrigin, "2025-03-04T05:06:07.5Z");
    struct Case {
        const std::string& json;
        nanoseconds nowOffset;
        bool accepted;
    };
    const Case cases[] = {
        {whole, 0s, true},
        {whole, -29s, true},  // issued 29 s in the future
        {whole, -30s, true},  // 30 s in the future
        {whole, 30s, true},   // 30 s in the past
        {whole, 31s, false},  // 31 s old
        {whole, -31s, false}, // 31 s ahead
        {whole, 30s + 1ns, false},
        {whole, -30s - 1ns, false},
        {half, 30500ms, true},
        {half, 30500ms + 1ns, false},
        {half, -29500ms, true},
        {half, -29500ms - 1ns, false},
        {whole, duration_cast<nanoseconds>(hours(24 * 365)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nowOffset.count());
        const auto now = t0 + duration_cast<system_clock::duration>(c.nowOffset);
        EXPECT_EQ(!rejected(c.json, fileOrigin, now, publicKey), c.accepted);
    }
}

TEST_F(ConfigSignatureTest, AChangedByteInTheUrlOrTheTimeBreaksTheSignature) {
    const std::string base = "https://files.example/app";
    const std::string sig = key.signBase64(ConfigSignature::canonical(base, t0Text));
    ASSERT_FALSE(rejected(document(base, t0Text, sig), fileOrigin, t0, publicKey));
    EXPECT_TRUE(
        rejected(document("https://files.example/apq", t0Text, sig), fileOrigin, t0, publicKey));
    EXPECT_TRUE(rejected(document("https://filez.example/app", t0Text, sig),
                         "https://filez.example", t0, publicKey));
    EXPECT_TRUE(rejected(document(base, "2025-03-04T05:06:08Z", sig), fileOrigin, t0, publicKey));
    EXPECT_TRUE(rejected(document(base, "2025-03-04T05:06:07.0Z", sig), fileOrigin, t0, publicKey));
    std::string flipped = *korvanel::Base64::decodeStrict(sig);
    flipped[10] ^= 0x01;
    EXPECT_TRUE(rejected(document(base, t0Text, korvanel::Base64::encode(flipped)), fileOrigin, t0,
                         publicKey));
    // A valid signature under another key is no better.
    EXPECT_TRUE(rejected(document(base, t0Text, sig), fileOrigin, t0, Ed25519Key().publicBase64()));
}

TEST_F(ConfigSignatureTest, TheSignatureMustBeStrictStandardBase64) {
    // Find a signature whose Base64 holds a "+" or "/", so that its Base64url
    // spelling differs.
    std::string base = fileOrigin;
    std::string sig;
    for (int i = 0; sig.find_first_of("+/") == std::string::npos; ++i) {
        base = fileOrigin + "/" + std::to_string(i);
        sig = key.signBase64(ConfigSignature::canonical(base, t0Text));
    }
    std::string url = sig;
    for (char& c : url) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    const std::string variants[] = {
        url,
        url.substr(0, url.size() - 2),
        sig.substr(0, 40) + "\n" + sig.substr(40),
        sig.substr(0, 40) + " " + sig.substr(40),
        sig + "\n",
        sig.substr(0, sig.size() - 2),
        sig.substr(0, sig.size() - 4),
        "",
    };
    ASSERT_FALSE(rejected(document(base, t0Text, sig), fileOrigin, t0, publicKey));
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant);
        EXPECT_TRUE(rejected(document(base, t0Text, variant), fileOrigin, t0, publicKey));
    }
}

TEST_F(ConfigSignatureTest, MalformedIssueTimesAreRejectedEvenWhenSigned) {
    const std::string times[] = {
        "2025-03-04T05:06:07",       "2025-03-04T05:06:07.123",  "2025-03-04 05:06:07Z",
        "2025-03-04t05:06:07z",      "2025-03-04T05:06Z",        "2025-03-04T05:06:07.Z",
        "2025-03-04T05:06:07+0100",  "2025-03-04T05:06:07+01",   "2025-02-30T05:06:07Z",
        "2025-03-04T24:00:00Z",      "2025-03-04T05:60:07Z",     "2025-03-04T05:06:60Z",
        "2025-03-04T05:06:07+24:00", "2025-3-4T05:06:07Z",       "2025-03-04T05:06:07Zjunk",
        "+2025-03-04T05:06:07Z",     "2025-03-04T05:06:07-00:6", "",
    };
    for (const auto& time : times) {
        SCOPED_TRACE(time);
        EXPECT_TRUE(rejected(signedDocument(key, fileOrigin, time), fileOrigin, t0, publicKey));
    }
    // Leap days exist in leap years only.
    const auto leapDay = sys_days{2024y / 2 / 29};
    EXPECT_FALSE(rejected(signedDocument(key, fileOrigin, "2024-02-29T00:00:00Z"), fileOrigin,
                          leapDay, publicKey));
}

TEST_F(ConfigSignatureTest, TheDocumentMustNameTheOriginItWasFetchedFrom) {
    for (const std::string base : {"https://files.example:8443", "https://other.example",
                                   "http://files.example", "not a url", ""}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(rejected(signedDocument(key, base, t0Text), fileOrigin, t0, publicKey));
    }
    EXPECT_FALSE(rejected(signedDocument(key, "http://localhost:8080/", t0Text),
                          "http://127.0.0.1:8080", t0, publicKey));
}

TEST_F(ConfigSignatureTest, ContentFaultsAreUnsignedConfigAndSyntaxFaultsAreJsonErrors) {
    const std::string sig = key.signBase64(ConfigSignature::canonical(fileOrigin, t0Text));
    const std::string unsignedBodies[] = {
        "[]",
        "[" + document(fileOrigin, t0Text, sig) + "]",
        "{}",
        R"({"public_base_url":"https://files.example","issued_at":")" + t0Text + "\"}",
        R"({"public_base_url":["https://files.example"],"issued_at":")" + t0Text + R"(","sig":")" +
            sig + "\"}",
        R"({"public_base_url":"https://files.example","issued_at":1741064767,"sig":")" + sig +
            "\"}",
        R"({"public_base_url":"https://files.example","issued_at":")" + t0Text + R"(","sig":null})",
    };
    for (const auto& body : unsignedBodies) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(rejected(body, fileOrigin, t0, publicKey));
    }
    // Extra members are ignored.
    auto extra = nlohmann::json::parse(document(fileOrigin, t0Text, sig));
    extra["kid"] = 7;
    EXPECT_FALSE(rejected(extra.dump(), fileOrigin, t0, publicKey));

    for (const std::string body : {"", "not json", "{", "\"text\"", "42", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(ConfigSignature::verify(body, fileOrigin, t0, publicKey),
                     nlohmann::json::parse_error);
    }
    // A number beyond what the reader can hold is the reader's error too.
    EXPECT_THROW(ConfigSignature::verify(R"({"n":1e999})", fileOrigin, t0, publicKey),
                 nlohmann::json::out_of_range);
}

TEST_F(ConfigSignatureTest, AKeyThatIsNotBase64RejectsAndOneOfTheWrongSizeFailsLoudly) {
    const std::string json = signedDocument(key, fileOrigin, t0Text);
    EXPECT_TRUE(rejected(json, fileOrigin, t0, "not a key"));
    EXPECT_TRUE(rejected(json, fileOrigin, t0, publicKey.substr(0, 43)));
    const std::string wrongSize = korvanel::Base64::encode(std::string(33, 'k'));
    EXPECT_THROW(ConfigSignature::verify(json, fileOrigin, t0, wrongSize), std::runtime_error);
}

// The built-in key is a build setting. Whatever it was set to, the core must
// say truthfully whether it is the development server's key, and documents
// signed with that key must verify exactly when it is.
TEST(ConfigSignatureBuiltInKeyTest, ReportsWhetherTheDevelopmentKeyIsInUse) {
    const fs::path devserver = fs::path(KORVANEL_SOURCE_DIR) / "tools" / "devserver";
    const std::string devKey = korvanel::test::readFile(devserver / "dev-ed25519-public.b64");
    ASSERT_EQ(devKey.size(), 44u);
    const auto builtIn = ConfigSignature::publicKeyBase64();
    ASSERT_EQ(builtIn.size(), 44u);
    ASSERT_EQ(korvanel::Base64::decodeStrict(builtIn).value_or("").size(), 32u);
    EXPECT_EQ(ConfigSignature::usesDevelopmentKey(), builtIn == devKey);

    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char issued[32];
    std::strftime(issued, sizeof issued, "%Y-%m-%dT%H:%M:%SZ", &parts);
    const std::string json =
        nodeSignedDocument(devserver / "dev-ed25519-key.pem", fileOrigin + "/", issued);
    bool verified = true;
    try {
        ConfigSignature::verify(json, fileOrigin, now);
    } catch (const HelperError&) {
        verified = false;
    }
    EXPECT_EQ(verified, ConfigSignature::usesDevelopmentKey());
    std::printf("built-in configuration key %s (%s)\n", std::string(builtIn).c_str(),
                ConfigSignature::usesDevelopmentKey() ? "development" : "not the development key");
}

} // namespace
