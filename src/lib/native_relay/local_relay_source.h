#pragma once

// The read side of every send: a source that opens the selected file, reports its size and
// identity, reads it in order or hands out positional readers, and says why it failed.
// `LocalRelaySource` reads a local file through the upload-source guard; it belongs to one thread at
// a time. Its read handles are made for the stage workers and outlive it.

#include "desktop_client/files/desktop_upload_source.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class QObject;

namespace zorvan::native {

struct RelaySourceIdentity {
    QString source_id;
    std::int64_t size = 0;
    std::int64_t modified_ms = 0;
    QString identity_json;

    // validate_relay_source on this record.
    bool validate(bool allow_empty_files, QString* error);
};

// Whether the selected file (`source_id` is its path) is still there and still the recorded one:
// a size of 0 or more, a modification time above 0 and an identity text are compared when recorded.
// On success the record is completed from the opened file and its path made absolute; on failure
// it is left as it was.
bool validate_relay_source(RelaySourceIdentity* record, bool allow_empty_files, QString* error);

struct RelaySourceReadResult {
    QByteArray data;
    bool complete = false;
    bool changed = false;
    QString error;
};

class RelaySourceReadHandle {
public:
    virtual ~RelaySourceReadHandle() = default;
    virtual RelaySourceIdentity identity() const = 0;
    // An empty `buffer` makes the handle allocate the bytes; with a buffer, `data` views it.
    virtual RelaySourceReadResult read_at(std::int64_t offset, std::int64_t length, const std::atomic<bool>& stop,
                                          std::span<char> buffer) = 0;
    virtual bool close(QString* error) = 0;
};

// What `failure_kind` answers.
enum class RelaySourceFailure : int {
    none = 0,
    in_use = 1,
    missing = 2,
    access_denied = 3,
    changed = 4,
    other = 5,
};

class RelaySource {
public:
    virtual ~RelaySource() = default;
    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual int failure_kind() const = 0;
    virtual std::int64_t size() const = 0;
    virtual std::int64_t pos() const = 0;
    virtual bool seek(std::int64_t position, QString* error) = 0;
    virtual QByteArray read(std::int64_t max_bytes, QString* error) = 0;
    virtual RelaySourceIdentity identity() const = 0;
    virtual bool verify_identity(const RelaySourceIdentity& expected, QString* error) = 0;
    // A source that cannot give positional readers returns none and reports nothing.
    virtual std::shared_ptr<RelaySourceReadHandle> open_read_handle(const RelaySourceIdentity& expected,
                                                                    QString* error) {
        (void)expected;
        (void)error;
        return {};
    }
};

inline constexpr char kRelaySourceReadFailed[] = "Could not read the selected file.";
inline constexpr char kRelaySourceSeekFailed[] = "Could not seek the selected file.";
inline constexpr char kRelaySourceChangedText[] = "The selected file changed and cannot be resumed safely.";
inline constexpr char kRelaySourceStopped[] = "Transfer processing stopped.";

class LocalRelaySource final : public RelaySource {
public:
    // An empty `source_id` stands for the path. `expected_identity_json` is the identity recorded
    // earlier for this file (may be empty).
    LocalRelaySource(const QString& path, const QString& source_id, const QString& expected_identity_json,
                     bool watch_changes);
    LocalRelaySource(const QString& path, const RelaySourceIdentity& expected,
                     std::shared_ptr<desktop::DesktopUploadSourceReadLease> lease);
    ~LocalRelaySource() override;
    LocalRelaySource(const LocalRelaySource&) = delete;
    LocalRelaySource& operator=(const LocalRelaySource&) = delete;

    bool open(QString* error) override;
    void close() override;
    bool is_open() const override;
    int failure_kind() const override;
    std::int64_t size() const override;
    std::int64_t pos() const override;
    bool seek(std::int64_t position, QString* error) override;
    QByteArray read(std::int64_t max_bytes, QString* error) override;
    RelaySourceIdentity identity() const override;
    bool verify_identity(const RelaySourceIdentity& expected, QString* error) override;
    std::shared_ptr<RelaySourceReadHandle> open_read_handle(const RelaySourceIdentity& expected,
                                                            QString* error) override;

    bool read_into(std::span<char> target, QString* error);
    std::shared_ptr<desktop::DesktopUploadSourceReadLease> read_lease() const;
    void release_handles();
    // The lease offers no change notification on this system, so a registration never fires.
    void watch_for_changes(QObject* context, std::function<void()> callback);
    bool has_journal_identity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace local_relay_source_detail {

// A new descriptor for the open file that child processes do not inherit; it shares the file
// position with `descriptor`, which positional reads never move. Negative on failure.
int duplicate_read_descriptor(int descriptor);
// Reads exactly `length` bytes at `offset` without moving any file position; false on a short read.
bool read_exactly_at(int descriptor, std::int64_t offset, char* target, std::int64_t length);
bool close_read_descriptor(int descriptor);
// The open descriptor is still the file recorded in `snapshot` (same path, size, stamps and file).
bool descriptor_matches(int descriptor, const desktop::DesktopUploadSourceSnapshot& snapshot);

} // namespace local_relay_source_detail

} // namespace zorvan::native
