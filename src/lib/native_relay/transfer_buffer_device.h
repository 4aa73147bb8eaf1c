#pragma once

#include <QBuffer>
#include <QByteArray>

#include <memory>

namespace zorvan::native {

// Bytes that may be a non-owning view of memory that `keep_alive` owns.
struct TransferSharedBytes {
    std::shared_ptr<void> keep_alive;
    QByteArray bytes;
};

// A read-only upload body over transfer memory that keeps the memory's owner alive while the
// network layer may still read it.
class TransferBufferDevice : public QBuffer {
public:
    explicit TransferBufferDevice(TransferSharedBytes shared, QObject* parent = nullptr);
    ~TransferBufferDevice() override;

    bool open(OpenMode mode) override;

private:
    std::shared_ptr<void> keep_alive_;
};

}  // namespace zorvan::native
