#pragma once

// An agent folder holding the fake update helper under the helper's real name, with a staging root
// beside it, and the hand-off place that uses them.

#include "desktop_client/updates/windows_update_handoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace zorvan::desktop::update_test {

inline const QString kFakeHelper =
    QStringLiteral(ZV_BINARY_DIR "/tests/support/fake_update_helper/zorvanta-fake-update-helper");

// An agent folder holding the fake helper under the helper's real name, and a staging root beside it.
struct HandoffFolders {
    QTemporaryDir temp;
    QString agent_dir = temp.filePath(QStringLiteral("bin"));
    QString staging_root = temp.filePath(QStringLiteral("data/updates"));

    HandoffFolders() {
        QDir().mkpath(agent_dir);
        QFile::copy(kFakeHelper,
                    QDir(agent_dir).filePath(QString::fromLatin1(windows_update_detail::kLinuxUpdateHelperProgram)));
    }

    windows_update_detail::HandoffPlace place(
        windows_update_detail::ProcessStart start = &windows_update_detail::start_process_in_user_session) const {
        windows_update_detail::HandoffPlace place;
        place.agent_dir = agent_dir;
        place.staging_root = staging_root;
        place.helper_files = windows_update_detail::update_helper_file_set();
        place.agent_pid = QCoreApplication::applicationPid();
        place.start_process = std::move(start);
        return place;
    }

    QStringList handoff_folders() const {
        return QDir(staging_root).entryList({QStringLiteral("handoff-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

} // namespace zorvan::desktop::update_test
