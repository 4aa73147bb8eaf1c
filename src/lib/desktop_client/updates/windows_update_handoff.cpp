#include "desktop_client/updates/windows_update_handoff.h"

#include "desktop_client/updates/desktop_update_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>

namespace zorvan::desktop {
namespace windows_update_detail {

QByteArray handoff_json(const WindowsUpdateHandoffRequest& request, const QString& installed_bin, qint64 agent_pid) {
    // QJsonObject keeps its keys sorted, which is the order the helper expects.
    QJsonObject object;
    object.insert(QStringLiteral("agent_pid"), agent_pid);
    object.insert(QStringLiteral("byte_size"), static_cast<qint64>(request.byte_size));
    object.insert(QStringLiteral("config"), request.config);
    object.insert(QStringLiteral("installed_bin"), installed_bin);
    object.insert(QStringLiteral("package"), request.package);
    object.insert(QStringLiteral("profile"), request.profile);
    object.insert(QStringLiteral("sha256"), request.sha256);
    object.insert(QStringLiteral("version_code"), static_cast<qint64>(request.version_code));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool write_handoff_file(const QString& handoff_folder, const QByteArray& json) {
    QSaveFile file(QDir(handoff_folder).filePath(QString::fromLatin1(kHandoffFileName)));
    return file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
           file.write(json) == json.size() && file.commit();
}

void sweep_old_handoffs(const QString& staging_root, const QDateTime& now) {
    const QDateTime cutoff = now.addMSecs(-kHandoffSweepAgeMs);
    const QDir root(staging_root);
    const QFileInfoList entries =
        root.entryInfoList({QStringLiteral("handoff-*")},
                           QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    const QStringList files = update_helper_file_set();
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || entry.lastModified() >= cutoff) {
            continue;
        }
        QDir folder(entry.absoluteFilePath());
        const QString helper = folder.filePath(files.first());
        if (QFileInfo::exists(helper) && (program_in_use(helper) || !QFile::remove(helper))) {
            continue;
        }
        for (qsizetype i = 1; i < files.size(); ++i) {
            QFile::remove(folder.filePath(files.at(i)));
        }
        QFile::remove(folder.filePath(QString::fromLatin1(kHandoffFileName)));
        // rmdir only succeeds on an empty folder: anything we did not put there keeps it.
        root.rmdir(entry.fileName());
    }
}

std::shared_ptr<void> start_handoff(const WindowsUpdateHandoffRequest& request, const HandoffPlace& place,
                                    QString* error) {
    auto fail = [error](const char* sentence) {
        if (error) {
            *error = QString::fromLatin1(sentence);
        }
        return std::shared_ptr<void>();
    };

    const SignedInWindowsUser user = find_signed_in_user();
    if (!user.token && !user.use_current_process) {
        return fail("Could not identify the signed-in Windows user for the update.");
    }

    QString helper_path;
    QString handoff_path;
    {
        ImpersonationScope scope(user);
        if (!scope.ok) {
            return fail("Could not access the update staging directory as the signed-in user.");
        }
        if (place.staging_root.isEmpty() || !prepare_staging_root(place.staging_root)) {
            return fail("Could not create the Windows update directory.");
        }
        sweep_old_handoffs(place.staging_root, QDateTime::currentDateTimeUtc());

        // Removed again on every failure up to the start.
        QTemporaryDir handoff(QDir(place.staging_root).filePath(QString::fromLatin1(kHandoffFolderTemplate)));
        if (!handoff.isValid() || place.helper_files.isEmpty()) {
            return fail("Could not stage the Windows update helper.");
        }
        const QDir agent_dir(place.agent_dir);
        const QDir handoff_dir(handoff.path());
        for (const QString& name : place.helper_files) {
            // QFile::copy refuses an existing target.
            if (!QFile::copy(agent_dir.filePath(name), handoff_dir.filePath(name))) {
                return fail("Could not stage the Windows update helper.");
            }
        }

        const QString installed_bin = QDir::fromNativeSeparators(QFileInfo(place.agent_dir).absoluteFilePath());
        if (!write_handoff_file(handoff.path(), handoff_json(request, installed_bin, place.agent_pid))) {
            return fail("Could not save the Windows update handoff.");
        }

        helper_path = QDir::toNativeSeparators(handoff_dir.filePath(place.helper_files.first()));
        handoff_path = QDir::toNativeSeparators(handoff.path());
        handoff.setAutoRemove(false);
    }

    std::shared_ptr<void> process =
        place.start_process ? place.start_process(user, helper_path, QStringLiteral("--install"), handoff_path)
                            : std::shared_ptr<void>();
    if (process) {
        return process;
    }
    {
        ImpersonationScope scope(user);
        if (scope.ok) {
            QDir(handoff_path).removeRecursively();
        }
    }
    return fail("Could not start the Windows update helper in the signed-in session.");
}

} // namespace windows_update_detail

std::shared_ptr<void> start_windows_update_handoff(const WindowsUpdateHandoffRequest& request, QString* error) {
    windows_update_detail::HandoffPlace place;
    place.agent_dir = QCoreApplication::applicationDirPath();
    place.staging_root = default_update_staging_directory();
    place.helper_files = windows_update_detail::update_helper_file_set();
    place.agent_pid = QCoreApplication::applicationPid();
    place.start_process = &windows_update_detail::start_process_in_user_session;
    return windows_update_detail::start_handoff(request, place, error);
}

} // namespace zorvan::desktop
