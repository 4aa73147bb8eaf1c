#include "desktop_app/desktop_color_scheme_source.h"

namespace zorvan::desktop {

DesktopColorSchemeSource::DesktopColorSchemeSource(QObject* parent) : QObject(parent) {}

int DesktopColorSchemeSource::colorScheme() const {
    return scheme_;
}

void DesktopColorSchemeSource::setColorScheme(int scheme) {
    if (scheme != kLightScheme && scheme != kDarkScheme) {
        scheme = kNoScheme;
    }
    if (scheme == scheme_) {
        return;
    }
    scheme_ = scheme;
    emit colorSchemeChanged();
}

}  // namespace zorvan::desktop
