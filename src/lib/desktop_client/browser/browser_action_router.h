#pragma once

#include <QString>
#include <QUrl>

namespace zorvan::desktop {

// Turns a browser action code into the address of its page on the account's web host.
class BrowserActionRouter {
public:
    explicit BrowserActionRouter(QUrl web_base_url);

    void set_base_url(const QUrl& web_base_url);
    QUrl base_url() const;
    // The table's path resolved against the base (RFC 3986 5.2); a code without a path
    // gives the base without its fragment.
    QUrl url_for(int code) const;
    // Opens url_for(code) in the user's browser; false when the opener refused it.
    bool open(int code) const;

private:
    QUrl web_base_url;
};

} // namespace zorvan::desktop
