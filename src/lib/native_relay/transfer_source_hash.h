#pragma once

// SHA-256 of an upload source in bounded reads on the governor's pools, proving at the end that the
// file did not change while it was read.

#include "desktop_client/files/desktop_upload_source.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace zorvan::native {

class TransferResources;
struct TransferStageStop;

inline constexpr qint64 kSourceHashMaxReadBytes = 4 * 1024 * 1024;

struct TransferSourceHashRequest {
    QString source_path;
    desktop::DesktopUploadSourceIdentity identity; // must be valid; its size is the number of bytes hashed
    std::shared_ptr<desktop::DesktopUploadSourceReadLease> read_lease;
    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferStageStop> stop;
    std::function<bool()> may_proceed; // false: take no memory and start no reads now
    std::function<bool()> stop_test;
    std::function<void(qint64)> progress;
    qint64 read_size = kSourceHashMaxReadBytes;
    bool reserve_read_buffers = false;
    bool double_buffer_reads = true;
    std::function<void(bool)> waiting_changed;
};

struct TransferSourceHashResult {
    bool ok = false;
    bool changed = false;
    QString error;
    QByteArray digest;
    desktop::DesktopUploadSourceIdentity identity;
};

// Memory of the hashing reservation and of a second read slot for reads of `length` bytes
// (1 to 4 MiB; otherwise std::invalid_argument "Source hash reads must be bounded.").
quint64 source_hash_reservation_bytes(qint64 length);
quint64 source_hash_chunk_reservation_bytes(qint64 length);

// Poll-driven: the constructing thread (the orchestration thread) pumps until finished().
class TransferSourceHashOperation {
public:
    explicit TransferSourceHashOperation(TransferSourceHashRequest request);
    ~TransferSourceHashOperation();
    TransferSourceHashOperation(const TransferSourceHashOperation&) = delete;
    TransferSourceHashOperation& operator=(const TransferSourceHashOperation&) = delete;

    bool pump();
    bool finished() const;
    TransferSourceHashResult result() const;
    void cancel();
    bool waiting_for_memory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

TransferSourceHashResult hash_transfer_source_blocking(const TransferSourceHashRequest& request);

} // namespace zorvan::native
