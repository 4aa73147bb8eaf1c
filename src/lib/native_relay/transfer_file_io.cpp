#include "native_relay/transfer_file_io.h"

#include "desktop_client/files/desktop_upload_source.h"
#include "native_client/transfer_resources.h"
#include "native_relay/transfer_file_durability.h"

#include <QFile>
#include <QThread>

#include <limits>
#include <utility>

namespace zorvan::native {
namespace {

using desktop::relay::RelayFileOpenMode;

constexpr auto kActiveOperation = "The file already has an active operation.";
constexpr auto kReceiptNeedsNewFile = "A creation receipt requires a newly created transfer file.";
constexpr auto kCouldNotSafelyOpen = "Could not safely open the transfer file.";
constexpr auto kCouldNotRecordOwnership = "Could not record transfer file cleanup ownership.";
constexpr auto kCouldNotRetain = "Could not retain the transfer file handle.";
constexpr auto kCouldNotCloseInitial = "Could not close the initial transfer file handle.";
constexpr auto kCertifiedUnavailable = "The certified transfer file is unavailable on this lane.";
constexpr auto kCouldNotRetainCertified = "Could not retain the certified transfer file handle.";
constexpr auto kHandleChanged = "The transfer file handle is unavailable or changed.";
constexpr auto kPathChanged = "The transfer file path changed.";
constexpr auto kCouldNotRead = "Could not read the transfer file.";
constexpr auto kReadIncomplete = "The transfer file read was incomplete.";
constexpr auto kCouldNotWriteDurably = "Could not durably write the transfer file.";
constexpr auto kCouldNotWriteStaged = "Could not write the staged transfer file.";
constexpr auto kBatchInvalid = "The transfer write batch is invalid.";
constexpr auto kBatchOverFunded = "The transfer write batch exceeds its funded limit.";
constexpr auto kBatchGrantReused = "The transfer write batch reuses an insufficient memory grant.";
constexpr auto kBatchPrepare = "Could not prepare the transfer write batch.";
constexpr auto kBatchIncomplete = "Could not write the complete transfer batch.";
constexpr auto kBatchNotDurable = "Could not durably write the transfer batch.";
constexpr auto kCouldNotResize = "Could not durably resize the transfer file.";
constexpr auto kCouldNotFlush = "Could not durably flush the transfer file.";
constexpr auto kCloseError = "The transfer file close reported an error.";
constexpr auto kCloseInit = "Could not initialize the transfer file close.";

constexpr qint64 kMaxOffset = std::numeric_limits<qint64>::max();

void set_error(QString* error, const char* text) {
    if (error) {
        *error = QString::fromLatin1(text);
    }
}

QIODevice::OpenMode retained_mode(const QFile& file) {
    return (file.openMode() & (QIODevice::ReadOnly | QIODevice::WriteOnly)) | QIODevice::Unbuffered;
}

// Bytes allocated behind an array; 0 for a non-owning view.
qint64 allocation_of(const QByteArray& bytes) {
    return bytes.capacity();
}

bool read_exactly(QFile& file, char* out, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(out + done, length - done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

bool write_exactly(QFile& file, const char* data, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.write(data + done, length - done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

bool durable_flush(QFile& scratch) {
    return scratch.isOpen() && scratch.isWritable() && scratch.handle() >= 0 && scratch.flush() &&
           transfer_file_platform::flush_to_disk(scratch.handle());
}

} // namespace

// The single-operation guard: wins the busy flag or refuses, and gives it back on every path.
class TransferFileIo::Operation {
public:
    Operation(TransferFileIo& io, QString* error) : io_(io) {
        acquired_ = io_.busy_.exchange(1) == 0;
        if (!acquired_) {
            set_error(error, kActiveOperation);
        }
    }
    ~Operation() {
        if (acquired_) {
            io_.busy_.store(0);
        }
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    explicit operator bool() const { return acquired_; }

private:
    TransferFileIo& io_;
    bool acquired_ = false;
};

TransferFileIo::TransferFileIo(QString path) : path_(std::move(path)) {}

TransferFileIo::~TransferFileIo() {
    if (descriptor_ >= 0) {
        transfer_file_platform::close_descriptor(std::exchange(descriptor_, -1));
    }
}

std::unique_ptr<TransferFileIo> TransferFileIo::open(const QString& path, RelayFileOpenMode mode, QString* error,
                                                     TransferFileCreationReceipt creation_receipt) {
    if (creation_receipt && mode != RelayFileOpenMode::create_new) {
        set_error(error, kReceiptNeedsNewFile);
        return nullptr;
    }
    std::unique_ptr<TransferFileIo> io(new TransferFileIo(path));
    QFile file;
    if (!desktop::relay::open_relay_file_safely(&file, path, mode)) {
        set_error(error, kCouldNotSafelyOpen);
        return nullptr;
    }
    io->identity_ = desktop::read_open_file_identity(file, error);
    if (io->identity_.isEmpty()) {
        return nullptr;
    }
    if (creation_receipt && !creation_receipt(io->identity_, error)) {
        if (error && error->isEmpty()) {
            set_error(error, kCouldNotRecordOwnership);
        }
        return nullptr;
    }
    io->open_mode_ = retained_mode(file);
    if (!io->retain_descriptor(file)) {
        set_error(error, kCouldNotRetain);
        return nullptr;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        set_error(error, kCouldNotCloseInitial);
        return nullptr;
    }
    io->closed_.store(false);
    return io;
}

std::unique_ptr<TransferFileIo> TransferFileIo::attach_certified(const QFile& file, const QString& path,
                                                                 QString* error) {
    if (file.thread() != QThread::currentThread() || !file.isOpen() || file.handle() < 0) {
        set_error(error, kCertifiedUnavailable);
        return nullptr;
    }
    std::unique_ptr<TransferFileIo> io(new TransferFileIo(path));
    io->identity_ = desktop::read_open_file_identity(file, error);
    if (io->identity_.isEmpty()) {
        return nullptr;
    }
    io->open_mode_ = retained_mode(file);
    if (!io->retain_descriptor(file)) {
        set_error(error, kCouldNotRetainCertified);
        return nullptr;
    }
    io->closed_.store(false);
    if (!io->path_check(error)) {
        return nullptr;
    }
    return io;
}

bool TransferFileIo::retain_descriptor(const QFile& file) {
    descriptor_ = transfer_file_platform::duplicate_private(file.handle());
    return descriptor_ >= 0;
}

bool TransferFileIo::handle_check(QFile& scratch, QString* error) const {
    if (descriptor_ < 0 || !scratch.open(descriptor_, open_mode_, QFileDevice::DontCloseHandle) ||
        desktop::read_open_file_identity(scratch, nullptr) != identity_) {
        set_error(error, kHandleChanged);
        return false;
    }
    return true;
}

bool TransferFileIo::path_check(QString* error) const {
    QFile fresh;
    QString fresh_identity;
    if (desktop::relay::open_relay_file_safely(&fresh, path_, RelayFileOpenMode::open_existing_read)) {
        fresh_identity = desktop::read_open_file_identity(fresh, nullptr);
        fresh.close();
    }
    if (fresh_identity.isEmpty() || fresh_identity != identity_) {
        set_error(error, kPathChanged);
        return false;
    }
    return true;
}

std::optional<TransferFileBuffer> TransferFileIo::read(qint64 offset, qint64 length,
                                                       std::shared_ptr<TransferMemoryReservation> reservation,
                                                       QString* error, quint64 buffer_offset) {
    Operation op(*this, error);
    if (!op) {
        return std::nullopt;
    }
    QFile scratch;
    const bool valid = reservation && length >= 0 && static_cast<quint64>(length) <= reservation->capacity() &&
                       offset >= 0 && length <= kMaxOffset - offset;
    if (!valid || !handle_check(scratch, error) || !path_check(error) || !scratch.isReadable() ||
        !scratch.seek(offset)) {
        set_error(error, kCouldNotRead);
        return std::nullopt;
    }

    TransferFileBuffer result;
    const quint64 buffer_bytes = reservation->buffer_request_bytes();
    if (buffer_bytes != 0) {
        if (buffer_offset > buffer_bytes || static_cast<quint64>(length) > buffer_bytes - buffer_offset) {
            set_error(error, kReadIncomplete);
            return std::nullopt;
        }
        char* target = static_cast<char*>(reservation->buffer()) + buffer_offset;
        if (!read_exactly(scratch, target, length)) {
            set_error(error, kReadIncomplete);
            return std::nullopt;
        }
        result.bytes = QByteArray::fromRawData(target, static_cast<qsizetype>(length));
    } else {
        QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
        if (static_cast<quint64>(allocation_of(bytes)) > reservation->capacity() ||
            !read_exactly(scratch, bytes.data(), length)) {
            set_error(error, kReadIncomplete);
            return std::nullopt;
        }
        result.bytes = std::move(bytes);
    }
    result.reservation = std::move(reservation);
    return result;
}

bool TransferFileIo::write(qint64 offset, const TransferFileBuffer& buffer, QString* error) {
    return write_buffer(offset, buffer, true, error);
}

bool TransferFileIo::write_staged(qint64 offset, const TransferFileBuffer& buffer, QString* error) {
    return write_buffer(offset, buffer, false, error);
}

bool TransferFileIo::write_buffer(qint64 offset, const TransferFileBuffer& buffer, bool durable, QString* error) {
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    const char* failure = durable ? kCouldNotWriteDurably : kCouldNotWriteStaged;
    const qint64 size = buffer.bytes.size();
    if (!buffer.reservation || static_cast<quint64>(size) > buffer.reservation->capacity() ||
        static_cast<quint64>(allocation_of(buffer.bytes)) > buffer.reservation->capacity() || offset < 0 ||
        size > kMaxOffset - offset) {
        set_error(error, failure);
        return false;
    }
    QFile scratch;
    const bool ok = handle_check(scratch, error) && path_check(error) && scratch.seek(offset) &&
                    write_exactly(scratch, buffer.bytes.constData(), size) && (!durable || durable_flush(scratch));
    if (!ok) {
        set_error(error, failure);
    }
    return ok;
}

bool TransferFileIo::write_gather(qint64 offset, const std::vector<TransferFileBuffer>& buffers, QString* error,
                                  TransferFileWriteStats* stats) {
    if (stats) {
        *stats = TransferFileWriteStats{};
    }
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    if (offset < 0 || buffers.empty() || buffers.size() > static_cast<size_t>(kTransferWriteBatchMaxBuffers)) {
        set_error(error, kBatchInvalid);
        return false;
    }

    // Charges per reservation, told apart by object: views into one grant must not overdraw it together.
    std::vector<std::pair<const TransferMemoryReservation*, quint64>> charges;
    qint64 total = 0;
    for (const TransferFileBuffer& buffer : buffers) {
        const qint64 size = buffer.bytes.size();
        const qint64 allocation = allocation_of(buffer.bytes);
        if (!buffer.reservation) {
            set_error(error, kBatchOverFunded);
            return false;
        }
        const quint64 capacity = buffer.reservation->capacity();
        if (static_cast<quint64>(size) > capacity || static_cast<quint64>(allocation) > capacity ||
            total + size > kTransferWriteBatchMaxBytes) {
            set_error(error, kBatchOverFunded);
            return false;
        }
        total += size;
        const auto charge = static_cast<quint64>(std::max(size, allocation));
        auto it = std::find_if(charges.begin(), charges.end(),
                               [&](const auto& entry) { return entry.first == buffer.reservation.get(); });
        if (it == charges.end()) {
            charges.emplace_back(buffer.reservation.get(), charge);
            it = std::prev(charges.end());
        } else {
            it->second += charge;
        }
        if (it->second > capacity) {
            set_error(error, kBatchGrantReused);
            return false;
        }
    }

    QFile scratch;
    if (total > kMaxOffset - offset || !handle_check(scratch, error) || !path_check(error) || !scratch.seek(offset)) {
        set_error(error, kBatchPrepare);
        return false;
    }
    for (const TransferFileBuffer& buffer : buffers) {
        if (!write_exactly(scratch, buffer.bytes.constData(), buffer.bytes.size())) {
            set_error(error, kBatchIncomplete);
            return false;
        }
        if (stats) {
            ++stats->buffers_written;
        }
    }
    if (stats) {
        ++stats->file_flushes;
    }
    if (!durable_flush(scratch)) {
        set_error(error, kBatchNotDurable);
        return false;
    }
    return true;
}

bool TransferFileIo::resize(qint64 size, QString* error) {
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    QFile scratch;
    const bool ok = size >= 0 && handle_check(scratch, error) && path_check(error) && scratch.resize(size) &&
                    scratch.seek(size) && durable_flush(scratch);
    if (!ok) {
        set_error(error, kCouldNotResize);
    }
    return ok;
}

bool TransferFileIo::sync(QString* error) {
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    QFile scratch;
    const bool ok = handle_check(scratch, error) && path_check(error) && durable_flush(scratch);
    if (!ok) {
        set_error(error, kCouldNotFlush);
    }
    return ok;
}

std::optional<qint64> TransferFileIo::size(QString* error) {
    Operation op(*this, error);
    if (!op) {
        return std::nullopt;
    }
    QFile scratch;
    if (!handle_check(scratch, error)) {
        return std::nullopt;
    }
    const qint64 size = scratch.size();
    return size >= 0 ? std::optional<qint64>(size) : std::nullopt;
}

bool TransferFileIo::verify(QString* error) {
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    if (closed_.load()) {
        return false;
    }
    return path_check(error);
}

bool TransferFileIo::close(QString* error) {
    Operation op(*this, error);
    if (!op) {
        return false;
    }
    if (descriptor_ < 0) {
        if (!close_status_) {
            set_error(error, kCloseError);
        }
        return close_status_;
    }
    close_status_ = false;
    const int descriptor = std::exchange(descriptor_, -1);
    QFile scratch;
    if (!scratch.open(descriptor, open_mode_, QFileDevice::DontCloseHandle)) {
        set_error(error, kCloseInit);
        transfer_file_platform::close_descriptor(descriptor);
        closed_.store(true);
        return false;
    }
    scratch.close();
    const bool scratch_ok = scratch.error() == QFileDevice::NoError;
    const bool descriptor_ok = transfer_file_platform::close_descriptor(descriptor);
    closed_.store(true);
    if (!scratch_ok || !descriptor_ok) {
        set_error(error, kCloseError);
        return false;
    }
    close_status_ = true;
    return true;
}

bool TransferFileIo::is_closed() const {
    return closed_.load();
}

std::optional<RelayCommitFileIdentity> TransferFileIo::commit_identity() const {
    const auto by_descriptor = relay_commit_file_identity_of_descriptor(descriptor_);
    const auto by_path = read_relay_commit_file_identity(path_);
    if (!by_descriptor || !by_path || *by_descriptor != *by_path) {
        return std::nullopt;
    }
    return by_descriptor;
}

bool TransferFileIo::sync_directory() const {
    return transfer_file_platform::flush_directory_of(path_);
}

} // namespace zorvan::native
