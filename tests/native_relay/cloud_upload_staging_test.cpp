#include "native_relay/cloud_transfer_protocol.h"
#include "native_relay/cloud_upload_staging.h"
#include "native_relay/cloud_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;

constexpr char kNotAuthenticated[] = "Cloud staging recovery could not be authenticated.";

CloudStagingBinding fixture_binding(const QJsonObject& json) {
    CloudStagingBinding b;
    b.transfer_id = json.value("transfer_id").toString();
    b.file_id = json.value("file_id").toString();
    b.owner_identity = json.value("owner_identity").toString();
    b.source_identity = json.value("source_identity").toString();
    b.generation = json.value("generation").toString().toULongLong();
    b.attempt = json.value("attempt").toString().toULongLong();
    b.frames_per_segment = json.value("frames_per_segment").toString().toULongLong();
    b.file_ordinal = json.value("file_ordinal").toString().toULongLong();
    b.logical_size = json.value("logical_size").toString().toLongLong();
    return b;
}

class CloudUploadStagingTest : public ::testing::Test {
protected:
    const QJsonObject staging = vectors().value("staging").toObject();
    const QByteArray key = hex(vectors().value("transfer_key"));
    const CloudStagingBinding binding = cloud_staging_binding_from_checkpoint(send_checkpoint());
    const QByteArray sha = QByteArray(128, 'e');
};

TEST_F(CloudUploadStagingTest, AdditionalDataAndARecordSealedByPyNaClMatch) {
    const CloudStagingBinding b = fixture_binding(staging.value("binding").toObject());
    ASSERT_TRUE(b.is_valid());
    EXPECT_EQ(cloud_staging_additional_data(b, QStringLiteral("segment"), 0), hex(staging.value("additional_data")));
    QString error = QStringLiteral("stale");
    const auto record = read_cloud_staging_segment(staging.value("record").toString(), key, b, 0, &error);
    ASSERT_TRUE(record.has_value()) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(QString::fromLatin1(record->sha512),
              vectors().value("segments").toArray().at(0).toObject().value("sha512").toString());
}

TEST_F(CloudUploadStagingTest, ARecordOpensOnlyForItsOwnFileKindIndexAndOwner) {
    ASSERT_TRUE(binding.is_valid());
    const QString segment = write_cloud_staging_segment({binding, 1, sha}, key);
    CloudUploadStagingProgress progress{binding, 1, QString(64, QLatin1Char('d'))};
    const QString progress_text = write_cloud_staging_progress(progress, key);
    ASSERT_FALSE(segment.isEmpty());
    ASSERT_FALSE(progress_text.isEmpty());
    struct Case {
        const char* name;
        std::function<void(CloudStagingBinding&)> edit;
    };
    const std::vector<Case> cases = {
        {"another file", [](CloudStagingBinding& b) { b.file_id = QStringLiteral("2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"); }},
        {"another generation", [](CloudStagingBinding& b) { b.generation += 1; }},
        {"another ordinal", [](CloudStagingBinding& b) { b.file_ordinal += 1; }},
        {"another owner", [](CloudStagingBinding& b) { b.owner_identity = QStringLiteral("owner-2"); }},
        {"another source", [](CloudStagingBinding& b) { b.source_identity += QLatin1Char('x'); }},
        {"another size", [](CloudStagingBinding& b) { b.logical_size += 1; }},
    };
    QString error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudStagingBinding other = binding;
        c.edit(other);
        ASSERT_TRUE(other.is_valid());
        EXPECT_FALSE(same_cloud_staging_binding(other, binding));
        EXPECT_FALSE(read_cloud_staging_segment(segment, key, other, 1, &error).has_value());
        EXPECT_EQ(error, QString::fromLatin1(kNotAuthenticated));
        EXPECT_FALSE(read_cloud_staging_progress(progress_text, key, other, &error).has_value());
    }
    EXPECT_FALSE(read_cloud_staging_segment(segment, key, binding, 0, &error).has_value());
    EXPECT_FALSE(read_cloud_staging_progress(segment, key, binding, &error).has_value());
    EXPECT_EQ(error, QString::fromLatin1(kNotAuthenticated));
    EXPECT_FALSE(read_cloud_staging_segment(progress_text, key, binding, 0, &error).has_value());
    EXPECT_FALSE(read_cloud_staging_segment(segment, QByteArray(32, 'w'), binding, 1, &error).has_value());
    EXPECT_TRUE(read_cloud_staging_segment(segment, key, binding, 1, &error).has_value());
    const auto read_back = read_cloud_staging_progress(progress_text, key, binding, &error);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->next_staged_segment, 1u);
    EXPECT_EQ(read_back->commitment_chain, progress.commitment_chain);
}

TEST_F(CloudUploadStagingTest, MalformedTextsAreRefused) {
    const QString segment = write_cloud_staging_segment({binding, 0, sha}, key);
    QString flipped = segment;
    flipped[30] = flipped[30] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    QString padded_to_limit = segment;
    struct Case {
        const char* name;
        QString text;
    };
    const std::vector<Case> cases = {
        {"padding appended", segment + QStringLiteral("==")},
        {"upper-case prefix", QStringLiteral("ZV-CLOUD-STAGING-V1:") + segment.mid(20)},
        {"no prefix", segment.mid(20)},
        {"a changed character", flipped},
        {"a stray character", segment.left(40) + QLatin1Char('.') + segment.mid(40)},
        {"too short", QStringLiteral("zv-cloud-staging-v1:AAAA")},
        {"32769 characters", segment + QString(32769 - segment.size(), QLatin1Char('A'))},
    };
    QString error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_cloud_staging_segment(c.text, key, binding, 0, &error).has_value());
        EXPECT_EQ(error, QString::fromLatin1(kNotAuthenticated));
    }
    // A record of exactly 32768 characters opens; three more characters (the next whole length) do not.
    const QByteArray ad = cloud_staging_additional_data(binding, QStringLiteral("segment"), 0);
    const auto sized = [&](int payload_bytes) {
        QJsonObject payload{{"sha512", QString::fromLatin1(sha)}, {"x", QString()}};
        const int base = static_cast<int>(cloud_canonical_json(payload).size());
        payload.insert("x", QString(payload_bytes - base, QLatin1Char('x')));
        return seal_cloud_staging_record(payload, key, ad);
    };
    const QString largest = sized(24521);
    ASSERT_EQ(largest.size(), 32768);
    EXPECT_TRUE(open_cloud_staging_record(largest, key, ad, &error).has_value());
    const QString larger = sized(24524);
    ASSERT_EQ(larger.size(), 32772);
    EXPECT_FALSE(open_cloud_staging_record(larger, key, ad, &error).has_value());
    // Two seals of one payload differ, and both open.
    const QString again = write_cloud_staging_segment({binding, 0, sha}, key);
    EXPECT_NE(again, segment);
    EXPECT_TRUE(read_cloud_staging_segment(again, key, binding, 0, &error).has_value());
    EXPECT_TRUE(read_cloud_staging_segment(segment, key, binding, 0, &error).has_value());
    EXPECT_TRUE(seal_cloud_staging_record(QJsonObject(), key.left(31), "ad").isEmpty());
}

TEST_F(CloudUploadStagingTest, InvalidBindingsAndRecordsAreNeitherWrittenNorRead) {
    CloudStagingBinding second_attempt = binding;
    second_attempt.attempt = 2;
    CloudStagingBinding long_owner = binding;
    long_owner.owner_identity = QString(257, QLatin1Char('o'));
    CloudStagingBinding longest_owner = binding;
    longest_owner.owner_identity = QString(256, QLatin1Char('o'));
    EXPECT_FALSE(second_attempt.is_valid());
    EXPECT_FALSE(long_owner.is_valid());
    EXPECT_TRUE(longest_owner.is_valid());
    EXPECT_TRUE(write_cloud_staging_segment({second_attempt, 0, sha}, key).isEmpty());
    EXPECT_TRUE(write_cloud_staging_progress({long_owner, 0, zero_commitment_chain()}, key).isEmpty());
    QString error;
    const QString segment = write_cloud_staging_segment({binding, 0, sha}, key);
    EXPECT_FALSE(read_cloud_staging_segment(segment, key, second_attempt, 0, &error).has_value());

    EXPECT_TRUE(write_cloud_staging_progress({binding, 0, QString(64, QLatin1Char('d'))}, key).isEmpty());
    const QString sealed_bad = seal_cloud_staging_record(
        QJsonObject{{"commitment_chain", QString(64, QLatin1Char('d'))}, {"next_staged_segment", "0"}}, key,
        cloud_staging_additional_data(binding, QStringLiteral("progress"), 0));
    ASSERT_FALSE(sealed_bad.isEmpty());
    EXPECT_FALSE(read_cloud_staging_progress(sealed_bad, key, binding, &error).has_value());
    EXPECT_TRUE(write_cloud_staging_progress({binding, 3, QString(64, QLatin1Char('d'))}, key).isEmpty());
    EXPECT_TRUE(write_cloud_staging_segment({binding, 2, sha}, key).isEmpty());
    EXPECT_TRUE(write_cloud_staging_segment({binding, 0, sha.toUpper()}, key).isEmpty());

    CloudStagingBinding empty_file = binding;
    empty_file.logical_size = 0;
    EXPECT_TRUE(write_cloud_staging_segment({empty_file, 0, sha}, key).isEmpty());
    const QString empty_progress = write_cloud_staging_progress({empty_file, 0, zero_commitment_chain()}, key);
    ASSERT_FALSE(empty_progress.isEmpty());
    EXPECT_TRUE(read_cloud_staging_progress(empty_progress, key, empty_file, &error).has_value());
    EXPECT_EQ(cloud_staging_binding_to_json(binding).value("logical_size"), QJsonValue(QStringLiteral("5242883")));
}

}  // namespace
}  // namespace zorvan::native
