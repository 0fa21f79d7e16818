#include "OriginGate.h"

#include "ConfigSignature.h"
#include "HelperError.h"
#include "OriginNorm.h"

namespace korvanel {

OriginGate::OriginGate(OriginTrust& trust, const LocalEditClient& client, Clock now)
    : trust_(trust), client_(client), now_(std::move(now)) {}

SiteEvaluate OriginGate::evaluateSite(std::string_view site) const {
    const auto normal = OriginNorm::parse(site);
    if (!normal) {
        throw HelperError::originDenied(std::string(site));
    }
    OriginNorm::requireSecure(*normal);
    return allowedOrPromptable(*normal) ? SiteEvaluate::allow() : SiteEvaluate::prompt(*normal);
}

asio::awaitable<OriginEvaluate>
OriginGate::evaluate(FileLocator locator, std::optional<std::string> askingOrigin) const {
    OriginNorm::requireSecure(locator.origin);
    const std::string config = co_await client_.fetchOriginConfig(locator.origin);
    ConfigSignature::verify(config, locator.origin, now_());
    std::string site = siteToJudge(locator, askingOrigin);
    if (allowedOrPromptable(site)) {
        co_return OriginEvaluate::allow(std::move(locator));
    }
    co_return OriginEvaluate::prompt(std::move(locator), std::move(site));
}

std::string OriginGate::siteToJudge(const FileLocator& locator,
                                    const std::optional<std::string>& askingOrigin) const {
    if (!askingOrigin) {
        return locator.origin;
    }
    const auto normal = OriginNorm::parse(*askingOrigin);
    if (!normal) {
        throw HelperError::originDenied(*askingOrigin);
    }
    OriginNorm::requireSecure(*normal);
    // Scheme and port may differ; the page must live on the file server's host.
    if (!OriginNorm::sameHost(*normal, locator.origin)) {
        throw HelperError::originDenied(*normal);
    }
    return *normal;
}

bool OriginGate::allowedOrPromptable(const std::string& site) const {
    // Two separate reads, each under the store's lock for that read only.
    if (trust_.isAllowed(site)) {
        return true;
    }
    if (trust_.promptUnknownOrigins()) {
        return false;
    }
    throw HelperError::originDenied(site);
}

} // namespace korvanel
