#pragma once

#include "FileLocator.h"
#include "LocalEditClient.h"
#include "OriginEvaluate.h"
#include "OriginTrust.h"
#include "SiteEvaluate.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel {

// Decides whether a web site may use the agent: whether a site may enrol, and
// whether a file may be opened at the request of a page. The file's server
// must always prove itself with a fresh signed configuration, even for a site
// the user already trusts; the trust decision is then made about the page
// that asked, which must live on the same host as the file's server.
//
// A gate holds no state; the shell builds one per request. Each read of the
// trust store takes the store's lock for that one read, and no lock is held
// while the configuration is fetched. Nothing is written or logged here.
class OriginGate {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `client` is copied (copies share the transport); `trust` must outlive
    // the gate. `now` defaults to the system clock.
    OriginGate(
        OriginTrust& trust, const LocalEditClient& client,
        Clock now = [] { return std::chrono::system_clock::now(); });

    // Throws HelperError::originDenied with the text as given when it is not
    // an origin, insecureOrigin with the normal form when it is not secure,
    // and originDenied with the normal form when it is neither allowed nor
    // promptable.
    SiteEvaluate evaluateSite(std::string_view site) const;

    // Checks, in this order: the file's origin is secure; its configuration
    // is fetched (failures pass through) and verifies at the gate's clock;
    // the asking page (when given) is an origin, secure and on the file
    // server's host; then the allowlists and the prompt flag decide about the
    // page, or about the file's origin when no page is named. The gate must
    // outlive the returned awaitable.
    asio::awaitable<OriginEvaluate> evaluate(FileLocator locator,
                                             std::optional<std::string> askingOrigin) const;

  private:
    // The site to judge for an open request; throws as described above.
    std::string siteToJudge(const FileLocator& locator,
                            const std::optional<std::string>& askingOrigin) const;
    // True to allow, false to ask the user; throws originDenied otherwise.
    bool allowedOrPromptable(const std::string& site) const;

    OriginTrust& trust_;
    LocalEditClient client_;
    Clock now_;
};

} // namespace korvanel
