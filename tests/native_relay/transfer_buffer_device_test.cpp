#include "native_relay/transfer_buffer_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zorvan::native {
namespace {

TEST(TransferBufferDevice, OpensOnlyReadOnly) {
    struct Case {
        const char* name;
        QIODevice::OpenMode mode;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"read only", QIODevice::ReadOnly, true},
        {"write only", QIODevice::WriteOnly, false},
        {"read write", QIODevice::ReadWrite, false},
        {"read only with text", QIODevice::ReadOnly | QIODevice::Text, false},
        {"read only unbuffered", QIODevice::ReadOnly | QIODevice::Unbuffered, false},
        {"append", QIODevice::Append, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferBufferDevice device(TransferSharedBytes{nullptr, QByteArray("block body")});
        EXPECT_EQ(device.open(c.mode), c.opens);
        EXPECT_EQ(device.isOpen(), c.opens);
        if (c.opens) {
            EXPECT_EQ(device.readAll(), QByteArray("block body"));
            EXPECT_EQ(device.write("x", 1), -1);
        }
    }
}

TEST(TransferBufferDevice, KeepsTheOwnerOfAViewAliveWhileReadable) {
    auto owner = std::make_shared<std::vector<char>>(4096, 'z');
    (*owner)[0] = 'a';
    std::weak_ptr<std::vector<char>> watch = owner;
    auto device = std::make_unique<TransferBufferDevice>(
        TransferSharedBytes{owner, QByteArray::fromRawData(owner->data(), static_cast<qsizetype>(owner->size()))});
    owner.reset();
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(device->open(QIODevice::ReadOnly));
    const QByteArray body = device->readAll();
    ASSERT_EQ(body.size(), 4096);
    EXPECT_EQ(body.front(), 'a');
    EXPECT_EQ(body.back(), 'z');
    device.reset();
    EXPECT_TRUE(watch.expired()) << "released with the device";
}

TEST(TransferBufferDevice, ParentDestructionReleasesTheOwner) {
    auto owner = std::make_shared<QByteArray>("segment");
    std::weak_ptr<QByteArray> watch = owner;
    auto parent = std::make_unique<QObject>();
    auto* device = new TransferBufferDevice(TransferSharedBytes{owner, QByteArray::fromRawData(owner->constData(), 7)},
                                            parent.get());
    owner.reset();
    ASSERT_TRUE(device->open(QIODevice::ReadOnly));
    EXPECT_EQ(device->read(3), QByteArray("seg"));
    parent.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorvan::native
