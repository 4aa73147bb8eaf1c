#include "desktop_client/files/desktop_upload_source.h"

#include "core/logging.h"
#include "desktop_client/files/desktop_upload_source_platform.h"
#include "desktop_client/files/local_file_stat.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#include <limits>
#include <map>

namespace zorvan::desktop {
namespace {

constexpr auto kFileUnavailable = "The selected file is no longer available.";
constexpr auto kCouldNotInspectSelected = "Could not inspect the selected file.";
constexpr auto kCouldNotInspectOpen = "Could not inspect the open file.";
constexpr auto kCouldNotOpenSelected = "Could not open the selected file.";
constexpr auto kEmptyFilesUnsupported = "Empty files are not supported.";

// Win32-style codes the message tables speak in.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorLockViolation = 33;

void set_error(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

std::optional<qint64> decimal_int64(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 n = value.toString().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<quint64> decimal_uint64(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    bool ok = false;
    const quint64 n = value.toString().toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(n) : std::nullopt;
}

int json_version(const QJsonValue& value) {
    if (!value.isDouble()) {
        return 0;
    }
    const double d = value.toDouble();
    if (d != static_cast<double>(static_cast<int>(d))) {
        return 0;
    }
    return static_cast<int>(d);
}

DesktopUploadSourceIdentity identity_from_stat(const LocalFileStat& st) {
    DesktopUploadSourceIdentity identity;
    identity.device_id = QString::number(st.device_id);
    identity.file_id = QString::number(st.inode);
    identity.size = st.size;
    identity.last_write_stamp = st.mtime_ns;
    identity.change_stamp = st.ctime_ns;
    return identity;
}

std::optional<DesktopUploadSourceSnapshot> capture_upload_source_snapshot(int descriptor, QString* error) {
    const auto st = stat_open_descriptor(descriptor);
    if (!st) {
        set_error(error, kCouldNotInspectSelected);
        return std::nullopt;
    }
    DesktopUploadSourceSnapshot snapshot;
    snapshot.final_path = descriptor_final_path(descriptor);
    snapshot.size = st->size;
    snapshot.last_write_ms = st->mtime_ns > 0 ? st->mtime_ns / 1000000 : 0;
    snapshot.volume_serial = st->device_id;
    snapshot.file_index = st->inode;
    snapshot.has_file_index = true;
    snapshot.identity = identity_from_stat(*st);
    return snapshot;
}

std::optional<DesktopUploadSourceSnapshot> capture_open_file_snapshot(const QFile& file, const QString& path_holder,
                                                                      QString* error, UploadSourceIdentityKind kind) {
    if (!file.isOpen()) {
        set_error(error, kCouldNotInspectSelected);
        return std::nullopt;
    }
    if (kind == UploadSourceIdentityKind::data_generation) {
        // A content generation counter cannot be read on this platform, so such identities never prove.
        set_error(error, upload_source_changed_message(path_holder));
        return std::nullopt;
    }
    const int descriptor = file.handle();
    if (descriptor < 0) {
        set_error(error, kCouldNotInspectSelected);
        return std::nullopt;
    }
    return capture_upload_source_snapshot(descriptor, error);
}

std::optional<DesktopUploadSourceSnapshot> capture_path_snapshot(const QString& path_holder, QString* error) {
    if (!QFileInfo(path_holder).isFile()) {
        set_error(error, upload_source_changed_message(path_holder));
        return std::nullopt;
    }
    const auto opened = upload_source_platform::open_for_reading(path_holder);
    if (opened.descriptor < 0) {
        set_error(error, upload_source_changed_message(path_holder));
        return std::nullopt;
    }
    auto snapshot = capture_upload_source_snapshot(opened.descriptor, error);
    upload_source_platform::close_descriptor(opened.descriptor);
    return snapshot;
}

// Local paths keep letter case on Linux: a rename that changes only the case is a change.
bool snapshot_matches(const DesktopUploadSourceSnapshot& a, const DesktopUploadSourceSnapshot& b) {
    if (a.final_path != b.final_path || a.size != b.size || a.last_write_ms != b.last_write_ms) {
        return false;
    }
    if (a.identity.is_valid() && b.identity.is_valid() && !a.identity.matches(b.identity)) {
        return false;
    }
    if (a.has_file_index && b.has_file_index && (a.volume_serial != b.volume_serial || a.file_index != b.file_index)) {
        return false;
    }
    return true;
}

bool journal_snapshot_matches(const DesktopUploadSourceSnapshot& expected, const DesktopUploadSourceSnapshot& fresh) {
    if (!expected.identity.same_file(fresh.identity) || fresh.final_path.isEmpty() ||
        fresh.final_path != expected.final_path) {
        return false;
    }
    const auto at_path = stat_path_no_follow(fresh.final_path);
    return at_path && QString::number(at_path->device_id) == expected.identity.device_id &&
           QString::number(at_path->inode) == expected.identity.file_id;
}

bool snapshot_still_current(const QFile& file, const QString& path_holder, const DesktopUploadSourceSnapshot& expected,
                            QString* error) {
    const auto kind = expected.identity.data_generation != 0 ? UploadSourceIdentityKind::data_generation
                                                             : UploadSourceIdentityKind::basic;
    const auto fresh = capture_open_file_snapshot(file, path_holder, error, kind);
    if (!fresh) {
        return false;
    }
    if (expected.identity.journal) {
        return journal_snapshot_matches(expected, *fresh);
    }
    return snapshot_matches(expected, *fresh);
}

bool open_file_on_descriptor(QFile& file, int descriptor) {
    if (file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        return true;
    }
    upload_source_platform::close_descriptor(descriptor);
    return false;
}

QString normalized_message_text(const QString& text) {
    return text.trimmed().toLower();
}

} // namespace

// ---- identity ----

bool DesktopUploadSourceIdentity::is_valid() const {
    return !device_id.isEmpty() && !file_id.isEmpty() && size >= 0;
}

bool DesktopUploadSourceIdentity::same_file(const DesktopUploadSourceIdentity& other) const {
    return is_valid() && other.is_valid() && device_id == other.device_id && file_id == other.file_id &&
           size == other.size && last_write_stamp == other.last_write_stamp;
}

bool DesktopUploadSourceIdentity::matches(const DesktopUploadSourceIdentity& other) const {
    if (!same_file(other) || data_generation != other.data_generation) {
        return false;
    }
    if (journal.has_value() != other.journal.has_value()) {
        return false;
    }
    if (journal && *journal != *other.journal) {
        return false;
    }
    if (data_generation != 0) {
        return birth_stamp == other.birth_stamp;
    }
    return change_stamp == other.change_stamp;
}

QString serialize_upload_source_identity(const DesktopUploadSourceIdentity& identity) {
    if (!identity.is_valid()) {
        return {};
    }
    // QJsonObject keeps its keys sorted, which is the order the stored text uses.
    QJsonObject object;
    object.insert("version", identity.journal ? 3 : (identity.data_generation != 0 ? 2 : 1));
    object.insert("device_id", identity.device_id);
    object.insert("file_id", identity.file_id);
    object.insert("size", QString::number(identity.size));
    object.insert("last_write_stamp", QString::number(identity.last_write_stamp));
    if (identity.data_generation != 0) {
        object.insert("birth_stamp", QString::number(identity.birth_stamp));
        object.insert("data_generation", QString::number(identity.data_generation));
    } else {
        object.insert("change_stamp", QString::number(identity.change_stamp));
    }
    if (identity.journal) {
        object.insert("journal_id", QString::number(identity.journal->journal_id));
        object.insert("file_usn", QString::number(identity.journal->file_usn));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<DesktopUploadSourceIdentity> parse_upload_source_identity(const QString& text) {
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.trimmed().toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const int version = json_version(object.value("version"));
    if (version < 1 || version > 3) {
        return std::nullopt;
    }
    DesktopUploadSourceIdentity identity;
    identity.device_id = object.value("device_id").toString();
    identity.file_id = object.value("file_id").toString();
    const auto size = decimal_int64(object.value("size"));
    const auto last_write = decimal_int64(object.value("last_write_stamp"));
    if (identity.device_id.isEmpty() || identity.file_id.isEmpty() || !size || *size < 0 || !last_write) {
        return std::nullopt;
    }
    identity.size = *size;
    identity.last_write_stamp = *last_write;

    if (version == 2) {
        const auto birth = decimal_int64(object.value("birth_stamp"));
        const auto generation = decimal_uint64(object.value("data_generation"));
        if (!birth || !generation || *generation == 0 || *generation > std::numeric_limits<quint32>::max()) {
            return std::nullopt;
        }
        identity.birth_stamp = *birth;
        identity.data_generation = static_cast<quint32>(*generation);
        return identity;
    }

    const auto change = decimal_int64(object.value("change_stamp"));
    if (!change) {
        return std::nullopt;
    }
    identity.change_stamp = *change;
    if (version == 3) {
        const auto journal_id = decimal_uint64(object.value("journal_id"));
        const auto file_usn = decimal_int64(object.value("file_usn"));
        if (!journal_id || *journal_id == 0 || !file_usn || *file_usn <= 0) {
            return std::nullopt;
        }
        identity.journal = UploadSourceJournalEvidence{*journal_id, *file_usn};
    }
    return identity;
}

UploadSourceIdentityKind upload_source_identity_kind(const QString& stored_text) {
    if (stored_text.isEmpty()) {
        return UploadSourceIdentityKind::missing;
    }
    const auto identity = parse_upload_source_identity(stored_text);
    if (!identity) {
        return UploadSourceIdentityKind::basic;
    }
    if (identity->journal) {
        return UploadSourceIdentityKind::journal;
    }
    if (identity->data_generation != 0) {
        return UploadSourceIdentityKind::data_generation;
    }
    return UploadSourceIdentityKind::basic;
}

QString read_open_file_identity(const QFile& file, QString* error) {
    const auto st = file.isOpen() ? stat_open_descriptor(file.handle()) : std::nullopt;
    if (!st) {
        set_error(error, kCouldNotInspectOpen);
        return {};
    }
    return QStringLiteral("%1:%2").arg(st->device_id).arg(st->inode, 32, 16, QLatin1Char('0'));
}

// ---- messages ----

QString upload_source_display_name(const QString& selected_path) {
    const QString name = QFileInfo(selected_path).fileName();
    return name.isEmpty() ? QStringLiteral("the selected file") : name;
}

QString upload_source_changed_message(const QString& selected_path) {
    return QStringLiteral(
               "%1 changed while Zorvanta was reading it. The current upload was stopped so the file is "
               "not stored with mixed content. Try again after the file is stable.")
        .arg(upload_source_display_name(selected_path));
}

QString upload_source_in_use_message(const QString& selected_path) {
    return QStringLiteral(
               "%1 is in use or being modified. Close the app that is writing to it, then start the "
               "upload again.")
        .arg(upload_source_display_name(selected_path));
}

QString upload_source_open_error_message(const QString& selected_path, std::uint32_t error_code) {
    switch (error_code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound: return QString::fromLatin1(kFileUnavailable);
    case kErrorAccessDenied:
        return QStringLiteral("Zorvanta does not have permission to read %1.")
            .arg(upload_source_display_name(selected_path));
    case kErrorSharingViolation:
    case kErrorLockViolation: return upload_source_in_use_message(selected_path);
    default: return QStringLiteral("Could not open %1 for upload.").arg(upload_source_display_name(selected_path));
    }
}

DesktopUploadSourceFailure upload_source_failure_for_error(std::uint32_t error_code) {
    switch (error_code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound: return DesktopUploadSourceFailure::unavailable;
    case kErrorAccessDenied: return DesktopUploadSourceFailure::permission_denied;
    case kErrorSharingViolation:
    case kErrorLockViolation: return DesktopUploadSourceFailure::in_use;
    default: return DesktopUploadSourceFailure::open_failed;
    }
}

bool is_upload_source_changed_message(const QString& text) {
    const QString t = normalized_message_text(text);
    return t.contains(QLatin1String(" changed while zorvanta was reading it.")) &&
           t.contains(QLatin1String("not stored with mixed content"));
}

bool is_upload_source_in_use_message(const QString& text) {
    const QString t = normalized_message_text(text);
    return t.contains(QLatin1String(" is in use or being modified.")) &&
           t.contains(QLatin1String("close the app that is writing to it"));
}

// ---- guard ----

DesktopUploadSourceGuard::DesktopUploadSourceGuard() = default;

DesktopUploadSourceGuard::~DesktopUploadSourceGuard() {
    close();
}

bool DesktopUploadSourceGuard::open(const QString& path, QString* error, bool allow_empty,
                                    UploadSourceIdentityKind expected_kind, bool watch,
                                    std::function<void()> on_invalidated) {
    Q_UNUSED(watch);
    on_invalidated = nullptr;
    close();
    failure_ = DesktopUploadSourceFailure::none;

    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) {
        failure_ = DesktopUploadSourceFailure::unavailable;
        set_error(error, kFileUnavailable);
        return false;
    }
    path_ = info.absoluteFilePath();

    const auto opened = upload_source_platform::open_for_reading(path_);
    if (opened.descriptor < 0) {
        failure_ = upload_source_failure_for_error(opened.error_code);
        set_error(error, upload_source_open_error_message(path_, opened.error_code));
        ZV_LOG_WARNING("desktop_upload_source open_failed file_fp={} native_error_code={}", log_fingerprint(path_, 12),
                       opened.native_error);
        return false;
    }
    if (!open_file_on_descriptor(file_, opened.descriptor)) {
        set_error(error, kCouldNotOpenSelected);
        failure_ = DesktopUploadSourceFailure::open_failed;
        return false;
    }

    auto snapshot = capture_open_file_snapshot(file_, path_, error, expected_kind);
    if (!snapshot) {
        failure_ = expected_kind == UploadSourceIdentityKind::data_generation ? DesktopUploadSourceFailure::changed
                                                                              : DesktopUploadSourceFailure::open_failed;
        close();
        return false;
    }

    const bool wants_journal =
        expected_kind == UploadSourceIdentityKind::missing || expected_kind == UploadSourceIdentityKind::journal;
    if (wants_journal && snapshot->identity.change_stamp > 0 && !snapshot->final_path.isEmpty()) {
        snapshot->identity.journal = read_journal_evidence(file_.handle(), snapshot->file_index,
                                                           expected_kind == UploadSourceIdentityKind::missing);
        if (expected_kind == UploadSourceIdentityKind::missing && snapshot->identity.journal) {
            baseline_ = snapshot->identity;
        }
    }
    if (expected_kind == UploadSourceIdentityKind::journal && !snapshot->identity.journal) {
        failure_ = DesktopUploadSourceFailure::changed;
        set_error(error, upload_source_changed_message(path_));
        close();
        return false;
    }
    if (!allow_empty && snapshot->size <= 0) {
        failure_ = DesktopUploadSourceFailure::empty;
        set_error(error, kEmptyFilesUnsupported);
        close();
        return false;
    }
    snapshot_ = std::move(*snapshot);
    failure_ = DesktopUploadSourceFailure::none;
    return true;
}

bool DesktopUploadSourceGuard::open_matching(const QString& path, const DesktopUploadSourceIdentity& expected,
                                             QString* error) {
    const auto kind =
        expected.data_generation != 0 ? UploadSourceIdentityKind::data_generation : UploadSourceIdentityKind::basic;
    if (!open(path, error, true, kind)) {
        return false;
    }
    if (expected.matches(snapshot_.identity)) {
        return true;
    }
    failure_ = DesktopUploadSourceFailure::changed;
    set_error(error, upload_source_changed_message(path_));
    close();
    return false;
}

bool DesktopUploadSourceGuard::ensure_available(QString* error) {
    if (path_.trimmed().isEmpty()) {
        set_error(error, kFileUnavailable);
        return false;
    }
    if (!snapshot_still_current(file_, path_, snapshot_, error)) {
        set_error(error, upload_source_changed_message(path_));
        return false;
    }
    return true;
}

bool DesktopUploadSourceGuard::verify_unchanged(QString* error) {
    if (!ensure_available(error)) {
        return false;
    }
    if (snapshot_.identity.data_generation != 0 || snapshot_.identity.journal) {
        return true;
    }
    // The open descriptor still shows the old file; an editor that saved by renaming a new file over it
    // shows only at the path.
    const auto at_path = capture_path_snapshot(path_, error);
    if (!at_path || !snapshot_matches(snapshot_, *at_path)) {
        set_error(error, upload_source_changed_message(path_));
        return false;
    }
    return true;
}

bool DesktopUploadSourceGuard::verify_identity(const DesktopUploadSourceIdentity& expected, QString* error) {
    if (!ensure_available(error)) {
        return false;
    }
    const DesktopUploadSourceIdentity& current = snapshot_.identity;
    if (expected.journal && current.journal && expected.same_file(current)) {
        if (baseline_ && expected.matches(*baseline_)) {
            return true;
        }
        if (journal_proves_unchanged_for_handle(file_.handle(), snapshot_.file_index, *expected.journal,
                                                *current.journal)) {
            baseline_ = expected;
            return true;
        }
        set_error(error, upload_source_changed_message(path_));
        return false;
    }
    if (expected.matches(current)) {
        return true;
    }
    set_error(error, upload_source_changed_message(path_));
    return false;
}

std::shared_ptr<DesktopUploadSourceReadLease> DesktopUploadSourceGuard::read_lease() {
    if (!file_.isOpen() || !snapshot_.identity.journal || !baseline_) {
        return {};
    }
    const int descriptor = reopen_read_descriptor(file_.handle());
    if (descriptor < 0) {
        return {};
    }
    return std::shared_ptr<DesktopUploadSourceReadLease>(
        new DesktopUploadSourceReadLease(descriptor, path_, snapshot_));
}

void DesktopUploadSourceGuard::touch_lease() {}

void DesktopUploadSourceGuard::close() {
    touch_lease();
    baseline_.reset();
    if (file_.isOpen()) {
        file_.close();
    }
    path_.clear();
    snapshot_ = DesktopUploadSourceSnapshot{};
}

// ---- lease ----

DesktopUploadSourceReadLease::DesktopUploadSourceReadLease(int descriptor, QString path,
                                                           DesktopUploadSourceSnapshot snapshot)
    : descriptor_(descriptor), path_(std::move(path)), snapshot_(std::move(snapshot)) {}

DesktopUploadSourceReadLease::~DesktopUploadSourceReadLease() {
    if (descriptor_ >= 0) {
        upload_source_platform::close_descriptor(descriptor_);
    }
}

bool DesktopUploadSourceReadLease::open_guard(DesktopUploadSourceGuard& out, QString* error) const {
    out.close();
    out.path_ = path_;
    out.snapshot_ = snapshot_;
    const int descriptor = reopen_read_descriptor(descriptor_);
    if (descriptor < 0 || !open_file_on_descriptor(out.file_, descriptor)) {
        out.failure_ = DesktopUploadSourceFailure::open_failed;
        set_error(error, kCouldNotOpenSelected);
        return false;
    }
    if (out.ensure_available(error)) {
        out.failure_ = DesktopUploadSourceFailure::none;
        return true;
    }
    out.close();
    out.failure_ = DesktopUploadSourceFailure::changed;
    return false;
}

bool DesktopUploadSourceReadLease::verify_file(QFile& file) const {
    return snapshot_still_current(file, path_, snapshot_, nullptr);
}

std::unique_ptr<QObject> DesktopUploadSourceReadLease::watch_changes(QObject* context,
                                                                     std::function<void()> callback) const {
    Q_UNUSED(context);
    callback = nullptr;
    return {};
}

} // namespace zorvan::desktop
