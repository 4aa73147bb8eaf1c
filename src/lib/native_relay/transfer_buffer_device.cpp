#include "native_relay/transfer_buffer_device.h"

namespace zorvan::native {

TransferBufferDevice::TransferBufferDevice(TransferSharedBytes shared, QObject* parent)
    : QBuffer(parent), keep_alive_(shared.keep_alive) {
    setData(shared.bytes);
}

TransferBufferDevice::~TransferBufferDevice() {
    // No byte array may refer to the owner's memory once the owner can be freed.
    close();
    buffer().clear();
    keep_alive_.reset();
}

bool TransferBufferDevice::open(OpenMode mode) {
    if (mode != QIODevice::ReadOnly) {
        return false;
    }
    return QBuffer::open(mode);
}

}  // namespace zorvan::native
