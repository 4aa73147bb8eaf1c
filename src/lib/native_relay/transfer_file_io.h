#pragma once

// One open transfer file (partial download, received relay file, staged copy) whose every operation
// first proves that the retained descriptor and the recorded path still name the same file.

#include "desktop_client/files/relay_atomic_file_placement.h"
#include "native_relay/relay_commit_file.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFile;

namespace zorvan::native {

class TransferMemoryReservation;

// One span of file data paid for by a memory reservation.
struct TransferFileBuffer {
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<const void> owner; // keeps foreign memory behind `bytes` alive; empty when built here
    QByteArray bytes;                  // an owning array, or a non-owning view of the reservation's buffer
    quint64 reservation_offset = 0;
};

using TransferFileCreationReceipt = std::function<bool(const QString& identity, QString* error)>;

struct TransferFileOpen {
    QString path;
    desktop::relay::RelayFileOpenMode mode = desktop::relay::RelayFileOpenMode::open_existing_read;
    TransferFileCreationReceipt creation_receipt;
};

struct TransferFileWriteStats {
    quint64 buffers_written = 0;
    quint64 file_flushes = 0;
    quint64 directory_flushes = 0;
};

inline constexpr int kTransferWriteBatchMaxBuffers = 8;
inline constexpr qint64 kTransferWriteBatchMaxBytes = 8 * 1024 * 1024;

// Not thread-affine and without a lock: one operation at a time, a concurrent one is refused at once.
class TransferFileIo {
public:
    static std::unique_ptr<TransferFileIo> open(const QString& path, desktop::relay::RelayFileOpenMode mode,
                                                QString* error, TransferFileCreationReceipt creation_receipt = {});
    // Takes over a file the caller opened on this thread; the caller's QFile stays open and unchanged.
    static std::unique_ptr<TransferFileIo> attach_certified(const QFile& file, const QString& path, QString* error);

    ~TransferFileIo();
    TransferFileIo(const TransferFileIo&) = delete;
    TransferFileIo& operator=(const TransferFileIo&) = delete;

    std::optional<TransferFileBuffer> read(qint64 offset, qint64 length,
                                           std::shared_ptr<TransferMemoryReservation> reservation, QString* error,
                                           quint64 buffer_offset = 0);
    bool write(qint64 offset, const TransferFileBuffer& buffer, QString* error);
    bool write_staged(qint64 offset, const TransferFileBuffer& buffer, QString* error);
    bool write_gather(qint64 offset, const std::vector<TransferFileBuffer>& buffers, QString* error,
                      TransferFileWriteStats* stats = nullptr);
    bool resize(qint64 size, QString* error);
    bool sync(QString* error);
    std::optional<qint64> size(QString* error);
    bool verify(QString* error);
    bool close(QString* error);
    bool is_closed() const;
    std::optional<RelayCommitFileIdentity> commit_identity() const;
    // Makes the file's directory entry durable (fsync of the folder that holds it).
    bool sync_directory() const;

    const QString& path() const { return path_; }
    const QString& identity() const { return identity_; }

private:
    class Operation;
    explicit TransferFileIo(QString path);

    bool retain_descriptor(const QFile& file);
    bool handle_check(QFile& scratch, QString* error) const;
    bool path_check(QString* error) const;
    bool write_buffer(qint64 offset, const TransferFileBuffer& buffer, bool durable, QString* error);

    QString path_;
    QString identity_;
    int descriptor_ = -1;
    QIODevice::OpenMode open_mode_ = QIODevice::NotOpen;
    std::atomic<bool> closed_{true};
    std::atomic<int> busy_{0};
    bool close_status_ = true;
};

} // namespace zorvan::native
