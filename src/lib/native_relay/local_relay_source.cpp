#include "native_relay/local_relay_source.h"

#include <QObject>
#include <QThread>

namespace zorvan::native {
namespace {

using desktop::DesktopUploadSourceFailure;
using desktop::DesktopUploadSourceGuard;
using desktop::DesktopUploadSourceReadLease;
using desktop::DesktopUploadSourceSnapshot;
namespace detail = local_relay_source_detail;

constexpr char kSourceUnavailable[] = "The selected file is no longer available.";
constexpr char kReaderNotRetained[] = "Could not retain the selected file reader.";
constexpr char kReaderCloseFailed[] = "Could not close the selected file reader.";

void report(QString* error, const QString& text) {
    if (error) *error = text;
}

RelaySourceFailure failure_of(DesktopUploadSourceFailure failure) {
    switch (failure) {
    case DesktopUploadSourceFailure::in_use:
        return RelaySourceFailure::in_use;
    case DesktopUploadSourceFailure::unavailable:
        return RelaySourceFailure::missing;
    case DesktopUploadSourceFailure::permission_denied:
        return RelaySourceFailure::access_denied;
    case DesktopUploadSourceFailure::changed:
        return RelaySourceFailure::changed;
    default:
        return RelaySourceFailure::other;
    }
}

// Owns its descriptor and a copy of what it checks, so it stays usable after the source is gone.
// Used by one stage worker at a time.
class LocalSourceReadHandle final : public RelaySourceReadHandle {
public:
    LocalSourceReadHandle(int descriptor, QString path, RelaySourceIdentity identity, DesktopUploadSourceSnapshot file,
                          std::shared_ptr<DesktopUploadSourceReadLease> lease)
        : descriptor_(descriptor), path_(std::move(path)), identity_(std::move(identity)), file_(std::move(file)),
          lease_(std::move(lease)) {}
    ~LocalSourceReadHandle() override { close(nullptr); }

    RelaySourceIdentity identity() const override { return identity_; }

    RelaySourceReadResult read_at(std::int64_t offset, std::int64_t length, const std::atomic<bool>& stop,
                                  std::span<char> buffer) override {
        RelaySourceReadResult result;
        if (stop.load()) {
            result.error = QString::fromLatin1(kRelaySourceStopped);
            return result;
        }
        const auto changed = [&result] {
            result.data.clear();
            result.changed = true;
            result.error = QString::fromLatin1(kRelaySourceChangedText);
            return result;
        };
        if (descriptor_ < 0 || offset < 0 || length < 0 || offset > identity_.size ||
            length > identity_.size - offset) {
            return changed();
        }
        if (!file_matches()) return changed();
        char* target = nullptr;
        if (buffer.empty()) {
            result.data = QByteArray(qsizetype(length), Qt::Uninitialized);
            target = result.data.data();
        } else if (std::int64_t(buffer.size()) < length) {
            return result;
        } else {
            target = buffer.data();
        }
        if (!detail::read_exactly_at(descriptor_, offset, target, length) || !file_matches()) return changed();
        if (!buffer.empty()) result.data = QByteArray::fromRawData(buffer.data(), qsizetype(length));
        result.complete = !stop.load();
        return result;
    }

    bool close(QString* error) override {
        if (descriptor_ < 0) return close_result_;
        const int descriptor = descriptor_;
        descriptor_ = -1;
        close_result_ = detail::close_read_descriptor(descriptor);
        if (!close_result_) report(error, QString::fromLatin1(kReaderCloseFailed));
        return close_result_;
    }

private:
    bool file_matches() const {
        if (lease_) {
            QFile file;
            if (!file.open(descriptor_, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return false;
            return lease_->verify_file(file);
        }
        return detail::descriptor_matches(descriptor_, file_);
    }

    int descriptor_;
    QString path_;
    RelaySourceIdentity identity_;
    DesktopUploadSourceSnapshot file_;
    std::shared_ptr<DesktopUploadSourceReadLease> lease_;
    bool close_result_ = true;
};

} // namespace

struct LocalRelaySource::Impl {
    QString path;
    QString source_id;
    QString expected_identity_text;
    QString identity_text; // cached while a read lease is held
    bool watch_changes = false;
    desktop::UploadSourceIdentityKind expected_kind = desktop::UploadSourceIdentityKind::missing;
    DesktopUploadSourceGuard guard;
    std::shared_ptr<DesktopUploadSourceReadLease> lease;       // given: open through it
    std::shared_ptr<DesktopUploadSourceReadLease> guard_lease; // the open guard's, taken once
    std::unique_ptr<QObject> change_connection;
    RelaySourceFailure failure = RelaySourceFailure::none;

    QString changed_text() const { return desktop::upload_source_changed_message(path); }

    bool available(QString* error) {
        if (!guard_lease) return true;
        QString ignored;
        if (guard.ensure_available(&ignored)) return true;
        failure = RelaySourceFailure::changed;
        report(error, changed_text());
        return false;
    }
};

LocalRelaySource::LocalRelaySource(const QString& path, const QString& source_id,
                                   const QString& expected_identity_json, bool watch_changes)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->source_id = source_id.isEmpty() ? path : source_id;
    impl_->expected_identity_text = expected_identity_json;
    impl_->watch_changes = watch_changes;
    impl_->expected_kind = desktop::upload_source_identity_kind(expected_identity_json);
}

LocalRelaySource::LocalRelaySource(const QString& path, const RelaySourceIdentity& expected,
                                   std::shared_ptr<DesktopUploadSourceReadLease> lease)
    : LocalRelaySource(path, expected.source_id, expected.identity_json, false) {
    impl_->lease = std::move(lease);
}

LocalRelaySource::~LocalRelaySource() { close(); }

bool LocalRelaySource::open(QString* error) {
    close();
    impl_->failure = RelaySourceFailure::none;
    bool opened = false;
    if (impl_->lease) {
        if (impl_->path.isEmpty()) {
            impl_->failure = RelaySourceFailure::missing;
            report(error, QString::fromLatin1(kSourceUnavailable));
            return false;
        }
        opened = impl_->lease->open_guard(impl_->guard, error);
    } else {
        opened = impl_->guard.open(impl_->path, error, true, impl_->expected_kind);
    }
    if (!opened) {
        impl_->failure = failure_of(impl_->guard.failure());
        return false;
    }
    impl_->guard_lease = impl_->guard.read_lease();
    if (!impl_->guard_lease) return true;
    if (!impl_->expected_identity_text.isEmpty()) {
        const auto parsed = desktop::parse_upload_source_identity(impl_->expected_identity_text);
        QString ignored;
        if (parsed && impl_->guard.verify_identity(*parsed, &ignored)) {
            impl_->identity_text = impl_->expected_identity_text;
            return true;
        }
        impl_->failure = RelaySourceFailure::changed;
        report(error, impl_->changed_text());
        close();
        return false;
    }
    impl_->identity_text = desktop::serialize_upload_source_identity(impl_->guard.snapshot().identity);
    return true;
}

void LocalRelaySource::close() {
    impl_->change_connection.reset();
    impl_->guard_lease.reset();
    impl_->guard.close();
    impl_->identity_text.clear();
}

bool LocalRelaySource::is_open() const { return impl_->guard.file().isOpen(); }

int LocalRelaySource::failure_kind() const { return int(impl_->failure); }

std::int64_t LocalRelaySource::size() const { return impl_->guard.snapshot().size; }

std::int64_t LocalRelaySource::pos() const { return impl_->guard.file().pos(); }

bool LocalRelaySource::seek(std::int64_t position, QString* error) {
    if (is_open() && position >= 0 && position <= size() && impl_->guard.file().seek(position)) {
        report(error, QString());
        return true;
    }
    impl_->failure = RelaySourceFailure::other;
    report(error, QString::fromLatin1(kRelaySourceSeekFailed));
    return false;
}

QByteArray LocalRelaySource::read(std::int64_t max_bytes, QString* error) {
    if (!is_open() || max_bytes < 1) {
        impl_->failure = RelaySourceFailure::other;
        report(error, QString::fromLatin1(kRelaySourceReadFailed));
        return {};
    }
    if (!impl_->available(error)) return {};
    QFile& file = impl_->guard.file();
    QByteArray bytes = file.read(max_bytes);
    if (!impl_->available(error)) return {};
    if (file.error() != QFileDevice::NoError) {
        impl_->failure = RelaySourceFailure::other;
        report(error, QString::fromLatin1(kRelaySourceReadFailed));
        return {};
    }
    report(error, QString());
    return bytes;
}

bool LocalRelaySource::read_into(std::span<char> target, QString* error) {
    if (!impl_->available(error)) return false;
    QFile& file = impl_->guard.file();
    if (is_open() && file.read(target.data(), qint64(target.size())) == qint64(target.size()) &&
        file.error() == QFileDevice::NoError) {
        if (!impl_->available(error)) return false;
        report(error, QString());
        return true;
    }
    impl_->failure = RelaySourceFailure::other;
    report(error, QString::fromLatin1(kRelaySourceReadFailed));
    return false;
}

RelaySourceIdentity LocalRelaySource::identity() const {
    if (!is_open()) return {};
    RelaySourceIdentity identity;
    identity.source_id = impl_->source_id;
    identity.size = size();
    identity.modified_ms = impl_->guard.snapshot().last_write_ms;
    identity.identity_json = impl_->guard_lease
                                 ? impl_->identity_text
                                 : desktop::serialize_upload_source_identity(impl_->guard.snapshot().identity);
    return identity;
}

bool LocalRelaySource::verify_identity(const RelaySourceIdentity& expected, QString* error) {
    const bool same_record = is_open() && expected.source_id == impl_->source_id && expected.size == size() &&
                             expected.modified_ms == impl_->guard.snapshot().last_write_ms;
    QString ignored;
    if (impl_->guard_lease) {
        if (same_record && expected.identity_json == impl_->identity_text && impl_->guard.ensure_available(&ignored)) {
            report(error, QString());
            return true;
        }
        report(error, impl_->changed_text());
        return false;
    }
    const auto parsed = desktop::parse_upload_source_identity(expected.identity_json);
    if (same_record && parsed && impl_->guard.verify_identity(*parsed, &ignored)) {
        report(error, QString());
        return true;
    }
    report(error, QString::fromLatin1(kRelaySourceChangedText));
    return false;
}

std::shared_ptr<RelaySourceReadHandle> LocalRelaySource::open_read_handle(const RelaySourceIdentity& expected,
                                                                          QString* error) {
    if (!is_open() || impl_->guard.file().thread() != QThread::currentThread()) return {};
    if (!verify_identity(expected, error)) return {};
    const int current = impl_->guard.file().handle();
    const int descriptor = has_journal_identity() ? desktop::reopen_read_descriptor(current)
                                                  : detail::duplicate_read_descriptor(current);
    if (descriptor < 0) {
        report(error, QString::fromLatin1(kReaderNotRetained));
        return {};
    }
    return std::make_shared<LocalSourceReadHandle>(descriptor, impl_->guard.path(), expected,
                                                   impl_->guard.snapshot(), impl_->guard_lease);
}

std::shared_ptr<DesktopUploadSourceReadLease> LocalRelaySource::read_lease() const {
    return impl_->guard_lease;
}

void LocalRelaySource::release_handles() { impl_->change_connection.reset(); }

void LocalRelaySource::watch_for_changes(QObject* context, std::function<void()> callback) {
    impl_->change_connection.reset();
    if (!impl_->watch_changes || !impl_->guard_lease) return;
    impl_->change_connection = impl_->guard_lease->watch_changes(context, std::move(callback));
}

bool LocalRelaySource::has_journal_identity() const {
    return is_open() && impl_->guard.snapshot().identity.journal.has_value();
}

} // namespace zorvan::native
