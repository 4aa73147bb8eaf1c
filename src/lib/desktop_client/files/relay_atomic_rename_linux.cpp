#include "desktop_client/files/relay_atomic_rename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace zorvan::desktop::relay {

namespace {

QString clean_absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool blank(const QString& path) { return path.trimmed().isEmpty(); }

int open_level(int parent, const QByteArray& name) {
    return ::openat(parent, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_plain_directory(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

RelayAtomicNoReplaceRenameResult rejected() { return {RelayAtomicRenameStatus::rejected, 0, {}}; }

// A refusal of the built-in rename's own checks (a missing chain, a source that is no plain file):
// "failed" with EINVAL, not the "unsupported" class that EINVAL from the rename itself means.
RelayAtomicNoReplaceRenameResult invalid_request() {
    RelayAtomicNoReplaceRenameResult result = make_relay_rename_failure(EINVAL);
    result.status = RelayAtomicRenameStatus::failed;
    return result;
}

} // namespace

RelayDirectoryChain::~RelayDirectoryChain() {
    for (const int fd : descriptors_) ::close(fd);
}

RelayDirectoryChain::RelayDirectoryChain(RelayDirectoryChain&& other) noexcept
    : descriptors_(std::move(other.descriptors_)) {
    other.descriptors_.clear();
}

std::unique_ptr<RelayDirectoryChain> open_relay_directory_chain(const QString& directory, bool create) {
    if (!directory.startsWith(QLatin1Char('/'))) return nullptr;
    auto chain = std::make_unique<RelayDirectoryChain>();
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return nullptr;
    chain->append(root);
    for (const QString& part : directory.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray name = QFile::encodeName(part);
        int fd = open_level(chain->last(), name);
        if (fd < 0 && errno == ENOENT && create) {
            // A concurrent creation of the same level is fine; the reopen checks what is there.
            if (::mkdirat(chain->last(), name.constData(), 0777) != 0 && errno != EEXIST) return nullptr;
            fd = open_level(chain->last(), name);
        }
        if (fd < 0) return nullptr;
        chain->append(fd);
        if (!is_plain_directory(fd)) return nullptr;
    }
    return chain;
}

RelayAtomicNoReplaceRenameResult make_relay_rename_failure(int error_code) {
    RelayAtomicNoReplaceRenameResult result;
    switch (error_code) {
    case EEXIST: result.status = RelayAtomicRenameStatus::target_exists; break;
    case EXDEV: result.status = RelayAtomicRenameStatus::cross_volume; break;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: result.status = RelayAtomicRenameStatus::unsupported; break;
    default: result.status = RelayAtomicRenameStatus::failed; break;
    }
    result.win32_error = error_code;
    result.message = QString::fromStdString(std::system_category().message(error_code));
    return result;
}

RelayAtomicNoReplaceRenameResult rename_relay_file_by_handle(const QString& source, const QString& target,
                                                             bool replace, RelayAtomicRenameOperations& operations) {
    const QFileInfo source_info(source);
    const QFileInfo target_info(target);
    const auto source_chain = open_relay_directory_chain(source_info.absolutePath(), false);
    const auto target_chain = open_relay_directory_chain(target_info.absolutePath(), false);
    const QByteArray source_name = QFile::encodeName(source_info.fileName());
    const QByteArray target_name = QFile::encodeName(target_info.fileName());
    if (!source_chain || source_chain->empty() || !target_chain || target_chain->empty() || source_name.isEmpty() ||
        target_name.isEmpty()) {
        return invalid_request();
    }
    struct stat st {};
    if (::fstatat(source_chain->last(), source_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return make_relay_rename_failure(errno);
    }
    if (!S_ISREG(st.st_mode)) return invalid_request();
    if (operations.before_rename) operations.before_rename(source, target);
    if (::renameat2(source_chain->last(), source_name.constData(), target_chain->last(), target_name.constData(),
                    replace ? 0U : RENAME_NOREPLACE) != 0) {
        return make_relay_rename_failure(errno);
    }
    return {};
}

RelayAtomicNoReplaceRenameResult relay_atomic_replace_rename_with(const QString& source, const QString& target,
                                                                  RelayAtomicRenameOperations& operations) {
    if (blank(source) || blank(target)) return rejected();
    const QString clean_source = clean_absolute(source);
    const QString clean_target = clean_absolute(target);
    const QFileInfo info(clean_source);
    if (clean_source == clean_target || info.isSymLink() || !info.exists() || !info.isFile()) return rejected();
    if (operations.rename) {
        if (operations.before_rename) operations.before_rename(clean_source, clean_target);
        return operations.rename(clean_source, clean_target);
    }
    return rename_relay_file_by_handle(clean_source, clean_target, false, operations);
}

bool relay_atomic_replace_rename(const QString& source, const QString& target) {
    RelayAtomicRenameOperations operations;
    operations.rename = [](const QString& from, const QString& to) {
        RelayAtomicRenameOperations none;
        return rename_relay_file_by_handle(from, to, true, none);
    };
    return relay_atomic_replace_rename_with(source, target, operations).status == RelayAtomicRenameStatus::ok;
}

bool ensure_relay_parent_directories(const QString& directory) {
    if (blank(directory)) return false;
    const auto chain = open_relay_directory_chain(clean_absolute(directory), true);
    return chain && !chain->empty();
}

bool relay_path_entry_exists(const QString& path) {
    if (blank(path)) return false;
    const QByteArray native = QFile::encodeName(clean_absolute(path));
    struct stat st {};
    return !native.isEmpty() && ::fstatat(AT_FDCWD, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace zorvan::desktop::relay
