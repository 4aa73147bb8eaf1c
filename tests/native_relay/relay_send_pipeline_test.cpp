#include "native_relay/relay_send_pipeline.h"

#include "../native_client/transfer_test_support.h"
#include "client_side_crypto/relay_frame.h"
#include "native_relay/relay_transport_helpers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <random>
#include <stdexcept>

namespace zorvan::native {
namespace {

using testing::Gate;
using testing::kMiB;
using testing::kTransferWaitMs;
using testing::wait_until;

QByteArray pattern_bytes(std::int64_t size) {
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    std::mt19937 generator(unsigned(size) + 7);
    char* data = bytes.data();
    for (std::int64_t i = 0; i < size; ++i) data[i] = static_cast<char>(generator() & 0xFF);
    return bytes;
}

QByteArray file_key() { return QByteArray(32, '\x5a'); }

// A source whose reads of one offset wait for the test, so that later chunks finish first.
class HeldSource final : public RelaySource {
public:
    HeldSource(LocalRelaySource& inner, std::int64_t held_offset) : inner_(inner), held_offset_(held_offset) {}

    bool open(QString* error) override { return inner_.open(error); }
    void close() override { inner_.close(); }
    bool is_open() const override { return inner_.is_open(); }
    int failure_kind() const override { return inner_.failure_kind(); }
    std::int64_t size() const override { return inner_.size(); }
    std::int64_t pos() const override { return inner_.pos(); }
    bool seek(std::int64_t position, QString* error) override { return inner_.seek(position, error); }
    QByteArray read(std::int64_t max_bytes, QString* error) override { return inner_.read(max_bytes, error); }
    RelaySourceIdentity identity() const override { return inner_.identity(); }
    bool verify_identity(const RelaySourceIdentity& expected, QString* error) override {
        return inner_.verify_identity(expected, error);
    }
    std::shared_ptr<RelaySourceReadHandle> open_read_handle(const RelaySourceIdentity& expected,
                                                            QString* error) override;

    Gate gate;
    std::atomic<bool> held_read_started{false};

private:
    LocalRelaySource& inner_;
    std::int64_t held_offset_;
};

class HeldHandle final : public RelaySourceReadHandle {
public:
    HeldHandle(std::shared_ptr<RelaySourceReadHandle> inner, HeldSource& owner, std::int64_t held_offset)
        : inner_(std::move(inner)), owner_(owner), held_offset_(held_offset) {}
    RelaySourceIdentity identity() const override { return inner_->identity(); }
    RelaySourceReadResult read_at(std::int64_t offset, std::int64_t length, const std::atomic<bool>& stop,
                                  std::span<char> buffer) override {
        if (offset == held_offset_) {
            owner_.held_read_started = true;
            owner_.gate.wait();
        }
        return inner_->read_at(offset, length, stop, buffer);
    }
    bool close(QString* error) override { return inner_->close(error); }

private:
    std::shared_ptr<RelaySourceReadHandle> inner_;
    HeldSource& owner_;
    std::int64_t held_offset_;
};

std::shared_ptr<RelaySourceReadHandle> HeldSource::open_read_handle(const RelaySourceIdentity& expected,
                                                                    QString* error) {
    auto inner = inner_.open_read_handle(expected, error);
    if (!inner) return {};
    return std::make_shared<HeldHandle>(std::move(inner), *this, held_offset_);
}

class RelaySendPipelineTest : public ::testing::Test {
protected:
    void make_governor(quint64 ceiling) {
        resources = std::make_shared<TransferResources>(TransferManagedMemoryLimit{ceiling}, TransferResourceLimits{});
    }

    void SetUp() override { make_governor(256 * kMiB); }

    std::unique_ptr<LocalRelaySource> source_over(const QByteArray& bytes) {
        content = bytes;
        const QString path = folder.filePath(QStringLiteral("source.bin"));
        EXPECT_TRUE(test_support::write_file(path, bytes));
        auto source = std::make_unique<LocalRelaySource>(path, QString(), QString(), false);
        EXPECT_TRUE(source->open(nullptr));
        return source;
    }

    static RelaySendProfile profile_for(std::int64_t size, bool encrypted, std::int64_t plain_chunk = 65536) {
        RelaySendProfile profile;
        profile.file_size = size;
        profile.chunk_count = encrypted ? std::uint64_t(desktop::relay::fixed_v1_frame_count(size)) : 0;
        profile.plain_chunk_size = plain_chunk;
        profile.file_key = encrypted ? file_key() : QByteArray(32, '\0');
        profile.attempt = 3;
        profile.connection_generation = 5;
        profile.encrypted = encrypted;
        return profile;
    }

    // Drives the pipeline as the transport does until every chunk came out or it failed; packets are
    // dropped once taken, as after a socket drain. Every turn checks the governor's books.
    std::vector<std::shared_ptr<RelaySendPacket>> run(RelaySendPipeline& pipeline, RelaySource& source,
                                                      std::int64_t plain_budget = 1 << 20, bool keep = true) {
        std::vector<std::shared_ptr<RelaySendPacket>> packets;
        const RelaySourceIdentity identity = source.identity();
        const bool finished = wait_until(
            [&] {
                if (!pipeline.prepare_reader(source, identity, 0)) return pipeline.failed();
                pipeline.pump(true, plain_budget, 0);
                if (pipeline.memory_blocked()) ++blocked_turns;
                const TransferResourceSnapshot books = resources->snapshot();
                peak_reserved = std::max(peak_reserved, books.managed_reserved_bytes);
                EXPECT_LE(books.managed_reserved_bytes, books.memory_budget_bytes);
                while (const auto packet = pipeline.front_ready_packet()) {
                    pipeline.pop_ready_packet();
                    if (keep) {
                        packets.push_back(packet);
                    } else {
                        taken.append(packet->wire);
                    }
                }
                return pipeline.failed() || (!pipeline.has_unfinished_chunks() && !pipeline.front_ready_packet() &&
                                             pipeline.pump(true, plain_budget, 0) == false);
            },
            kTransferWaitMs * 3);
        EXPECT_TRUE(finished);
        return packets;
    }

    // Opens every frame with the key, in order, and returns the plaintext.
    static QByteArray open_frames(const std::vector<std::shared_ptr<RelaySendPacket>>& packets, std::uint32_t first) {
        QByteArray plain;
        const QByteArray key = file_key();
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const RelaySendPacket& packet = *packets[i];
            RelayFramePlaintext opened;
            EXPECT_TRUE(open_relay_frame(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.constData()), 32),
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(packet.wire.constData()),
                                              std::size_t(packet.wire.size())),
                opened));
            EXPECT_EQ(opened.sequence, first + std::uint32_t(i));
            EXPECT_EQ(packet.frame_index, first + std::uint32_t(i));
            EXPECT_EQ(opened.final_flag, i + 1 == packets.size());
            EXPECT_EQ(packet.final_frame, i + 1 == packets.size());
            EXPECT_TRUE(packet.encrypted_frame);
            plain.append(reinterpret_cast<const char*>(opened.payload.data()), qsizetype(opened.payload.size()));
        }
        return plain;
    }

    std::shared_ptr<TransferResources> resources;
    QObject lane;
    QTemporaryDir folder;
    QByteArray content;
    QByteArray taken;
    quint64 peak_reserved = 0;
    int blocked_turns = 0;
};

TEST_F(RelaySendPipelineTest, EncryptedFramesOpenWithTheReaderInFileOrder) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int64_t frames;
        std::int64_t start_offset;
    };
    const std::vector<Case> cases = {
        {"empty file: one final frame of 28 bytes", 0, 1, 0},
        {"1 MiB + 1", 1048577, 2, 0},
        {"3 MiB + 5 from frame 2", 3 * 1048576 + 5, 2, 2 * 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = source_over(pattern_bytes(c.size));
        RelaySendProfile profile = profile_for(c.size, true);
        profile.start_offset = c.start_offset;
        profile.start_index = std::uint64_t(c.start_offset / 1048576);
        RelaySendPipeline pipeline(resources, &lane, profile, nullptr);
        const auto packets = run(pipeline, *source);
        ASSERT_FALSE(pipeline.failed()) << pipeline.error().toStdString();
        ASSERT_EQ(std::int64_t(packets.size()), c.frames);
        if (c.size == 0) {
            EXPECT_EQ(packets.front()->wire.size(), 28);
        }
        EXPECT_EQ(open_frames(packets, std::uint32_t(profile.start_index)), content.mid(c.start_offset));
        for (const auto& packet : packets) {
            EXPECT_EQ(packet->attempt, 3u);
            EXPECT_EQ(packet->connection_generation, 5u);
        }
    }
}

TEST_F(RelaySendPipelineTest, PlainChunksFollowTheChunkSizeAndTheBudget) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int64_t chunk;
        std::int64_t budget;
        std::int64_t expected_chunk;
    };
    const std::vector<Case> cases = {
        {"chunk size 0 gives 1-byte chunks", 10, 0, 1 << 20, 1},
        {"chunk size 100000 gives 65536-byte chunks", 200000, 100000, 1 << 20, 65536},
        {"a budget below the chunk size bounds it", 5000, 65536, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = source_over(pattern_bytes(c.size));
        RelaySendPipeline pipeline(resources, &lane, profile_for(c.size, false, c.chunk), nullptr);
        const auto packets = run(pipeline, *source, c.budget);
        ASSERT_FALSE(pipeline.failed()) << pipeline.error().toStdString();
        QByteArray joined;
        std::int64_t offset = 0;
        for (const auto& packet : packets) {
            EXPECT_LE(packet->length, c.expected_chunk);
            EXPECT_EQ(packet->offset, offset);
            EXPECT_FALSE(packet->encrypted_frame);
            offset += packet->length;
            joined.append(packet->wire);
        }
        EXPECT_EQ(packets.front()->length, c.expected_chunk);
        EXPECT_EQ(joined, content);
    }
}

TEST_F(RelaySendPipelineTest, AdmitsNothingWithoutBudgetOrBytesLeft) {
    const auto source = source_over(pattern_bytes(1000));
    RelaySendProfile at_end = profile_for(1000, false);
    at_end.start_offset = 1000;
    RelaySendPipeline finished(resources, &lane, at_end, nullptr);
    ASSERT_TRUE(finished.prepare_reader(*source, source->identity(), 0));
    EXPECT_FALSE(finished.pump(true, 1 << 20, 0));
    EXPECT_FALSE(finished.has_unfinished_chunks());

    RelaySendPipeline no_budget(resources, &lane, profile_for(1000, false), nullptr);
    ASSERT_TRUE(no_budget.prepare_reader(*source, source->identity(), 0));
    EXPECT_FALSE(no_budget.pump(true, 0, 0));
    EXPECT_FALSE(no_budget.failed());
    EXPECT_FALSE(no_budget.has_unfinished_chunks());
    // Finished stages are still collected without admitting.
    EXPECT_FALSE(no_budget.pump(false, 1 << 20, 0));
    EXPECT_FALSE(no_budget.has_unfinished_chunks());
}

// Reads of one send run one at a time in file order, so later chunks can only overtake at the seal
// stage, which no test can order; the frames of every run here are checked in sequence, and this
// case holds the first chunk back while later ones are admitted and queued.
TEST_F(RelaySendPipelineTest, HandsOutNothingBeforeTheFirstChunkIsReady) {
    const auto local = source_over(pattern_bytes(3 * 1048576));
    HeldSource source(*local, 0);
    RelaySendPipeline pipeline(resources, &lane, profile_for(3 * 1048576, true), nullptr);
    ASSERT_TRUE(pipeline.prepare_reader(source, source.identity(), 0));
    ASSERT_TRUE(wait_until(
        [&] {
            pipeline.pump(true, 0, 0);
            return source.held_read_started.load();
        },
        kTransferWaitMs));
    for (int turn = 0; turn < 20; ++turn) {
        pipeline.pump(true, 0, 0);
        test_support::spin_for(1);
    }
    EXPECT_FALSE(pipeline.front_ready_packet());
    EXPECT_TRUE(pipeline.has_unfinished_chunks());
    try {
        pipeline.pop_ready_packet();
        ADD_FAILURE() << "pop_ready_packet did not throw";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Relay send has no ordered ready packet.");
    }
    source.gate.open();
    const auto packets = run(pipeline, source);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(open_frames(packets, 0), content);
}

TEST_F(RelaySendPipelineTest, FrameIndexStopsAtTheLastThirtyTwoBitIndex) {
    struct Case {
        const char* name;
        std::uint64_t chunk_count;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"index 4294967295 as the final frame is admitted", 4294967296ULL, false},
        {"a frame after index 4294967295 is refused", 4294967297ULL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = source_over(QByteArray());
        RelaySendProfile profile = profile_for(0, true);
        profile.start_index = 4294967295ULL;
        profile.chunk_count = c.chunk_count;
        RelaySendPipeline pipeline(resources, &lane, profile, nullptr);
        const auto packets = run(pipeline, *source);
        EXPECT_EQ(pipeline.failed(), c.fails);
        if (c.fails) {
            EXPECT_EQ(pipeline.error(), "Relay encryption chunk limit exceeded.");
            EXPECT_FALSE(pipeline.failure_source_changed());
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets.front()->frame_index, 4294967295u);
            EXPECT_EQ(open_frames(packets, 4294967295u), QByteArray());
        }
    }
}

TEST_F(RelaySendPipelineTest, RefusesProfilesItCannotSend) {
    struct Case {
        const char* name;
        std::function<void(RelaySendProfile&)> change;
        bool no_resources;
    };
    const std::vector<Case> cases = {
        {"start beyond the size", [](RelaySendProfile& p) { p.start_offset = p.file_size + 1; }, false},
        {"negative size", [](RelaySendProfile& p) { p.file_size = -1; }, false},
        {"negative start index", [](RelaySendProfile& p) { p.start_index = std::uint64_t(-1); }, false},
        {"no governor", [](RelaySendProfile&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySendProfile profile = profile_for(10, true);
        c.change(profile);
        try {
            RelaySendPipeline pipeline(c.no_resources ? nullptr : resources, &lane, profile, nullptr);
            ADD_FAILURE() << "constructed";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Relay send requires a valid source profile and owning lane.");
        }
    }
}

TEST_F(RelaySendPipelineTest, MemoryStaysWithinTheBudgetAndBlockedChunksGoOnWhenItFrees) {
    // Room for the standing reservation and about three more frames.
    const quint64 budget = relay_send_reserved_bytes(1048576, true) * 4 + 65536 + 16384;
    make_governor(budget);
    const auto source = source_over(pattern_bytes(12 * 1048576 + 9));
    RelaySendPipeline pipeline(resources, &lane, profile_for(content.size(), true), nullptr);
    const auto packets = run(pipeline, *source, 0, false);
    ASSERT_FALSE(pipeline.failed()) << pipeline.error().toStdString();
    EXPECT_GT(blocked_turns, 0);
    EXPECT_LE(peak_reserved, budget);
    EXPECT_GT(peak_reserved, relay_send_reserved_bytes(1048576, true) * 2);
    // Frames opened in order give the file back.
    std::vector<std::shared_ptr<RelaySendPacket>> frames;
    for (qsizetype at = 0; at < taken.size();) {
        auto packet = std::make_shared<RelaySendPacket>();
        const qsizetype whole = std::min<qsizetype>(1048576 + 28, taken.size() - at);
        packet->wire = taken.mid(at, whole);
        frames.push_back(packet);
        at += whole;
    }
    ASSERT_EQ(frames.size(), 13u);
    // open_frames also checks the packet records; only the wire bytes matter here.
    QByteArray plain;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        RelayFramePlaintext opened;
        const QByteArray key = file_key();
        ASSERT_TRUE(open_relay_frame(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.constData()), 32),
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frames[i]->wire.constData()),
                                          std::size_t(frames[i]->wire.size())),
            opened));
        EXPECT_EQ(opened.sequence, i);
        plain.append(reinterpret_cast<const char*>(opened.payload.data()), qsizetype(opened.payload.size()));
    }
    EXPECT_EQ(plain, content);
}

TEST_F(RelaySendPipelineTest, AFileChangedDuringTheSendFailsAsASourceChange) {
    const auto source = source_over(pattern_bytes(4 * 1048576));
    RelaySendPipeline pipeline(resources, &lane, profile_for(content.size(), true), nullptr);
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    {
        QFile file(folder.filePath(QStringLiteral("source.bin")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write("changed"), 7);
    }
    ASSERT_TRUE(wait_until(
        [&] {
            pipeline.pump(true, 0, 0);
            return pipeline.failed();
        },
        kTransferWaitMs));
    EXPECT_TRUE(pipeline.failure_source_changed());
    EXPECT_EQ(pipeline.error(), "The selected file changed and cannot be resumed safely.");
    EXPECT_FALSE(pipeline.front_ready_packet());
    // Stopped: the reader is closed on a worker, and a second stop changes nothing.
    ASSERT_TRUE(wait_until([&] { return pipeline.is_settled(); }, kTransferWaitMs));
    EXPECT_TRUE(pipeline.reader_close_error().isEmpty());
    pipeline.stop();
    EXPECT_TRUE(pipeline.is_settled());
    EXPECT_FALSE(pipeline.prepare_reader(*source, source->identity(), 0));
}

TEST_F(RelaySendPipelineTest, AReaderForAnotherIdentityIsRefusedAtPreparation) {
    const auto source = source_over(pattern_bytes(100));
    RelaySourceIdentity other = source->identity();
    other.modified_ms += 1;
    RelaySendPipeline pipeline(resources, &lane, profile_for(100, false), nullptr);
    EXPECT_FALSE(pipeline.prepare_reader(*source, other, 0));
    EXPECT_TRUE(pipeline.failed());
    EXPECT_TRUE(pipeline.failure_source_changed());
    EXPECT_EQ(pipeline.error(), "The selected file changed and cannot be resumed safely.");
}

TEST_F(RelaySendPipelineTest, StandingAdmissionIsSizedForOneFrameOrOnePlainChunk) {
    EXPECT_EQ(relay_send_reserved_bytes(1048576, true) + 65536, 8716512u);
    EXPECT_EQ(relay_send_reserved_bytes(65536, false) + 65536, 851968u);
    EXPECT_EQ(relay_send_buffer_bytes(1048576, true), 2097180u);
    const auto owner = resources->register_owner(&lane, 256);
    const auto encrypted = reserve_relay_send_admission(*resources, owner, true);
    ASSERT_TRUE(encrypted);
    EXPECT_GE(encrypted->capacity(), 8716512u);
    make_governor(8 * kMiB);
    const auto small_owner = resources->register_owner(&lane, 256);
    EXPECT_FALSE(reserve_relay_send_admission(*resources, small_owner, true));
    // The refused owner now waits for that size; another request needs the wait withdrawn.
    resources->cancel_memory_wait(small_owner);
    EXPECT_TRUE(reserve_relay_send_admission(*resources, small_owner, false));
}

} // namespace
} // namespace zorvan::native
