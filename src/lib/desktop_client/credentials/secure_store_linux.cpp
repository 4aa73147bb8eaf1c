// File backend of the credential store: owner-only files in one owner-only folder, replaced
// atomically, so the app, the agent and the update helper of one user can use it at once.

#include "desktop_client/credentials/secure_store.h"

#include "desktop_client/credentials/secret_service_store.h"

#include "core/logging.h"
#include "core/private_paths.h"
#include "desktop_client/credentials/secure_store_outcome.h"
#include "crypto_hash/crypto_hash.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop {

namespace {

constexpr qsizetype kEntryNameLength = 64;
constexpr qsizetype kMaxEntryBytes = 1 << 20;
const char kTemporaryPrefix[] = ".tmp-";

// One descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

QString errno_text(int code) {
    char buffer[256] = {};
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    const QString message = QString::fromLocal8Bit(text != nullptr ? text : "").trimmed();
    return message.isEmpty() ? QStringLiteral("Error code %1").arg(code) : message;
}

QString entry_file_name(const QString& target) {
    return QString::fromLatin1(crypto::sha256(target.toUtf8()).toHex());
}

bool is_entry_file_name(const char* name) {
    if (std::strlen(name) != static_cast<std::size_t>(kEntryNameLength)) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Opens the credentials folder; with `create` makes it (0700) first. Refuses a folder that
// another user owns and takes group and other access away from our own.
int open_folder(bool create) {
    const QByteArray path = QFile::encodeName(secure_store_directory());
    if (create) {
        make_private_directory(QFile::encodeName(QFileInfo(secure_store_directory()).absolutePath()).toStdString());
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Reads one entry; false with errno set when it cannot be read or is not an entry.
bool read_entry(int folder_fd, const char* name, QString* target, QString* value) {
    Descriptor file(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxEntryBytes) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EBADMSG;
        return false;
    }
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, got);
        if (bytes.size() > kMaxEntryBytes) {
            errno = EBADMSG;
            return false;
        }
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject entry = document.object();
    if (!document.isObject() || !entry.value(QStringLiteral("target")).isString() ||
        !entry.value(QStringLiteral("value")).isString()) {
        errno = EBADMSG;
        return false;
    }
    *target = entry.value(QStringLiteral("target")).toString();
    *value = entry.value(QStringLiteral("value")).toString();
    return true;
}

QString temporary_name() {
    return QString::fromLatin1(kTemporaryPrefix) + QString::number(QRandomGenerator::system()->generate64(), 16);
}

} // namespace

FileCredentialSecureStore::FileCredentialSecureStore(QString service, std::int32_t timeout_ms)
    : service_(std::move(service)), timeout_ms_(normalize_secure_store_timeout_ms(timeout_ms)) {}

namespace {

// A failed operation's log line and error text, from its errno.
void fail(const SecureStoreOutcome& outcome, int code) {
    outcome.failed("errno", code, errno_text(code));
}

} // namespace

bool FileCredentialSecureStore::write(const QString& key, const QString& value, QString* error) {
    const SecureStoreOutcome outcome("file", "write", service_, key, error);
    const QString target = secure_store_target_name(service_, key);
    const QByteArray name = entry_file_name(target).toLatin1();
    const QByteArray temporary = temporary_name().toLatin1();
    const QByteArray content =
        QJsonDocument(QJsonObject{{QStringLiteral("target"), target}, {QStringLiteral("value"), value}})
            .toJson(QJsonDocument::Compact);

    Descriptor folder(open_folder(true));
    if (!folder.valid()) {
        fail(outcome, errno);
        return false;
    }
    int code = 0;
    {
        Descriptor file(
            ::openat(folder.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() || !write_all(file.get(), content) || ::fsync(file.get()) != 0) {
            code = errno;
        }
    }
    if (code == 0 && ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) {
        code = errno;
    }
    if (code != 0) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        fail(outcome, code);
        return false;
    }
    ::fsync(folder.get());
    outcome.succeeded();
    return true;
}

std::optional<QString> FileCredentialSecureStore::read(const QString& key, QString* error) {
    const SecureStoreOutcome outcome("file", "read", service_, key, error);
    const QString target = secure_store_target_name(service_, key);
    const QByteArray name = entry_file_name(target).toLatin1();

    Descriptor folder(open_folder(false));
    if (!folder.valid()) {
        if (errno == ENOENT) {
            outcome.not_found();
        } else {
            fail(outcome, errno);
        }
        return std::nullopt;
    }
    QString stored_target;
    QString value;
    if (!read_entry(folder.get(), name.constData(), &stored_target, &value)) {
        if (errno == ENOENT) {
            outcome.not_found();
        } else {
            fail(outcome, errno);
        }
        return std::nullopt;
    }
    if (stored_target != target) {
        fail(outcome, EBADMSG);
        return std::nullopt;
    }
    outcome.succeeded();
    return value;
}

bool FileCredentialSecureStore::remove(const QString& key, QString* error) {
    const SecureStoreOutcome outcome("file", "remove", service_, key, error);
    const QByteArray name = entry_file_name(secure_store_target_name(service_, key)).toLatin1();

    Descriptor folder(open_folder(false));
    if (!folder.valid()) {
        if (errno == ENOENT) {
            outcome.not_found();
            return true;
        }
        fail(outcome, errno);
        return false;
    }
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        if (errno == ENOENT) {
            outcome.not_found();
            return true;
        }
        fail(outcome, errno);
        return false;
    }
    ::fsync(folder.get());
    outcome.succeeded();
    return true;
}

std::optional<QStringList> FileCredentialSecureStore::list_keys(const QString& prefix, QString* error) {
    if (prefix.contains(QLatin1Char('*')) || prefix.contains(QLatin1Char('?'))) {
        if (error != nullptr) {
            *error = QStringLiteral("Secure-store key prefix is invalid.");
        }
        return std::nullopt;
    }
    const auto fail = [&](int code) -> std::optional<QStringList> {
        if (error != nullptr) {
            *error = errno_text(code);
        }
        ZV_LOG_WARNING("secure_store backend=file op={} service={} key_fp={} errno={} elapsed_ms={} error={}", "list",
                       service_, log_fingerprint(prefix, kSecureStoreKeyFingerprintLength), code, static_cast<std::int64_t>(0),
                       errno_text(code));
        return std::nullopt;
    };

    const int folder_fd = open_folder(false);
    if (folder_fd < 0) {
        if (errno == ENOENT) {
            if (error != nullptr) {
                error->clear();
            }
            return QStringList();
        }
        return fail(errno);
    }
    Descriptor folder(folder_fd);
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
        return fail(errno);
    }
    const QString base = secure_store_target_name(service_, QString());
    QStringList keys;
    int read_error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            read_error = errno;
            break;
        }
        // Temporary files and anything else that is not an entry name are never listed.
        if (!is_entry_file_name(entry->d_name)) {
            continue;
        }
        QString target;
        QString value;
        if (!read_entry(folder.get(), entry->d_name, &target, &value)) {
            continue;
        }
        if (!target.startsWith(base, Qt::CaseInsensitive)) {
            continue;
        }
        const QString key = target.mid(base.size());
        if (key.startsWith(prefix, Qt::CaseSensitive) && !keys.contains(key)) {
            keys.append(key);
        }
    }
    ::closedir(listing);
    if (read_error != 0) {
        return fail(read_error);
    }
    if (error != nullptr) {
        error->clear();
    }
    return keys;
}

std::optional<std::vector<FileCredentialEntry>> file_credential_entries(QString* error) {
    const int folder_fd = open_folder(false);
    if (folder_fd < 0) {
        if (errno == ENOENT) {
            if (error != nullptr) {
                error->clear();
            }
            return std::vector<FileCredentialEntry>();
        }
        if (error != nullptr) {
            *error = errno_text(errno);
        }
        return std::nullopt;
    }
    Descriptor folder(folder_fd);
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) {
        if (error != nullptr) {
            *error = errno_text(errno);
        }
        return std::nullopt;
    }
    std::vector<FileCredentialEntry> entries;
    for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
        FileCredentialEntry found;
        // A damaged entry is left where it is: it is not ours to drop.
        if (is_entry_file_name(entry->d_name) && read_entry(folder.get(), entry->d_name, &found.target, &found.value)) {
            found.file_name = QByteArray(entry->d_name);
            entries.push_back(std::move(found));
        }
    }
    ::closedir(listing);
    if (error != nullptr) {
        error->clear();
    }
    return entries;
}

bool remove_file_credential_entry(const FileCredentialEntry& entry, QString* error) {
    Descriptor folder(open_folder(false));
    if (!folder.valid()) {
        if (error != nullptr) {
            *error = errno_text(errno);
        }
        return false;
    }
    QString target;
    QString value;
    if (!read_entry(folder.get(), entry.file_name.constData(), &target, &value)) {
        if (error != nullptr) {
            *error = errno_text(errno);
        }
        return false;
    }
    // Written again since it was read: the newer value stays for the next move.
    if (target != entry.target || value != entry.value) {
        if (error != nullptr) {
            *error = QStringLiteral("The entry changed while it was moved.");
        }
        return false;
    }
    if (::unlinkat(folder.get(), entry.file_name.constData(), 0) != 0 && errno != ENOENT) {
        if (error != nullptr) {
            *error = errno_text(errno);
        }
        return false;
    }
    ::fsync(folder.get());
    if (error != nullptr) {
        error->clear();
    }
    return true;
}

} // namespace zorvan::desktop
