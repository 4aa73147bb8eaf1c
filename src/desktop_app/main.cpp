#include "desktop_app/desktop_app_startup.h"

#include <QUrl>

int main(int argc, char** argv) {
    return zorvan::desktop::run_desktop_app(argc, argv, QUrl(QString::fromLatin1(zorvan::desktop::kDesktopEntryUrl)));
}
