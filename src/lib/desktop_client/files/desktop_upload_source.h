#pragma once

// Identity of an upload source, the guard that proves it unchanged while it is read, and the read
// lease that lets other threads open the same file object.

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace zorvan::desktop {

struct UploadSourceJournalEvidence {
    quint64 journal_id = 0;
    qint64 file_usn = 0;

    friend bool operator==(const UploadSourceJournalEvidence&, const UploadSourceJournalEvidence&) = default;
};

// Stamps on Linux are nanoseconds since 1970-01-01 UTC: mtime as the write stamp, ctime as the change
// stamp. Only version 1 identities are produced here; versions 2 and 3 are read and compared.
struct DesktopUploadSourceIdentity {
    QString device_id;
    QString file_id;
    qint64 size = 0;
    qint64 last_write_stamp = 0;
    qint64 change_stamp = 0;
    qint64 birth_stamp = 0;
    quint32 data_generation = 0;
    std::optional<UploadSourceJournalEvidence> journal;

    bool is_valid() const;
    bool same_file(const DesktopUploadSourceIdentity& other) const;
    bool matches(const DesktopUploadSourceIdentity& other) const;
};

enum class UploadSourceIdentityKind : std::int32_t {
    basic = 0,
    data_generation = 2,
    missing = 3,
    journal = 4,
};

QString serialize_upload_source_identity(const DesktopUploadSourceIdentity& identity);
std::optional<DesktopUploadSourceIdentity> parse_upload_source_identity(const QString& text);
UploadSourceIdentityKind upload_source_identity_kind(const QString& stored_text);

// Identity key text of an open file: "<device>:<32 hex digits of the file id>". Empty on failure, with
// "Could not inspect the open file." assigned to the error.
QString read_open_file_identity(const QFile& file, QString* error);

// Change-journal evidence. Linux has no change journal: evidence is always absent and no proof holds.
std::optional<UploadSourceJournalEvidence> read_journal_evidence(int descriptor, quint64 file_index,
                                                                 bool require_close_proof);
bool journal_proves_unchanged_for_handle(int descriptor, quint64 file_index, const UploadSourceJournalEvidence& from,
                                         const UploadSourceJournalEvidence& to);

struct DesktopUploadSourceSnapshot {
    QString final_path;
    qint64 size = 0;
    qint64 last_write_ms = 0;
    quint64 volume_serial = 0;
    quint64 file_index = 0;
    bool has_file_index = false;
    DesktopUploadSourceIdentity identity;
};

enum class DesktopUploadSourceFailure : std::int32_t {
    none = 0,
    in_use = 1,
    unavailable = 2,
    permission_denied = 3,
    empty = 4,
    changed = 5,
    open_failed = 6,
};

class DesktopUploadSourceReadLease;

// Used by one thread at a time; may be created on one thread and used on another.
class DesktopUploadSourceGuard {
public:
    DesktopUploadSourceGuard();
    ~DesktopUploadSourceGuard();
    DesktopUploadSourceGuard(const DesktopUploadSourceGuard&) = delete;
    DesktopUploadSourceGuard& operator=(const DesktopUploadSourceGuard&) = delete;

    // `watch` and `on_invalidated` are accepted and ignored: changes show only through the verify calls.
    bool open(const QString& path, QString* error, bool allow_empty,
              UploadSourceIdentityKind expected_kind = UploadSourceIdentityKind::missing, bool watch = false,
              std::function<void()> on_invalidated = {});
    bool open_matching(const QString& path, const DesktopUploadSourceIdentity& expected, QString* error);
    bool ensure_available(QString* error);
    bool verify_unchanged(QString* error);
    bool verify_identity(const DesktopUploadSourceIdentity& expected, QString* error);
    std::shared_ptr<DesktopUploadSourceReadLease> read_lease();
    void touch_lease();
    void close();

    const QString& path() const { return path_; }
    QFile& file() { return file_; }
    const QFile& file() const { return file_; }
    const DesktopUploadSourceSnapshot& snapshot() const { return snapshot_; }
    DesktopUploadSourceFailure failure() const { return failure_; }

private:
    friend class DesktopUploadSourceReadLease;

    QString path_;
    QFile file_;
    DesktopUploadSourceSnapshot snapshot_;
    std::optional<DesktopUploadSourceIdentity> baseline_;
    DesktopUploadSourceFailure failure_ = DesktopUploadSourceFailure::none;
};

// Immutable once built; shared between threads. Only a guard whose file was proved through a change
// journal hands one out, so on Linux no lease is ever created.
class DesktopUploadSourceReadLease : public std::enable_shared_from_this<DesktopUploadSourceReadLease> {
public:
    ~DesktopUploadSourceReadLease();
    DesktopUploadSourceReadLease(const DesktopUploadSourceReadLease&) = delete;
    DesktopUploadSourceReadLease& operator=(const DesktopUploadSourceReadLease&) = delete;

    bool open_guard(DesktopUploadSourceGuard& out, QString* error) const;
    bool verify_file(QFile& file) const;
    // Accepted and ignored; the callback is destroyed without being called.
    std::unique_ptr<QObject> watch_changes(QObject* context, std::function<void()> callback) const;

    int descriptor() const { return descriptor_; }
    const QString& path() const { return path_; }
    const DesktopUploadSourceSnapshot& snapshot() const { return snapshot_; }

private:
    friend class DesktopUploadSourceGuard;
    DesktopUploadSourceReadLease(int descriptor, QString path, DesktopUploadSourceSnapshot snapshot);

    const int descriptor_;
    const QString path_;
    const DesktopUploadSourceSnapshot snapshot_;
};

QString upload_source_display_name(const QString& selected_path);
QString upload_source_changed_message(const QString& selected_path);
QString upload_source_in_use_message(const QString& selected_path);
// `error_code` is a Win32-style code (2, 3 unavailable; 5 permission; 32, 33 in use); the Linux layer
// maps errno onto these before asking.
QString upload_source_open_error_message(const QString& selected_path, std::uint32_t error_code);
DesktopUploadSourceFailure upload_source_failure_for_error(std::uint32_t error_code);
bool is_upload_source_changed_message(const QString& text);
bool is_upload_source_in_use_message(const QString& text);

// A new, independent read descriptor (own file offset, close-on-exec) for the file behind `descriptor`;
// negative on failure.
int reopen_read_descriptor(int descriptor);

} // namespace zorvan::desktop
