#pragma once

// Fixtures shared by the relay tests: the committed vectors made by data/relay_vectors.py.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace zorvan::desktop::relay::test {

inline QJsonObject relay_vectors() {
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/relay_vectors.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace zorvan::desktop::relay::test
