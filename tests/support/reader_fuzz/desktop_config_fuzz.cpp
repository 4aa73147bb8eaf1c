// The desktop configuration file, read from disk as start-up reads an explicit one.

#include "reader_fuzz.h"

#include "desktop_client/config/desktop_config.h"

#include <QFile>
#include <QTemporaryDir>

using namespace zorvan::desktop;

ZV_FUZZ_TARGET(desktop_config)
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QStringLiteral("desktop.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::abort();
        }
        file.write(zorvan::fuzz::bytes_of(data, size));
    }
    const DesktopConfig config = parse_desktop_config(path, QStringLiteral("fuzz"), DesktopConfigSource::explicit_, true);
    // A file that was refused says why.
    ZV_FUZZ_CHECK(config.valid || !config.error.isEmpty());
    return 0;
}
