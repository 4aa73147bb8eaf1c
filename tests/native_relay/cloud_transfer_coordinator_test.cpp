#include "native_relay/cloud_transfer_coordinator.h"
#include "native_relay/cloud_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;

constexpr char kNotBound[] = "Cloud checkpoint is not bound to the descriptor.";
constexpr char kAbsent[] = "Cloud checkpoint file is absent from the descriptor.";
constexpr char kInconsistent[] = "Cloud checkpoint progress is inconsistent.";

const QString kThirdFile = QStringLiteral("3b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0");

QJsonObject descriptor() {
    return QJsonDocument::fromJson(R"({"version":1,"transport":"cloud_backed",
        "transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d","generation":7,"frames_per_segment":4,
        "files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"a","size":"1"},
                 {"file_id":"2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"b","size":"2"},
                 {"file_id":"3b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"c","size":"5242883"}]})")
        .object();
}

CloudCheckpoint third_file() {
    CloudCheckpoint c = send_checkpoint();
    c.file_id = kThirdFile;
    c.file_ordinal = 2;
    c.logical_size = 5242883;  // two segments of four frames
    c.commitment_chain = zero_commitment_chain();
    return c;
}

TEST(CloudCheckpointAgainstDescriptor, BindingTable) {
    struct Case {
        const char* name;
        std::function<void(CloudCheckpoint&, QJsonObject&, QString&)> edit;
        const char* message;  // empty when accepted
    };
    const std::vector<Case> cases = {
        {"a matching checkpoint", [](auto&, auto&, auto&) {}, ""},
        {"an empty chain before the first segment", [](auto& c, auto&, auto&) { c.commitment_chain.clear(); }, ""},
        {"every segment committed",
         [](auto& c, auto&, auto&) { c.next_committed_segment = 2; c.commitment_chain = QString(64, QLatin1Char('a')); },
         ""},
        {"attempt 2", [](auto& c, auto&, auto&) { c.attempt = 2; }, kNotBound},
        {"another transfer",
         [](auto& c, auto&, auto&) { c.transfer_id = QStringLiteral("9f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d"); },
         kNotBound},
        {"another generation", [](auto& c, auto&, auto&) { c.generation = 8; }, kNotBound},
        {"asked for another file than the checkpoint's",
         [](auto&, auto&, auto& id) { id = QStringLiteral("1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"); }, kNotBound},
        {"a descriptor that does not parse", [](auto&, auto& d, auto&) { d.insert("transport", "relay"); }, kNotBound},
        {"a size that is not decimal text",
         [](auto&, auto& d, auto&) {
             QJsonArray files = d.value("files").toArray();
             QJsonObject f = files.at(2).toObject();
             f.insert("size", "5e6");
             files[2] = f;
             d.insert("files", files);
         },
         kNotBound},
        {"a file the descriptor does not list",
         [](auto& c, auto&, auto& id) { c.file_id = id = QStringLiteral("4b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"); },
         kAbsent},
        {"the third file with ordinal 0", [](auto& c, auto&, auto&) { c.file_ordinal = 0; }, kInconsistent},
        {"another size", [](auto& c, auto&, auto&) { c.logical_size -= 1; }, kInconsistent},
        {"another frame grouping", [](auto& c, auto&, auto&) { c.frames_per_segment = 8; }, kInconsistent},
        {"more segments than the file has",
         [](auto& c, auto&, auto&) { c.next_committed_segment = 3; c.commitment_chain = QString(64, QLatin1Char('a')); },
         kInconsistent},
        {"nothing committed but a non-zero chain",
         [](auto& c, auto&, auto&) { c.commitment_chain = QString(64, QLatin1Char('a')); }, kInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudCheckpoint checkpoint = third_file();
        QJsonObject d = descriptor();
        QString file_id = kThirdFile;
        c.edit(checkpoint, d, file_id);
        QString error = QStringLiteral("stale");
        const bool accepted = CloudTransferCoordinator::check_checkpoint_against_descriptor(checkpoint, d, file_id, &error);
        EXPECT_EQ(accepted, std::string_view(c.message).empty());
        EXPECT_EQ(error, QString::fromLatin1(c.message));
    }
}

}  // namespace
}  // namespace zorvan::native
