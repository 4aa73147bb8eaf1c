#include "native_relay/relay_commit_file_digest.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <vector>

namespace zorvan::native {
namespace {

// SHA-256 of the empty input.
const QByteArray kEmptyDigest =
    QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

TEST(RelayCommitDigest, EncodesTheExactCompactObject) {
    EXPECT_EQ(write_relay_commit_digest("c1", 5, kEmptyDigest),
              QByteArray("{\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,"
                         "\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}"));
    EXPECT_EQ(write_relay_commit_digest("c1", 0, kEmptyDigest).count("\"file_size\":\"0\""), 1);
    EXPECT_EQ(relay_commit_digest_path("/x/m"), "/x/m.sha256");
    EXPECT_EQ(relay_commit_digest_path(""), "");
    struct Refused {
        const char* name;
        QString commit;
        std::int64_t size;
        QByteArray digest;
    };
    const std::vector<Refused> refused = {
        {"257 units", QString(257, 'c'), 5, kEmptyDigest},
        {"white space only", " \t", 5, kEmptyDigest},
        {"negative size", "c1", -1, kEmptyDigest},
        {"31-byte digest", "c1", 5, kEmptyDigest.left(31)},
        {"33-byte digest", "c1", 5, kEmptyDigest + 'x'},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(write_relay_commit_digest(r.commit, r.size, r.digest).isEmpty());
    }
    EXPECT_FALSE(write_relay_commit_digest(QString(256, 'c'), 5, kEmptyDigest).isEmpty());
}

TEST(RelayCommitDigest, StrictReaderTable) {
    const QByteArray hex = kEmptyDigest.toHex();
    const auto doc = [](const QByteArray& members) { return "{" + members + "}"; };
    const QByteArray good = write_relay_commit_digest("c1", 5, kEmptyDigest);
    struct Case {
        const char* name;
        QByteArray sidecar;
        QString commit;
        std::int64_t size;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as written", good, "c1", 5, true},
        {"another commit", good, "c2", 5, false},
        {"commit in other case", good, "C1", 5, false},
        {"another size", good, "c1", 6, false},
        {"white space between tokens",
         doc(" \"sha256\" : \"" + hex + "\" ,\n \"commit_id\":\"c1\", \"file_size\":\"5\", \"schema_version\": 1.0 "),
         "c1", 5, true},
        {"upper-case digits",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,\"sha256\":\"" + hex.toUpper() + "\""),
         "c1", 5, false},
        {"63 digits",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,\"sha256\":\"" + hex.left(63) + "\""),
         "c1", 5, false},
        {"65 digits",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,\"sha256\":\"" + hex + "0\""), "c1", 5,
         false},
        {"newline inside the digest",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,\"sha256\":\"" + hex + "\\n\""), "c1", 5,
         false},
        {"size as number", doc("\"commit_id\":\"c1\",\"file_size\":5,\"schema_version\":1,\"sha256\":\"" + hex + "\""),
         "c1", 5, false},
        {"size with leading zero",
         doc("\"commit_id\":\"c1\",\"file_size\":\"05\",\"schema_version\":1,\"sha256\":\"" + hex + "\""), "c1", 5,
         false},
        {"schema as text",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":\"1\",\"sha256\":\"" + hex + "\""), "c1", 5,
         false},
        {"fifth member",
         doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"schema_version\":1,\"x\":1,\"sha256\":\"" + hex + "\""), "c1",
         5, false},
        {"missing member", doc("\"commit_id\":\"c1\",\"file_size\":\"5\",\"sha256\":\"" + hex + "\""), "c1", 5, false},
        {"4097 bytes", good + QByteArray(4097 - good.size(), ' '), "c1", 5, false},
        {"4096 bytes", good + QByteArray(4096 - good.size(), ' '), "c1", 5, true},
        {"empty expected commit", good, "", 5, false},
        {"array", "[]", "c1", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto digest = read_relay_commit_digest(c.sidecar, c.commit, c.size);
        EXPECT_EQ(digest.has_value(), c.accepted);
        if (digest) {
            EXPECT_EQ(*digest, kEmptyDigest);
        }
    }
}

} // namespace
} // namespace zorvan::native
