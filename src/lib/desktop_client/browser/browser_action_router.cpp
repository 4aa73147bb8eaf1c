#include "desktop_client/browser/browser_action_router.h"

#include <QDesktopServices>

#include <array>
#include <utility>

namespace zorvan::desktop {

namespace {

// Indexed by action code; null entries have no page.
constexpr std::array<const char*, 12> kActionPaths = {
    "/auth?mode=register",             // 0: registration
    "/auth-reset",                     // 1: account recovery
    "/auth-reset",                     // 2
    "/dashboard/account_security",     // 3
    "/dash",                           // 4
    "/dash",                           // 5
    "/dash",                           // 6: account settings
    "/dashboard/account_migration",    // 7
    nullptr,                           // 8
    "/verification",                   // 9: verification help
    "/desktop-guide",                  // 10: desktop guide
    "/terms#file-passes-and-payments", // 11: cloud delivery policy
};

QString action_path(int code) {
    // Compared unsigned, so negative codes fall outside the table too.
    const auto index = static_cast<unsigned int>(code);
    if (index >= kActionPaths.size() || kActionPaths[index] == nullptr) {
        return QString();
    }
    return QString::fromLatin1(kActionPaths[index]);
}

} // namespace

BrowserActionRouter::BrowserActionRouter(QUrl web_base_url) : web_base_url(std::move(web_base_url)) {}

void BrowserActionRouter::set_base_url(const QUrl& url) {
    web_base_url = url;
}

QUrl BrowserActionRouter::base_url() const {
    return web_base_url;
}

QUrl BrowserActionRouter::url_for(int code) const {
    return web_base_url.resolved(QUrl(action_path(code), QUrl::TolerantMode));
}

bool BrowserActionRouter::open(int code) const {
    return QDesktopServices::openUrl(url_for(code));
}

} // namespace zorvan::desktop
