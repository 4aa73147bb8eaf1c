#include "desktop_client/browser/browser_action_router.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>

#include <string>
#include <vector>

using zorvan::desktop::BrowserActionRouter;

TEST(BrowserActionRouter, ResolvesEachCodeAgainstTheWebBase) {
    struct Case {
        int code;
        QString expected;
    };
    const BrowserActionRouter router(QUrl("https://user@eu.zorvanta.example:8443/sub/path?ref=x#top"));
    const std::vector<Case> cases = {
        {0, "https://user@eu.zorvanta.example:8443/auth?mode=register"},
        {1, "https://user@eu.zorvanta.example:8443/auth-reset"},
        {2, "https://user@eu.zorvanta.example:8443/auth-reset"},
        {3, "https://user@eu.zorvanta.example:8443/dashboard/account_security"},
        {4, "https://user@eu.zorvanta.example:8443/dash"},
        {5, "https://user@eu.zorvanta.example:8443/dash"},
        {6, "https://user@eu.zorvanta.example:8443/dash"},
        {7, "https://user@eu.zorvanta.example:8443/dashboard/account_migration"},
        {9, "https://user@eu.zorvanta.example:8443/verification"},
        {10, "https://user@eu.zorvanta.example:8443/desktop-guide"},
        {11, "https://user@eu.zorvanta.example:8443/terms#file-passes-and-payments"},
        // Codes without a page: the base without its fragment.
        {8, "https://user@eu.zorvanta.example:8443/sub/path?ref=x"},
        {12, "https://user@eu.zorvanta.example:8443/sub/path?ref=x"},
        {-1, "https://user@eu.zorvanta.example:8443/sub/path?ref=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(router.url_for(c.code).toString(), c.expected);
    }
}

TEST(BrowserActionRouter, EmptyBaseGivesRelativePathsAndBaseCanBeReplaced) {
    BrowserActionRouter router{QUrl()};
    EXPECT_EQ(router.url_for(0).toString(), "/auth?mode=register");
    EXPECT_TRUE(router.url_for(0).isRelative());
    router.set_base_url(QUrl("https://us.zorvanta.example"));
    EXPECT_EQ(router.base_url(), QUrl("https://us.zorvanta.example"));
    EXPECT_EQ(router.url_for(10).toString(), "https://us.zorvanta.example/desktop-guide");
}

namespace {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

TEST(BrowserActionRouter, OpenHandsTheAddressToTheDesktopOpener) {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    const BrowserActionRouter router(QUrl("https://eu.zorvanta.example"));
    EXPECT_TRUE(router.open(1));
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.first(), QUrl("https://eu.zorvanta.example/auth-reset"));
}

#include "browser_action_router_test.moc"
