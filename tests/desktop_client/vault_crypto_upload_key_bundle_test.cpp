#include "state_store_test_support.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/xchacha_wrap.h"
#include "desktop_client/desktop_vault_upload_key_bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <vector>

// Upload key bundles through the real file credential store and the real state database.

namespace zorvan::desktop::test {
namespace {

namespace csc = zorvan::client_side_crypto;

QJsonObject bundle_vector() {
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/vault_crypto_vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object()["upload_bundle"].toObject();
}

VaultUploadBundleKey key_of(char fill) {
    VaultUploadBundleKey key{};
    key.fill(static_cast<std::uint8_t>(fill));
    return key;
}

// The real store, with its reads counted and its writes optionally refused without a text.
class CountingStore final : public SecureStore {
public:
    explicit CountingStore(SecureStore& inner) : inner_(inner) {}
    bool is_persistent() const override { return inner_.is_persistent(); }
    bool write(const QString& key, const QString& value, QString* error) override {
        if (refuse_writes) {
            if (error != nullptr) error->clear();
            return false;
        }
        return inner_.write(key, value, error);
    }
    std::optional<QString> read(const QString& key, QString* error) override {
        ++reads;
        return inner_.read(key, error);
    }
    bool remove(const QString& key, QString* error) override { return inner_.remove(key, error); }

    int reads = 0;
    bool refuse_writes = false;

private:
    SecureStore& inner_;
};

class VaultUploadKeyBundleTest : public StateStoreTest {
protected:
    void SetUp() override {
        StateStoreTest::SetUp();
        saved_ = qgetenv("XDG_DATA_HOME");
        ASSERT_TRUE(data_home_.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home_.path()));
    }
    void TearDown() override {
        if (saved_.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved_);
        }
    }

    QStringList bundle_keys_in_store() {
        QString error;
        const auto keys = credentials.list_keys(QStringLiteral("zv_vault_upload_bundle_key:"), &error);
        EXPECT_TRUE(keys.has_value()) << error.toStdString();
        return keys.value_or(QStringList());
    }

    QTemporaryDir data_home_;
    QByteArray saved_;
    FileCredentialSecureStore credentials{QStringLiteral("ZorvantaDesktop"), 3500};
};

TEST_F(VaultUploadKeyBundleTest, EntriesSavedWithTheQueueAreLoadedBackAndUnwrappedToTheSameKeys) {
    const QList<VaultUploadKeyBundleItem> items = {
        {QStringLiteral("t1"), key_of('a')}, {QStringLiteral("t2"), key_of('a')}, {QStringLiteral("t3"), key_of('c')}};
    VaultUploadKeyBundle bundle;
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(save_vault_upload_key_bundle(&credentials, items, &bundle, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(bundle.bundle_id)
                    .hasMatch());
    EXPECT_EQ(bundle.secret_ref, QStringLiteral("zv_vault_upload_bundle_key:") + bundle.bundle_id);
    const std::optional<QString> stored = credentials.read(bundle.secret_ref, &error);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(*stored).hasMatch()) << stored->toStdString();

    ASSERT_EQ(bundle.entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bundle.entries[i].transfer_id, items[i].transfer_id);
        EXPECT_EQ(bundle.entries[i].bundle_id, bundle.bundle_id);
        EXPECT_EQ(bundle.entries[i].secret_ref, bundle.secret_ref);
        EXPECT_EQ(bundle.entries[i].updated_at, 0);
        EXPECT_EQ(QByteArray::fromBase64(bundle.entries[i].wrapped_file_key_b64.toLatin1()).size(), 72);
    }
    // Each wrap has its own nonce, even for equal keys.
    EXPECT_NE(bundle.entries[0].wrapped_file_key_b64, bundle.entries[1].wrapped_file_key_b64);

    QList<DesktopVaultResumeRecord> resume;
    QList<DesktopTransferQueueRecord> queue;
    for (const VaultUploadKeyBundleItem& item : items) {
        DesktopVaultResumeRecord r;
        r.transfer_id = item.transfer_id;
        r.upload_file_key_ref = vault_upload_key_bundle_ref(bundle.bundle_id, item.transfer_id);
        resume.append(r);
        DesktopTransferQueueRecord q;
        q.queue_id = item.transfer_id;
        q.product = DesktopTransferQueueProduct::vault;
        q.direction = DesktopTransferQueueDirection::upload;
        q.transfer_id = item.transfer_id;
        queue.append(q);
    }
    {
        auto state = open_store();
        ASSERT_TRUE(state->save_transfer_queue_records_with_key_bundle_entries(resume, queue, bundle.bundle_id,
                                                                               bundle.secret_ref, bundle.entries, &error))
            << error.toStdString();
    }

    // As after a restart: a new store object on the same file, a new credential store object.
    auto state = open_store();
    FileCredentialSecureStore fresh(QStringLiteral("ZorvantaDesktop"), 3500);
    CountingStore counting(fresh);
    VaultUploadBundleKeyCache keys;
    VaultUploadBundleFailureCache failures;
    for (const VaultUploadKeyBundleItem& item : items) {
        SCOPED_TRACE(item.transfer_id.toStdString());
        const auto record = state->vault_resume_transfer(item.transfer_id, &error);
        ASSERT_TRUE(record) << error.toStdString();
        const auto ref = parse_upload_key_bundle_ref(record->upload_file_key_ref);
        ASSERT_TRUE(ref);
        const auto entry = state->vault_upload_key_bundle_entry(ref->first, ref->second, &error);
        ASSERT_TRUE(entry) << error.toStdString();
        const auto bundle_key = load_vault_upload_key_bundle_key(&counting, entry->secret_ref, keys, failures, &error);
        ASSERT_TRUE(bundle_key) << error.toStdString();
        const QByteArray wrapped = QByteArray::fromBase64(entry->wrapped_file_key_b64.toLatin1());
        const csc::Bytes72 blob = csc::require_72_bytes(csc::Bytes(wrapped.begin(), wrapped.end()));
        EXPECT_EQ(csc::xchacha_unwrap(*bundle_key, blob), item.file_key);
    }
    EXPECT_EQ(counting.reads, 1);
}

TEST_F(VaultUploadKeyBundleTest, StoredKeyFormsDecodeAsTheIndependentSideWroteThem) {
    const QJsonObject v = bundle_vector();
    const QString stored = v["stored"].toString();
    ASSERT_EQ(stored.size(), 43);
    const QByteArray key = QByteArray::fromHex(v["key"].toString().toLatin1());
    struct Case {
        const char* name;
        QString text;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"43 characters", stored, true},
        {"one '=' appended", stored + QStringLiteral("="), true},
        {"characters outside the alphabet skipped", stored.left(10) + QStringLiteral("*") + stored.mid(10), true},
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'k').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)), false},
        {"33 bytes", QString::fromLatin1(QByteArray(33, 'k').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)), false},
        {"empty", QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_vault_upload_bundle_key(c.text);
        ASSERT_EQ(decoded.has_value(), c.decodes);
        if (decoded) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(decoded->data()), 32), key);
        }
        // Through the store: values that do not decode make the load fail as corrupt.
        const QString ref = QStringLiteral("zv_vault_upload_bundle_key:") + QString::fromLatin1(c.name);
        ASSERT_TRUE(credentials.write(ref, c.text.isEmpty() ? QStringLiteral("!") : c.text, nullptr));
        VaultUploadBundleKeyCache keys;
        VaultUploadBundleFailureCache failures;
        QString error;
        const auto loaded = load_vault_upload_key_bundle_key(&credentials, ref, keys, failures, &error);
        EXPECT_EQ(loaded.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(error, QStringLiteral("The Vault upload key bundle is corrupt."));
        }
    }
    // The wrap the independent side made opens under the decoded key.
    const QByteArray wrapped = QByteArray::fromBase64(v["wrapped_file_key_b64"].toString().toLatin1());
    const auto bundle_key = decode_vault_upload_bundle_key(stored);
    ASSERT_TRUE(bundle_key);
    const csc::Bytes32 file_key = csc::xchacha_unwrap(*bundle_key, csc::require_72_bytes(csc::Bytes(wrapped.begin(), wrapped.end())));
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/vault_crypto_vectors.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(file_key.data()), 32).toHex(),
              QJsonDocument::fromJson(file.readAll()).object()["file_key"].toString().toLatin1());
}

TEST_F(VaultUploadKeyBundleTest, AFailedLoadKeepsFailingForTheSameCaches) {
    CountingStore counting(credentials);
    VaultUploadBundleKeyCache keys;
    VaultUploadBundleFailureCache failures;
    const QString ref = vault_upload_key_bundle_secret_ref(QStringLiteral("b-missing"));
    QString error;
    EXPECT_FALSE(load_vault_upload_key_bundle_key(&counting, ref, keys, failures, &error));
    EXPECT_EQ(error, QStringLiteral("The Vault upload key bundle is missing."));
    ASSERT_TRUE(credentials.write(ref, bundle_vector()["stored"].toString(), nullptr));
    EXPECT_FALSE(load_vault_upload_key_bundle_key(&counting, ref, keys, failures, &error));
    EXPECT_EQ(error, QStringLiteral("The Vault upload key bundle is missing."));
    EXPECT_EQ(counting.reads, 1);
    // New caches see the entry.
    VaultUploadBundleKeyCache new_keys;
    VaultUploadBundleFailureCache new_failures;
    EXPECT_TRUE(load_vault_upload_key_bundle_key(&counting, ref, new_keys, new_failures, &error));
    EXPECT_TRUE(error.isEmpty());

    EXPECT_FALSE(load_vault_upload_key_bundle_key(&counting, QString(), keys, failures, &error));
    EXPECT_EQ(error, QStringLiteral("The Vault upload key bundle reference is missing."));
}

TEST_F(VaultUploadKeyBundleTest, AFailedSaveWritesNothingAndFillsNothing) {
    struct Case {
        const char* name;
        QList<VaultUploadKeyBundleItem> items;
        bool with_bundle;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no items", {}, true, "Vault upload key bundle entries are required."},
        {"nothing to fill", {{QStringLiteral("t1"), key_of('a')}}, false, "Vault upload key bundle entries are required."},
        {"an empty transfer id", {{QStringLiteral("t1"), key_of('a')}, {QString(), key_of('b')}}, true,
         "Vault upload key bundle transfer metadata is incomplete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultUploadKeyBundle bundle;
        QString error;
        EXPECT_FALSE(save_vault_upload_key_bundle(&credentials, c.items, c.with_bundle ? &bundle : nullptr, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_TRUE(bundle.bundle_id.isEmpty());
        EXPECT_TRUE(bundle.entries.isEmpty());
    }
    EXPECT_TRUE(bundle_keys_in_store().isEmpty());

    // A write refused without a text of its own.
    CountingStore refusing(credentials);
    refusing.refuse_writes = true;
    VaultUploadKeyBundle bundle;
    QString error;
    EXPECT_FALSE(save_vault_upload_key_bundle(&refusing, {{QStringLiteral("t1"), key_of('a')}}, &bundle, &error));
    EXPECT_EQ(error, QStringLiteral("Could not save the Vault upload key bundle."));
    EXPECT_TRUE(bundle.entries.isEmpty());

    // A credential store that cannot write at all: its own text is passed on.
    const QString folder = secure_store_directory();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    FileCredentialSecureStore broken(QStringLiteral("ZorvantaDesktop"), 3500);
    EXPECT_FALSE(save_vault_upload_key_bundle(&broken, {{QStringLiteral("t1"), key_of('a')}}, &bundle, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_NE(error, QStringLiteral("Could not save the Vault upload key bundle."));
    EXPECT_TRUE(bundle.bundle_id.isEmpty());
    EXPECT_TRUE(bundle.entries.isEmpty());
    ASSERT_TRUE(QFile::remove(folder));
    EXPECT_TRUE(bundle_keys_in_store().isEmpty());
}

TEST_F(VaultUploadKeyBundleTest, ReferenceNamesAreFormedAsWritten) {
    EXPECT_EQ(vault_upload_key_bundle_ref(QStringLiteral("b1"), QStringLiteral("t1")), QStringLiteral("zv_vault_upload_bundle:b1:t1"));
    EXPECT_EQ(vault_upload_key_bundle_secret_ref(QStringLiteral(" b1")), QStringLiteral("zv_vault_upload_bundle_key: b1"));
    EXPECT_FALSE(parse_upload_key_bundle_ref(vault_upload_key_bundle_secret_ref(QStringLiteral("b1"))));
}

} // namespace
} // namespace zorvan::desktop::test
