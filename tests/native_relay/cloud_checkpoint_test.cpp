#include "native_client/secure_store.h"
#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;
using desktop::relay::RelayTransferDirection;

QString chain_a() { return QString(64, QLatin1Char('a')); }
QString prefix_b() { return QString(128, QLatin1Char('b')); }

CloudCheckpoint committed_receive() {
    CloudCheckpoint c = receive_checkpoint();
    c.next_committed_segment = 1;
    c.commitment_chain = chain_a();
    c.recipient_prefix_sha512 = prefix_b();
    c.recipient_destination_identity = QStringLiteral("2049:000000000000000000000000000000ff");
    return c;
}

TEST(CloudCheckpointValidity, RulesTable) {
    struct Case {
        const char* name;
        std::function<void(CloudCheckpoint&)> edit;
        bool receive;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"a send checkpoint", [](CloudCheckpoint&) {}, false, true},
        {"a receive checkpoint", [](CloudCheckpoint&) {}, true, true},
        {"a committed receive checkpoint", [](CloudCheckpoint& c) { c = committed_receive(); }, true, true},
        {"empty file, nothing committed", [](CloudCheckpoint& c) { c.logical_size = 0; }, false, true},
        {"empty file, one committed",
         [](CloudCheckpoint& c) { c.logical_size = 0; c.next_committed_segment = 1; c.commitment_chain = chain_a(); },
         false, false},
        {"all segments committed",
         [](CloudCheckpoint& c) { c.next_committed_segment = 2; c.commitment_chain = chain_a(); }, false, true},
        {"one past the last segment",
         [](CloudCheckpoint& c) { c.next_committed_segment = 3; c.commitment_chain = chain_a(); }, false, false},
        {"two frames per segment", [](CloudCheckpoint& c) { c.frames_per_segment = 2; }, false, false},
        {"64 frames per segment", [](CloudCheckpoint& c) { c.frames_per_segment = 64; }, false, false},
        {"generation 0", [](CloudCheckpoint& c) { c.generation = 0; }, false, false},
        {"attempt 0", [](CloudCheckpoint& c) { c.attempt = 0; }, false, false},
        {"upper-case transfer id", [](CloudCheckpoint& c) { c.transfer_id = c.transfer_id.toUpper(); }, false, false},
        {"transfer id in braces",
         [](CloudCheckpoint& c) { c.transfer_id = QLatin1Char('{') + c.transfer_id + QLatin1Char('}'); }, false, false},
        {"nil transfer id",
         [](CloudCheckpoint& c) { c.transfer_id = QStringLiteral("00000000-0000-0000-0000-000000000000"); }, false,
         false},
        {"version 6 send with an empty chain", [](CloudCheckpoint& c) { c.version = 6; }, false, true},
        {"version 6 receive", [](CloudCheckpoint& c) { c.version = 6; }, true, false},
        {"version 6 with one committed segment",
         [](CloudCheckpoint& c) { c.version = 6; c.next_committed_segment = 1; c.commitment_chain = chain_a(); },
         false, false},
        {"version 6 with a non-zero chain", [](CloudCheckpoint& c) { c.version = 6; c.commitment_chain = chain_a(); },
         false, false},
        {"version 7", [](CloudCheckpoint& c) { c.version = 7; }, false, false},
        {"negative size", [](CloudCheckpoint& c) { c.logical_size = -1; }, false, false},
        {"negative cursor", [](CloudCheckpoint& c) { c.server_availability_cursor = -1; }, false, false},
        {"http origin on a host name",
         [](CloudCheckpoint& c) { c.api_origin = QUrl(QStringLiteral("http://api.example.test")); }, false, false},
        {"http origin on 127.0.0.1 with a port",
         [](CloudCheckpoint& c) { c.api_origin = QUrl(QStringLiteral("http://127.0.0.1:8080")); }, false, true},
        {"https origin with path /",
         [](CloudCheckpoint& c) { c.api_origin = QUrl(QStringLiteral("https://api.example.test/")); }, false, true},
        {"https origin with a longer path",
         [](CloudCheckpoint& c) { c.api_origin = QUrl(QStringLiteral("https://api.example.test/v1")); }, false, false},
        {"origin with a user name",
         [](CloudCheckpoint& c) { c.edge_origin = QUrl(QStringLiteral("https://u@edge.example.test")); }, false, false},
        {"origin with a query",
         [](CloudCheckpoint& c) { c.edge_origin = QUrl(QStringLiteral("https://edge.example.test?x=1")); }, false, false},
        {"origin with a fragment",
         [](CloudCheckpoint& c) { c.edge_origin = QUrl(QStringLiteral("https://edge.example.test#x")); }, false, false},
        {"ftp origin", [](CloudCheckpoint& c) { c.edge_origin = QUrl(QStringLiteral("ftp://edge.example.test")); }, false,
         false},
        {"secret ref with a space", [](CloudCheckpoint& c) { c.secret_ref = QStringLiteral("cloud ref"); }, false, false},
        {"secret ref starting with a dot", [](CloudCheckpoint& c) { c.secret_ref = QStringLiteral(".ref"); }, false,
         false},
        {"committed without a chain", [](CloudCheckpoint& c) { c.next_committed_segment = 1; }, false, false},
        {"upper-case chain", [](CloudCheckpoint& c) { c.commitment_chain = QString(64, QLatin1Char('A')); }, false,
         false},
        {"prefix of 127 characters", [](CloudCheckpoint& c) { c.recipient_prefix_sha512 = prefix_b().left(127); },
         false, false},
        {"blank owner on send", [](CloudCheckpoint& c) { c.owner_identity = QStringLiteral(" \t\u3000"); }, false,
         false},
        {"blank source on send", [](CloudCheckpoint& c) { c.source_identity = QStringLiteral("\n"); }, false, false},
        {"partial path with /../",
         [](CloudCheckpoint& c) { c.partial_path = QStringLiteral("/tmp/x/../in/a.part"); }, true, false},
        {"partial path with a trailing separator",
         [](CloudCheckpoint& c) { c.partial_path = QStringLiteral("/tmp/in/a.part/"); }, true, false},
        {"relative partial path", [](CloudCheckpoint& c) { c.partial_path = QStringLiteral("in/a.part"); }, true, false},
        {"equal partial and output paths", [](CloudCheckpoint& c) { c.output_path = c.partial_path; }, true, false},
        {"committed receive without destination identity",
         [](CloudCheckpoint& c) { c = committed_receive(); c.recipient_destination_identity.clear(); }, true, false},
        {"committed receive without prefix",
         [](CloudCheckpoint& c) { c = committed_receive(); c.recipient_prefix_sha512.clear(); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudCheckpoint checkpoint = c.receive ? receive_checkpoint() : send_checkpoint();
        c.edit(checkpoint);
        QString error = QStringLiteral("stale");
        EXPECT_EQ(validate_cloud_checkpoint(checkpoint, &error), c.valid);
        EXPECT_EQ(error, c.valid ? QString() : QStringLiteral("Cloud checkpoint is invalid."));
    }
}

TEST(CloudCheckpointBinding, IdentityBytesAndDigestEqualTheIndependentAnswer) {
    const QJsonObject expected = vectors().value("checkpoint").toObject();
    const QJsonArray fields = expected.value("fields").toArray();
    CloudCheckpoint c;
    c.version = 5;
    c.direction = RelayTransferDirection::receive;
    c.transfer_id = fields[2].toString();
    c.file_id = fields[3].toString();
    c.owner_identity = fields[4].toString();
    c.source_identity = fields[5].toString();
    c.partial_path = fields[6].toString();
    c.output_path = fields[7].toString();
    c.secret_ref = fields[8].toString();
    c.recipient_destination_identity = fields[9].toString();
    c.generation = fields[10].toString().toULongLong();
    c.attempt = fields[11].toString().toULongLong();
    c.frames_per_segment = fields[12].toString().toULongLong();
    c.file_ordinal = fields[13].toString().toULongLong();
    c.next_committed_segment = fields[14].toString().toULongLong();
    c.logical_size = fields[15].toString().toLongLong();
    c.server_availability_cursor = fields[16].toString().toLongLong();
    c.commitment_chain = fields[17].toString();
    c.recipient_prefix_sha512 = fields[18].toString();
    c.api_origin = QUrl(fields[19].toString());
    c.edge_origin = QUrl(fields[20].toString());
    ASSERT_TRUE(validate_cloud_checkpoint(c, nullptr));
    QByteArray joined;
    for (const QJsonValue& field : fields) joined += field.toString().toUtf8() + QByteArray(1, '\0');
    EXPECT_EQ(serialize_cloud_checkpoint_identity(c), joined);
    EXPECT_EQ(cloud_checkpoint_binding(c), expected.value("binding").toString());

    CloudCheckpoint moved = c;
    moved.server_availability_cursor += 1;
    EXPECT_NE(cloud_checkpoint_binding(moved), cloud_checkpoint_binding(c));
    CloudCheckpoint empty;
    EXPECT_TRUE(serialize_cloud_checkpoint_identity(empty).contains(QByteArray("5\0send\0", 7)));
    EXPECT_TRUE(serialize_cloud_checkpoint_identity(empty).contains(QByteArray("\0-1\0", 4)));
}

// ---- protected context and journal ----

// The in-memory store with switches for failing reads, writes and removes.
class FlakyStore : public NativeSecureStore {
public:
    bool write(const QString& key, const QString& value, QString* error) override {
        ++writes;
        if (fail_writes_from > 0 && writes >= fail_writes_from) {
            if (error) *error = QStringLiteral("disk full");
            return false;
        }
        return inner.write(key, value, error);
    }
    std::optional<QString> read(const QString& key, QString* error) override {
        if (fail_reads) {
            if (error) *error = QStringLiteral("store locked");
            return std::nullopt;
        }
        return inner.read(key, error);
    }
    bool remove(const QString& key, QString* error) override {
        if (fail_removes) {
            if (error) *error = QStringLiteral("store locked");
            return false;
        }
        return inner.remove(key, error);
    }
    InMemoryNativeSecureStore inner;
    int writes = 0;
    int fail_writes_from = 0;
    bool fail_reads = false;
    bool fail_removes = false;
};

CloudCheckpointSecret secret_for(const CloudCheckpoint& c) {
    CloudCheckpointSecret s;
    s.version = c.version;
    s.transfer_id = c.transfer_id;
    s.file_id = c.file_id;
    s.owner_identity = c.owner_identity;
    s.link = QStringLiteral("https://zorvanta.example/r#cloud=v1&j=x&k=y");
    s.receiving_session_bearer = QStringLiteral("bearer-1");
    s.job_key = QByteArray(32, '\x11');
    return s;
}

CloudCheckpointPersist persist_ok(std::vector<CloudCheckpoint>* written = nullptr) {
    return [written](const CloudCheckpoint& c, QString*) {
        if (written) written->push_back(c);
        return true;
    };
}

CloudCheckpoint advanced(CloudCheckpoint c) {
    c.next_committed_segment += 1;
    c.commitment_chain = chain_a();
    if (c.direction == RelayTransferDirection::receive) c.recipient_prefix_sha512 = prefix_b();
    return c;
}

TEST(CloudCheckpointJournal, EachCheckpointUnlocksOnlyTheEntryBoundToIt) {
    FlakyStore store;
    const CloudCheckpoint first = send_checkpoint();
    const CloudCheckpointSecret secret = secret_for(first);
    QString error;
    ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, first, secret, persist_ok(), &error)) << error.toStdString();
    auto loaded = load_cloud_checkpoint_context(&store, first, first.owner_identity, &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(loaded->public_checkpoint_binding, cloud_checkpoint_binding(first));
    EXPECT_TRUE(same_cloud_checkpoint_credentials(*loaded, secret));

    // The change is journalled, then the queue record write is "interrupted": both load.
    const CloudCheckpoint second = advanced(first);
    std::vector<CloudCheckpoint> written;
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, second, secret, persist_ok(&written), &error, &first));
    ASSERT_EQ(written.size(), 1u);
    const auto journal = parse_cloud_checkpoint_journal(*store.inner.read(first.secret_ref, nullptr), nullptr);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->previous.has_value());
    EXPECT_EQ(load_cloud_checkpoint_context(&store, second, first.owner_identity, &error)->public_checkpoint_binding,
              cloud_checkpoint_binding(second));
    EXPECT_EQ(load_cloud_checkpoint_context(&store, first, first.owner_identity, &error)->public_checkpoint_binding,
              cloud_checkpoint_binding(first));
    const CloudCheckpoint third = advanced(second);
    EXPECT_FALSE(load_cloud_checkpoint_context(&store, third, first.owner_identity, &error).has_value());
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint context does not match."));

    // Republishing the same checkpoint leaves only the primary.
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, second, secret, persist_ok(), &error, &second));
    EXPECT_FALSE(parse_cloud_checkpoint_journal(*store.inner.read(first.secret_ref, nullptr), nullptr)->previous);
    EXPECT_TRUE(store.inner.read(first.secret_ref, nullptr)->contains(QStringLiteral("\"journal_version\":1")));
}

TEST(CloudCheckpointJournal, FailedQueueWriteRollsBackOrPausesRecovery) {
    const CloudCheckpoint first = send_checkpoint();
    const CloudCheckpointSecret secret = secret_for(first);
    const CloudCheckpointPersist refuse = [](const CloudCheckpoint&, QString* error) {
        *error = QStringLiteral("Queue record could not be written.");
        return false;
    };
    QString error;
    {
        FlakyStore store;
        EXPECT_FALSE(store_initial_cloud_checkpoint_context(&store, first, secret, refuse, &error));
        EXPECT_EQ(error, QStringLiteral("Queue record could not be written."));
        EXPECT_FALSE(store.inner.read(first.secret_ref, nullptr).has_value());
    }
    {
        FlakyStore store;
        ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, first, secret, persist_ok(), &error));
        const QString before = *store.inner.read(first.secret_ref, nullptr);
        EXPECT_FALSE(update_cloud_checkpoint_context(&store, advanced(first), secret, refuse, &error, &first));
        EXPECT_EQ(error, QStringLiteral("Queue record could not be written."));
        EXPECT_EQ(*store.inner.read(first.secret_ref, nullptr), before);
    }
    {
        FlakyStore store;
        ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, first, secret, persist_ok(), &error));
        store.fail_writes_from = store.writes + 2;  // the journal write passes, the rollback fails
        EXPECT_FALSE(update_cloud_checkpoint_context(&store, advanced(first), secret, refuse, &error, &first));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint recovery is paused."));
        // The queue record still holds `first`, which is the journal's previous entry.
        EXPECT_TRUE(load_cloud_checkpoint_context(&store, first, first.owner_identity, &error).has_value());
    }
    {
        FlakyStore store;
        store.fail_removes = true;
        EXPECT_FALSE(store_initial_cloud_checkpoint_context(&store, first, secret, refuse, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint recovery is paused."));
    }
}

TEST(CloudCheckpointJournal, RefusalsCarryTheirSentences) {
    const CloudCheckpoint first = send_checkpoint();
    const CloudCheckpointSecret secret = secret_for(first);
    const CloudCheckpoint second = advanced(first);
    struct Case {
        const char* name;
        std::function<bool(FlakyStore&, QString*)> run;
        const char* message;
    };
    const auto seeded = [&](FlakyStore& store) {
        QString ignored;
        EXPECT_TRUE(store_initial_cloud_checkpoint_context(&store, first, secret, persist_ok(), &ignored));
    };
    const std::vector<Case> cases = {
        {"load for another owner",
         [&](FlakyStore& s, QString* e) { seeded(s); return load_cloud_checkpoint_context(&s, first, "other", e).has_value(); },
         "Cloud checkpoint owner is invalid."},
        {"load with nothing stored",
         [&](FlakyStore& s, QString* e) { return load_cloud_checkpoint_context(&s, first, first.owner_identity, e).has_value(); },
         "Cloud checkpoint context is unavailable."},
        {"load of a journal that is not one",
         [&](FlakyStore& s, QString* e) {
             s.inner.write(first.secret_ref, "{\"journal_version\":2}", nullptr);
             return load_cloud_checkpoint_context(&s, first, first.owner_identity, e).has_value();
         },
         "Cloud checkpoint journal is invalid."},
        {"load with both entries bound to the checkpoint",
         [&](FlakyStore& s, QString* e) {
             CloudCheckpointSecret bound = secret;
             bound.public_checkpoint_binding = cloud_checkpoint_binding(first);
             s.inner.write(first.secret_ref, cloud_checkpoint_journal_to_json(bound, bound, {}), nullptr);
             return load_cloud_checkpoint_context(&s, first, first.owner_identity, e).has_value();
         },
         "Cloud checkpoint journal binding is ambiguous."},
        {"update without a callback",
         [&](FlakyStore& s, QString* e) { return update_cloud_checkpoint_context(&s, first, secret, {}, e); },
         "Cloud checkpoint binding is invalid."},
        {"update with a secret of another file",
         [&](FlakyStore& s, QString* e) {
             CloudCheckpointSecret other = secret;
             other.file_id = QStringLiteral("2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0");
             return update_cloud_checkpoint_context(&s, first, other, persist_ok(), e);
         },
         "Cloud checkpoint binding is invalid."},
        {"update when the store cannot be read",
         [&](FlakyStore& s, QString* e) {
             s.fail_reads = true;
             return update_cloud_checkpoint_context(&s, first, secret, persist_ok(), e);
         },
         "Cloud checkpoint context could not be read safely."},
        {"update with a published checkpoint of another path",
         [&](FlakyStore& s, QString* e) {
             seeded(s);
             CloudCheckpoint other = first;
             other.secret_ref = QStringLiteral("cloud-checkpoint:other");
             return update_cloud_checkpoint_context(&s, second, secret, persist_ok(), e, &other);
         },
         "Cloud published checkpoint is invalid."},
        {"update with a published checkpoint and no journal",
         [&](FlakyStore& s, QString* e) { return update_cloud_checkpoint_context(&s, second, secret, persist_ok(), e, &first); },
         "Cloud published checkpoint is invalid."},
        {"update with a published checkpoint the journal does not know",
         [&](FlakyStore& s, QString* e) {
             seeded(s);
             return update_cloud_checkpoint_context(&s, advanced(second), secret, persist_ok(), e, &second);
         },
         "Cloud published checkpoint binding is unavailable."},
        {"update with other credentials",
         [&](FlakyStore& s, QString* e) {
             seeded(s);
             CloudCheckpointSecret other = secret;
             other.receiving_session_bearer = QStringLiteral("bearer-2");
             return update_cloud_checkpoint_context(&s, second, other, persist_ok(), e, &first);
         },
         "Cloud checkpoint credentials changed."},
        {"first store over a journal of another checkpoint",
         [&](FlakyStore& s, QString* e) {
             seeded(s);
             return store_initial_cloud_checkpoint_context(&s, second, secret, persist_ok(), e);
         },
         "Cloud initial checkpoint conflicts with protected state."},
        {"journal write fails",
         [&](FlakyStore& s, QString* e) {
             s.fail_writes_from = 1;
             return store_initial_cloud_checkpoint_context(&s, first, secret, persist_ok(), e);
         },
         "Could not store cloud checkpoint context."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlakyStore store;
        QString error;
        EXPECT_FALSE(c.run(store, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
    }
    // The same first store again succeeds and drops an old previous entry.
    FlakyStore store;
    QString error;
    ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, first, secret, persist_ok(), &error));
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, second, secret, persist_ok(), &error, &first));
    ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, second, secret, persist_ok(), &error));
    EXPECT_FALSE(parse_cloud_checkpoint_journal(*store.inner.read(first.secret_ref, nullptr), nullptr)->previous);
}

TEST(CloudCheckpointJournal, SecretAndJournalParsersTable) {
    CloudCheckpointSecret secret = secret_for(send_checkpoint());
    secret.public_checkpoint_binding = QString(64, QLatin1Char('c'));
    const QJsonObject good = QJsonDocument::fromJson(cloud_checkpoint_secret_to_json(secret).toUtf8()).object();
    const auto edited = [&](const char* key, const QJsonValue& value) {
        QJsonObject o = good;
        o.insert(QString::fromLatin1(key), value);
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    struct Case {
        const char* name;
        QString json;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"the written secret", cloud_checkpoint_secret_to_json(secret), true},
        {"version 6", edited("version", 6), true},
        {"version 4", edited("version", 4), false},
        {"job key of 31 bytes", edited("job_key", QString::fromLatin1(QByteArray(31, 'k').toBase64())), false},
        {"job key of 33 bytes", edited("job_key", QString::fromLatin1(QByteArray(33, 'k').toBase64())), false},
        {"upper-case binding", edited("public_checkpoint_binding", QString(64, QLatin1Char('C'))), false},
        {"empty owner", edited("owner_identity", ""), false},
        {"not an object", QStringLiteral("[1]"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(parse_cloud_checkpoint_secret(c.json, &error).has_value(), c.valid);
        EXPECT_EQ(error, c.valid ? QString() : QStringLiteral("Cloud checkpoint secret is invalid."));
    }
    CloudCheckpointSecret other_key = secret;
    other_key.job_key = QByteArray(32, '\x22');
    QString error;
    EXPECT_FALSE(parse_cloud_checkpoint_journal(cloud_checkpoint_journal_to_json(secret, other_key, {}), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint journal is invalid."));
    const auto journal = parse_cloud_checkpoint_journal(cloud_checkpoint_journal_to_json(secret, std::nullopt, "id"), &error);
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->initial_receive_destination, QStringLiteral("id"));
    EXPECT_TRUE(same_cloud_checkpoint_credentials(journal->primary, secret));
    EXPECT_FALSE(cloud_checkpoint_journal_to_json(secret, std::nullopt, {}).contains("previous"));
}

TEST(CloudCheckpointJournal, RecipientDestinationIsRecoveredAndCleanupContextKept) {
    FlakyStore store;
    const CloudCheckpoint published = receive_checkpoint();
    const CloudCheckpointSecret secret = secret_for(published);
    QString error;
    ASSERT_TRUE(store_initial_cloud_checkpoint_context(&store, published, secret, persist_ok(), &error));
    CloudCheckpoint created = published;
    created.recipient_destination_identity = QStringLiteral("2049:000000000000000000000000000000ff");

    // The journal takes the destination, the queue record does not (the process stopped).
    const CloudCheckpointPersist crash = [](const CloudCheckpoint&, QString*) { return true; };
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, created, secret, crash, &error, &published));
    EXPECT_TRUE(store.inner.read(published.secret_ref, nullptr)->contains("initial_receive_destination"));
    const auto restored = restore_initial_receive_checkpoint(&store, published, published.owner_identity, &error);
    ASSERT_TRUE(restored.has_value()) << error.toStdString();
    EXPECT_EQ(restored->recipient_destination_identity, created.recipient_destination_identity);

    // Cleanup context: only the destination may differ.
    ASSERT_TRUE(store_cloud_cleanup_context(&store, published, created, &error)) << error.toStdString();
    const auto cleanup = load_cloud_cleanup_checkpoint(&store, published, published.owner_identity, &error);
    ASSERT_TRUE(cleanup.has_value()) << error.toStdString();
    EXPECT_EQ(cloud_checkpoint_binding(*cleanup), cloud_checkpoint_binding(created));
    CloudCheckpoint other_attempt = created;
    other_attempt.attempt = 2;
    EXPECT_FALSE(store_cloud_cleanup_context(&store, published, other_attempt, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud cleanup destination changed its protected context."));

    // After the first committed segment the journal no longer carries the destination.
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, created, secret, persist_ok(), &error, &published));
    CloudCheckpoint first_commit = advanced(created);
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, first_commit, secret, persist_ok(), &error, &created));
    EXPECT_FALSE(store.inner.read(published.secret_ref, nullptr)->contains("initial_receive_destination"));
}

}  // namespace
}  // namespace zorvan::native
