#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_write_bodies.h"
#include "service/child_log_capture.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "service/vault_write_endpoints.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>

namespace vault = zorvan::desktop::vault;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::ServiceState;
using zorvan::test_support::TestService;
using zorvan::test_support::VaultObjectStoreFault;
using zorvan::test_support::VaultStandInObject;
using zorvan::test_support::VaultStandInPublicIntake;
using zorvan::test_support::VaultStandInVault;

namespace {

const QString kVaultId = QStringLiteral("v/1 x");
const QString kVaultPath = QStringLiteral("/api/v1/vaults/v/1 x"); // decoded, as faults are keyed
const QString kEncodedVaultPath = QStringLiteral("/api/v1/vaults/v%2F1%20x");
const QString kSession = QStringLiteral("sid-1");
const QString kIntakeId = QStringLiteral("in 1");
const QString kIntakePath = QStringLiteral("/api/v1/vault-intake/in 1");
const QString kSeededAccessCode = QStringLiteral("SEEDED-CODE-4411");
const QString kSeededSenderNote = QStringLiteral("SEEDED-NOTE-9932");
const QString kTurnstileValue = QStringLiteral("turnstile-ok");

vault::VaultEncryptedMetadata envelope(const QString& ciphertext, int generation = 1) {
    vault::VaultEncryptedMetadata metadata;
    metadata.ciphertext_b64 = ciphertext;
    metadata.nonce_b64 = QStringLiteral("bm9uY2U=");
    metadata.metadata_generation = generation;
    return metadata;
}

QJsonObject json_of(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

QStringList sorted_keys(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

CannedReply json_reply_of(int status, const QJsonObject& object) {
    return CannedReply{status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

CannedReply raw_json(int status, const QByteArray& body) {
    return CannedReply{status, "application/json", body, {}};
}

vault::VaultFileFormatExpectation v1_format() {
    vault::VaultFileFormatExpectation format;
    format.format_id = QStringLiteral("zorvanta-vault");
    format.format_version = 1;
    format.chunk_nonce_scheme = QStringLiteral("fixed-zero32-be64-index-v1");
    format.manifest_auth_algorithm = QStringLiteral("HMAC-SHA-256");
    format.manifest_auth_tag_b64 = QStringLiteral("dGFn");
    return format;
}

struct RawReply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// One block transfer as the transfer engine makes it: the target's method, URL and headers.
RawReply transfer(const QByteArray& method, const QUrl& url, const QList<QPair<QString, QString>>& headers,
                  const QByteArray& bytes) {
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
    QNetworkReply* reply = network.sendCustomRequest(request, method, bytes);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    RawReply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->error()};
    reply->deleteLater();
    return out;
}

// The whole response as it crossed the wire (head and body), read until the service closes.
QByteArray raw_get(const QUrl& url) {
    QSslSocket socket;
    socket.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port()));
    if (!socket.waitForEncrypted(5000)) return {};
    socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\nHost: " +
                 url.host().toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray out;
    while (socket.waitForReadyRead(3000)) {
        out += socket.readAll();
        // A reply with one valid length is complete at that length; the others end at the close.
        const int split = out.indexOf("\r\n\r\n");
        if (split < 0 || out.count("Content-Length:") != 1) continue;
        const int at = out.indexOf("Content-Length: ") + 16;
        bool valid = false;
        const int length = out.mid(at, out.indexOf("\r\n", at) - at).toInt(&valid);
        if (valid && out.size() >= split + 4 + length) break;
    }
    return out + socket.readAll();
}

class VaultWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = zorvan::test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        zorvan::test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        service_.with_state([](ServiceState& state) { seed(state); });
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    static VaultStandInObject object(const QString& id, const QString& parent, const QString& kind) {
        VaultStandInObject o;
        o.object_id = id;
        o.parent_object_id = parent;
        o.kind = kind;
        o.encrypted_metadata = QJsonObject{{"ciphertext_b64", "b2xk"}, {"nonce_b64", "bm9uY2U="}};
        return o;
    }

    static void seed(ServiceState& state) {
        state.vault.sessions.insert(kSession);
        VaultStandInVault personal;
        personal.vault_id = kVaultId;
        personal.name = "Personal";
        personal.root_object_id = "root";
        personal.authorization_generation = 7;
        personal.objects = {object("root", "", "folder"), object("f1", "root", "folder"), object("a", "f1", "file")};
        state.vault.vaults.append(personal);
        VaultStandInVault box;
        box.vault_id = "box";
        box.root_object_id = "box-root";
        box.is_vault_intake = true;
        box.objects = {object("box-root", "", "folder")};
        state.vault.vaults.append(box);
        VaultStandInPublicIntake intake;
        intake.intake_id = kIntakeId;
        intake.vault_id = "box";
        intake.name = "Drop box";
        intake.public_key_b64 = "cHVibGlj";
        intake.settings = QJsonObject{{"require_access_code", true},
                                      {"require_sender_note", true},
                                      {"require_human_verification", true},
                                      {"instructions", "Send files"}};
        intake.access_code = kSeededAccessCode;
        intake.human_verification_value = kTurnstileValue;
        state.vault.public_intakes.append(intake);
    }

    vault::VaultClientConfig config() const {
        vault::VaultClientConfig config;
        config.base_url = service_.base_url();
        config.session_cookie = kSession;
        config.timeout_ms = 5000;
        config.authorization_generation = QStringLiteral("7");
        return config;
    }

    RecordedRequest last_request() const { return service_.requests().last(); }

    QTemporaryDir folder_;
    std::optional<zorvan::test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
};

// ---- Bodies as the service receives them ----

TEST_F(VaultWritesTest, CreateVaultSendsEachGroupWholeOrNotAtAll) {
    const QStringList base = {"name",
                              "display_name",
                              "is_vault_intake",
                              "metadata_privacy_mode",
                              "encrypted_names_enabled",
                              "encrypted_metadata",
                              "name_lookup_token_b64",
                              "root_dir_key_wrap_version",
                              "wrapped_root_dir_key_b64"};
    const QStringList unlock = {"umk_wrap_algorithm",           "umk_salt_b64",          "wrapped_umk_b64",
                                "wrapped_recovery_umk_b64",     "wrapped_access_private_key_b64",
                                "access_public_key_b64",        "access_key_algorithm"};
    const QStringList team = {"team_id", "sealed_tmk_b64", "tmk_version", "tmk_wrap_algorithm"};
    const QStringList intake = {"vault_intake_public_key_b64", "wrapped_vault_intake_private_key_b64",
                                "vault_intake_key_algorithm"};
    struct Case {
        const char* name;
        std::function<void(vault::VaultCreateVaultRequest&)> change;
        QStringList keys;
    };
    const std::vector<Case> cases = {
        {"blank display name", [](auto& r) { r.display_name = "   "; }, base},
        {"only the public access key", [](auto& r) { r.access_public_key_b64 = " cHVi "; }, base + unlock},
        {"team of spaces", [](auto& r) { r.team_id = "   "; r.sealed_tmk_b64 = "c2Vh"; }, base},
        {"team without owner key", [](auto& r) { r.team_id = " t1 "; r.sealed_tmk_b64 = "c2Vh"; }, base + team},
        {"team with owner key",
         [](auto& r) { r.team_id = "t1"; r.owner_sealed_tmk_b64 = "b3du"; },
         base + team + QStringList{"owner_sealed_tmk_b64"}},
        {"settings without the Intake flag",
         [](auto& r) { r.has_vault_intake_settings = true; r.vault_intake_public_key_b64 = "cHVi"; }, base},
        {"Intake with settings",
         [](auto& r) {
             r.is_vault_intake = true;
             r.has_vault_intake_settings = true;
             r.vault_intake_settings.require_access_code = true;
             r.vault_intake_access_code = " 1234 ";
         },
         base + intake + QStringList{"vault_intake_settings"}},
    };
    vault::VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultCreateVaultRequest request;
        request.name = QStringLiteral(" Box ");
        request.encrypted_metadata = envelope("cm9vdA==");
        c.change(request);
        const vault::VaultCreateVaultResult result = client.create_vault(request);
        EXPECT_TRUE(result.ok) << result.error_message.toStdString();
        EXPECT_TRUE(result.vault_id.startsWith("vault-"));
        EXPECT_FALSE(result.root_object_id.isEmpty());
        const QJsonObject body = json_of(service_.requests_to("/api/v1/vaults").last().body);
        EXPECT_EQ(sorted_keys(body), sorted(c.keys));
        EXPECT_EQ(body.value("name").toString(), "Box");
        EXPECT_EQ(body.value("metadata_privacy_mode").toString(), "encrypted_names_v1");
        EXPECT_EQ(body.value("encrypted_metadata").toObject().size(), 10);
        if (body.contains("umk_salt_b64")) {
            EXPECT_EQ(body.value("umk_salt_b64"), QJsonValue(""));
            EXPECT_EQ(body.value("access_public_key_b64").toString(), "cHVi");
        }
        if (body.contains("team_id")) {
            EXPECT_EQ(body.value("team_id").toString(), "t1");
        }
        if (body.contains("vault_intake_settings")) {
            EXPECT_EQ(body.value("vault_intake_settings").toObject().value("access_code").toString(), "1234");
        }
    }
    EXPECT_EQ(json_of(service_.requests_to("/api/v1/vaults").first().body).value("display_name").toString(), "Box");
}

TEST_F(VaultWritesTest, CreateVaultReplyReading) {
    vault::VaultClient client(config());
    service_.set_fault("/api/v1/vaults",
                       Fault{0, false, raw_json(201, R"({"id":" v9 ","vault_id":"other","root_object_id":" r "})")});
    vault::VaultCreateVaultResult result = client.create_vault({});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.vault_id, "v9");
    EXPECT_EQ(result.root_object_id, " r ");
    EXPECT_TRUE(result.encrypted_names_enabled);
    service_.set_fault("/api/v1/vaults", Fault{0, false, raw_json(200, "")});
    result = client.create_vault({});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_message, "Could not create Vault.");
}

TEST_F(VaultWritesTest, ShareLinkItemsAlwaysCarryThreeKeys) {
    vault::VaultClient client(config());
    vault::VaultCreateShareLinkRequest request;
    request.target_object_id = " a ";
    request.expires_in_days = -5;
    request.max_downloads = 0;
    request.items = {{" a ", "", " bWV0YQ== "}, {"b", "ZmVr", ""}};
    vault::VaultCreateShareLinkResult result = client.create_share_link(kVaultId, request);
    ASSERT_TRUE(result.ok) << result.error_message.toStdString();
    EXPECT_EQ(result.vault_id, kVaultId);
    EXPECT_TRUE(result.share_link.id.startsWith("link-"));
    const QJsonObject body = json_of(service_.requests_to(kVaultPath + "/share-links").last().body);
    EXPECT_EQ(body.value("expires_in_days"), QJsonValue(0));
    EXPECT_EQ(body.value("max_downloads"), QJsonValue(0));
    EXPECT_EQ(body.value("target_object_id").toString(), " a ");
    EXPECT_EQ(body.value("public_locator_b64"), QJsonValue(""));
    const QJsonArray items = body.value("items").toArray();
    ASSERT_EQ(items.size(), 2);
    for (const QJsonValue& item : items) {
        EXPECT_EQ(sorted_keys(item.toObject()),
                  sorted({"object_id", "fek_wrapped_for_share_b64", "public_metadata_wrapped_b64"}));
    }
    EXPECT_EQ(items[0].toObject().value("public_metadata_wrapped_b64").toString(), " bWV0YQ== ");

    request.items.clear();
    service_.set_fault(kVaultPath + "/share-links", Fault{0, false, raw_json(201, R"({"share_link_id":"l9"})")});
    result = client.create_share_link(kVaultId, request);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.vault_id, kVaultId); // the argument when the reply names none
    EXPECT_EQ(json_of(last_request().body).value("items"), QJsonValue(QJsonArray{}));
}

TEST_F(VaultWritesTest, DeleteObjectSendsExpectationsOnlyWithAVersionAndTheGenerationAsHeader) {
    vault::VaultDeleteObjectRequest request;
    request.object_id = "a";
    request.object_ids = {"a"};
    request.expected_parent_object_id = "f1";
    request.expected_object_version = 1;
    request.expected_metadata_generation = 1;
    request.expected_subtree = {{"a", "f1", 1, 1, false}};
    const QStringList three = {"object_id", "object_ids", "delete_now"};
    const QStringList five = {"sync_mutation_protocol_version", "expected_parent_object_id", "expected_object_version",
                              "expected_metadata_generation"};
    struct Case {
        const char* name;
        int version;
        bool subtree;
        QString generation;
        QStringList keys;
        QByteArray header;
    };
    const std::vector<Case> cases = {
        {"no version", 0, true, "", three, "7"},
        {"version without subtree", 1, false, "7", three + five, "7"},
        {"version with subtree", 2, true, "7", three + five + QStringList{"expected_subtree"}, "7"},
        {"leading-zero generation", 2, true, "07", three + five + QStringList{"expected_subtree"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.with_state([](ServiceState& state) {
            auto& objects = state.vault.find(kVaultId)->objects;
            objects.removeIf([](const VaultStandInObject& o) { return o.object_id == QLatin1String("a"); });
            objects.append(VaultWritesTest::object("a", "f1", "file"));
        });
        vault::VaultDeleteObjectRequest r = request;
        r.sync_mutation_protocol_version = c.version;
        r.authorization_generation = c.generation;
        if (!c.subtree) r.expected_subtree.clear();
        vault::VaultClient client(config());
        const vault::VaultMutationResult result = client.delete_object(kVaultId, r);
        EXPECT_TRUE(result.ok) << result.error_message.toStdString();
        EXPECT_EQ(result.vault_id, kVaultId);
        EXPECT_TRUE(result.deleted);
        const RecordedRequest sent = last_request();
        EXPECT_EQ(sent.method, "DELETE");
        EXPECT_EQ(sent.encoded_path, kEncodedVaultPath + "/objects");
        EXPECT_EQ(sorted_keys(json_of(sent.body)), sorted(c.keys)); // the body travels with DELETE
        EXPECT_EQ(sent.header("X-Zorvanta-Vault-Authorization-Generation"), c.header);
        const QJsonObject persisted = vault::vault_delete_object_request_to_json(r);
        EXPECT_EQ(persisted.contains("authorization_generation"), c.version > 0);
    }
}

TEST_F(VaultWritesTest, CreateMoveAndRenameShareOnePathAndDifferByBody) {
    vault::VaultClient client(config());
    vault::VaultCreateFolderRequest create;
    create.parent_object_id = "root";
    create.client_object_id = " n1 ";
    create.encrypted_metadata = envelope("bmV3");
    create.name_lookup_token_b64 = "bG9vaw==";
    const vault::VaultMutationResult created = client.create_folder(kVaultId, create);
    EXPECT_TRUE(created.ok) << created.error_message.toStdString();
    EXPECT_TRUE(created.created);
    EXPECT_EQ(created.object_id, "n1");

    vault::VaultRenameObjectRequest rename;
    rename.object_id = "a";
    rename.encrypted_metadata = envelope("cmVuYW1lZA==");
    rename.name_lookup_token_b64 = "bmV3bmFtZQ==";
    rename.sync_mutation_protocol_version = 2;
    rename.expected_parent_object_id = "f1";
    rename.expected_object_version = 1;
    rename.expected_metadata_generation = 1;
    rename.authorization_generation = "7";
    const vault::VaultMutationResult renamed = client.rename_object(kVaultId, rename);
    EXPECT_TRUE(renamed.ok) << renamed.error_message.toStdString();
    EXPECT_TRUE(renamed.name_changed);

    vault::VaultMoveObjectRequest move;
    move.object_id = "a";
    move.parent_object_id = "n1";
    move.object_ids = {"a", ""};
    move.sync_mutation_protocol_version = 2;
    move.expected_parent_object_id = "f1";
    move.expected_object_version = 1;
    move.expected_metadata_generation = 2; // the rename advanced it
    move.authorization_generation = "7";
    const vault::VaultMutationResult moved = client.move_object(kVaultId, move);
    EXPECT_TRUE(moved.ok) << moved.error_message.toStdString();
    EXPECT_TRUE(moved.moved);
    EXPECT_EQ(moved.destination_path, "/");

    // A stale expectation is refused by the service.
    const vault::VaultMutationResult stale = client.move_object(kVaultId, move);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.http_status, 409);

    const QList<RecordedRequest> sent = service_.requests_to(kVaultPath + "/folders");
    ASSERT_EQ(sent.size(), 4);
    for (const RecordedRequest& request : sent) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.encoded_path, kEncodedVaultPath + "/folders");
        EXPECT_FALSE(json_of(request.body).contains("authorization_generation"));
    }
    EXPECT_EQ(sorted_keys(json_of(sent[0].body)),
              sorted({"parent_object_id", "client_object_id", "encrypted_metadata", "name_lookup_token_b64",
                      "name_lookup_token_version", "search_index"}));
    EXPECT_EQ(json_of(sent[0].body).value("client_object_id").toString(), "n1");
    EXPECT_EQ(sorted_keys(json_of(sent[1].body)),
              sorted({"object_id", "encrypted_metadata", "name_lookup_token_b64", "name_lookup_token_version",
                      "search_index", "sync_mutation_protocol_version", "expected_parent_object_id",
                      "expected_object_version", "expected_metadata_generation",
                      "allow_unchanged_name_lookup_token"}));
    EXPECT_EQ(sorted_keys(json_of(sent[2].body)),
              sorted({"object_id", "object_ids", "parent_object_id", "metadata_updates",
                      "sync_mutation_protocol_version", "expected_parent_object_id", "expected_object_version",
                      "expected_metadata_generation"}));
    EXPECT_EQ(json_of(sent[2].body).value("object_ids"), QJsonValue(QJsonArray{"a", ""}));
    EXPECT_EQ(sent[2].header("X-Zorvanta-Vault-Authorization-Generation"), "7");

    move.sync_mutation_protocol_version = 0;
    move.authorization_generation = "07";
    client.move_object(kVaultId, move);
    EXPECT_EQ(sorted_keys(json_of(last_request().body)),
              sorted({"object_id", "object_ids", "parent_object_id", "metadata_updates"}));
    EXPECT_EQ(json_of(last_request().body).value("metadata_updates"), QJsonValue(QJsonArray{}));
    EXPECT_FALSE(last_request().has_header("X-Zorvanta-Vault-Authorization-Generation")); // no fallback
}

TEST_F(VaultWritesTest, CreateFolderChecksTheCreatedObjectId) {
    struct Case {
        const char* name;
        CannedReply reply;
        QString client_object_id;
        bool ok;
        bool created;
    };
    const QString unexpected = QStringLiteral("Vault folder creation returned an unexpected object ID.");
    const std::vector<Case> cases = {
        {"201 with another id", raw_json(201, R"({"object_id":"other"})"), "n1", false, true},
        {"200 not created with another id", raw_json(200, R"({"object_id":"other","created":false})"), "n1", true,
         false},
        {"201 with an empty body", raw_json(201, ""), "n1", false, true},
        {"200 with an empty body", raw_json(200, ""), "n1", true, false},
        {"only id", raw_json(201, R"({"object_id":"  ","id":"n1"})"), "n1", true, true},
    };
    vault::VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_fault(kVaultPath + "/folders", Fault{0, false, c.reply});
        vault::VaultCreateFolderRequest request;
        request.client_object_id = c.client_object_id;
        const vault::VaultMutationResult result = client.create_folder(kVaultId, request);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.created, c.created);
        EXPECT_EQ(result.http_status, c.reply.status);
        EXPECT_EQ(result.error_message, c.ok ? QString() : unexpected);
        EXPECT_TRUE(result.error_code.isEmpty());
        EXPECT_TRUE(result.error_category.isEmpty());
    }
}

// ---- Persisted mutation forms ----

vault::VaultMoveObjectRequest full_move() {
    vault::VaultMoveObjectRequest r;
    r.object_id = " a ";
    r.parent_object_id = "n1";
    r.object_ids = {"a", " ", "b"};
    r.metadata_updates = {{"a", 3, envelope("bW92ZWQ=", 3), "dG9r", 2, QJsonObject{{"tokens_b64", QJsonArray{"eA=="}}}}};
    r.sync_mutation_protocol_version = 2;
    r.expected_parent_object_id = "f1";
    r.expected_object_version = 4;
    r.expected_metadata_generation = 3;
    r.authorization_generation = "12";
    return r;
}

vault::VaultDeleteObjectRequest full_delete() {
    vault::VaultDeleteObjectRequest r;
    r.object_id = "f1";
    r.object_ids = {"f1"};
    r.delete_now = true;
    r.sync_mutation_protocol_version = 2;
    r.expected_parent_object_id = "root";
    r.expected_object_version = 1;
    r.expected_metadata_generation = 2;
    r.expected_subtree = {{"a", "f1", 5, 6, true}};
    r.authorization_generation = "9";
    return r;
}

TEST(VaultPersistedMutationTest, EncodeThenStrictDecodeRoundTrips) {
    const vault::VaultMoveObjectRequest move = full_move();
    const std::optional<vault::VaultMoveObjectRequest> decoded_move =
        vault::vault_move_object_request_from_json(vault::vault_move_object_request_to_json(move));
    ASSERT_TRUE(decoded_move.has_value());
    EXPECT_EQ(decoded_move->object_id, "a");
    EXPECT_EQ(decoded_move->object_ids, (QList<QString>{"a", "b"}));
    EXPECT_EQ(decoded_move->authorization_generation, "12");
    EXPECT_EQ(decoded_move->expected_object_version, 4);
    ASSERT_EQ(decoded_move->metadata_updates.size(), 1);
    EXPECT_EQ(decoded_move->metadata_updates[0].encrypted_metadata.ciphertext_b64, "bW92ZWQ=");
    EXPECT_EQ(decoded_move->metadata_updates[0].encrypted_metadata.metadata_generation, 3);
    EXPECT_EQ(decoded_move->metadata_updates[0].name_lookup_token_version, 2);
    EXPECT_EQ(decoded_move->metadata_updates[0].search_index, move.metadata_updates[0].search_index);

    vault::VaultRenameObjectRequest rename;
    rename.object_id = "a";
    rename.encrypted_metadata = envelope("cmVu", 2);
    rename.name_lookup_token_b64 = "bmV3";
    rename.sync_mutation_protocol_version = 2;
    rename.expected_parent_object_id = "f1";
    rename.expected_object_version = 1;
    rename.expected_metadata_generation = 1;
    rename.allow_unchanged_name_lookup_token = true;
    rename.authorization_generation = "3";
    const auto decoded_rename =
        vault::vault_rename_object_request_from_json(vault::vault_rename_object_request_to_json(rename));
    ASSERT_TRUE(decoded_rename.has_value());
    EXPECT_TRUE(decoded_rename->allow_unchanged_name_lookup_token);
    EXPECT_EQ(decoded_rename->encrypted_metadata.ciphertext_b64, "cmVu");
    QJsonObject without_optional = vault::vault_rename_object_request_to_json(rename);
    without_optional.remove("name_lookup_token_version");
    without_optional.remove("allow_unchanged_name_lookup_token");
    const auto defaults = vault::vault_rename_object_request_from_json(without_optional);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->name_lookup_token_version, 1);
    EXPECT_FALSE(defaults->allow_unchanged_name_lookup_token);

    const auto decoded_delete =
        vault::vault_delete_object_request_from_json(vault::vault_delete_object_request_to_json(full_delete()));
    ASSERT_TRUE(decoded_delete.has_value());
    ASSERT_EQ(decoded_delete->expected_subtree.size(), 1);
    EXPECT_TRUE(decoded_delete->expected_subtree[0].expected_pending_delete);
    EXPECT_EQ(decoded_delete->expected_subtree[0].expected_metadata_generation, 6);
    EXPECT_TRUE(decoded_delete->delete_now);

    // Numbers stored as decimal strings read like numbers.
    QJsonObject strings = vault::vault_move_object_request_to_json(move);
    strings.insert("expected_object_version", "4");
    EXPECT_TRUE(vault::vault_move_object_request_from_json(strings).has_value());
}

TEST(VaultPersistedMutationTest, IncompleteOrForeignFormsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
    };
    const std::vector<Case> move_cases = {
        {"version 1", [](QJsonObject& o) { o.insert("sync_mutation_protocol_version", 1); }},
        {"version 3", [](QJsonObject& o) { o.insert("sync_mutation_protocol_version", 3); }},
        {"zero generation", [](QJsonObject& o) { o.insert("authorization_generation", "0"); }},
        {"leading-zero generation", [](QJsonObject& o) { o.insert("authorization_generation", "012"); }},
        {"generation as a number", [](QJsonObject& o) { o.insert("authorization_generation", 12); }},
        {"empty metadata updates", [](QJsonObject& o) { o.insert("metadata_updates", QJsonArray{}); }},
        {"update that is not an object", [](QJsonObject& o) { o.insert("metadata_updates", QJsonArray{1}); }},
        {"blank object ids", [](QJsonObject& o) { o.insert("object_ids", QJsonArray{" "}); }},
        {"no expected parent", [](QJsonObject& o) { o.remove("expected_parent_object_id"); }},
        {"zero expected version", [](QJsonObject& o) { o.insert("expected_object_version", 0); }},
    };
    for (const Case& c : move_cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = vault::vault_move_object_request_to_json(full_move());
        c.change(object);
        EXPECT_FALSE(vault::vault_move_object_request_from_json(object).has_value());
    }
    const std::vector<Case> delete_cases = {
        {"plain user delete without subtree", [](QJsonObject& o) { o.remove("expected_subtree"); }},
        {"subtree entry without parent",
         [](QJsonObject& o) { o.insert("expected_subtree", QJsonArray{QJsonObject{{"object_id", "a"}}}); }},
        {"version 1", [](QJsonObject& o) { o.insert("sync_mutation_protocol_version", 1); }},
        {"generation as a number", [](QJsonObject& o) { o.insert("authorization_generation", 9); }},
    };
    for (const Case& c : delete_cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = vault::vault_delete_object_request_to_json(full_delete());
        c.change(object);
        EXPECT_FALSE(vault::vault_delete_object_request_from_json(object).has_value());
    }
    vault::VaultRenameObjectRequest rename;
    rename.object_id = "a";
    rename.name_lookup_token_b64 = "bmV3";
    rename.expected_parent_object_id = "f1";
    rename.expected_object_version = 1;
    rename.expected_metadata_generation = 1;
    rename.authorization_generation = "3";
    for (const int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        rename.sync_mutation_protocol_version = version;
        EXPECT_EQ(vault::vault_rename_object_request_from_json(vault::vault_rename_object_request_to_json(rename))
                      .has_value(),
                  version == 2);
    }
    vault::VaultDeleteObjectRequest plain = full_delete();
    plain.sync_mutation_protocol_version = 0;
    EXPECT_FALSE(vault::vault_delete_object_request_from_json(vault::vault_delete_object_request_to_json(plain)));
}

// ---- One upload session against the service ----

vault::VaultPrepareUploadRequest three_block_upload() {
    vault::VaultPrepareUploadRequest request;
    request.authorization_generation = "7";
    vault::VaultUploadDirectoryRequest directory;
    directory.client_directory_id = " d1 ";
    directory.client_object_id = "dir-new";
    directory.parent_object_id = "root";
    directory.encrypted_metadata = envelope("ZGly");
    request.directories = {directory};
    vault::VaultUploadFileRequest file;
    file.parent_client_directory_id = "d1";
    file.encrypted_metadata = envelope("ZmlsZQ==");
    file.plain_byte_size = 10;
    file.block_size_bytes = 4;
    file.block_count = 3;
    file.wrapped_file_key_b64 = "a2V5";
    for (int index = 0; index < 3; ++index) {
        file.blocks.append({index, QStringLiteral("part-%1").arg(index), index < 2 ? 4 : 2, index < 2 ? 20 : 18,
                            "application/octet-stream"});
    }
    request.files = {file};
    return request;
}

QByteArray block_bytes(int index) {
    return QByteArray(index < 2 ? 20 : 18, static_cast<char>('a' + index));
}

vault::VaultUploadSessionRequest session_request(const QString& token, const QString& object_id, QList<int> indexes) {
    vault::VaultUploadSessionRequest request;
    request.upload_prepare_token = token;
    request.object_id = object_id;
    request.authorization_generation = "7";
    const vault::VaultPrepareUploadRequest all = three_block_upload();
    for (const int index : indexes) request.blocks.append(all.files[0].blocks[index]);
    return request;
}

TEST_F(VaultWritesTest, UploadSessionFromPrepareToListingAndDownload) {
    vault::VaultClient client(config());
    const vault::VaultPrepareUploadResult prepared = client.prepare_upload(kVaultId, three_block_upload());
    ASSERT_TRUE(prepared.ok) << prepared.error_message.toStdString();
    EXPECT_FALSE(prepared.upload_prepare_token.isEmpty());
    ASSERT_EQ(prepared.directories.size(), 1);
    EXPECT_EQ(prepared.directories[0].object_id, "dir-new");
    EXPECT_TRUE(prepared.directories[0].created);
    ASSERT_EQ(prepared.files.size(), 1);
    const vault::VaultPreparedUpload& file = prepared.files[0];
    ASSERT_EQ(file.uploads.size(), 3);
    const QJsonObject sent = json_of(service_.requests_to(kVaultPath + "/prepare-upload").last().body);
    EXPECT_EQ(sent.value("directories").toArray()[0].toObject().value("client_directory_id").toString(), "d1");
    EXPECT_FALSE(sent.value("directories").toArray()[0].toObject().contains("parent_client_directory_id"));
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const vault::VaultUploadTarget& target = file.uploads[index];
        EXPECT_EQ(target.block_index, index);
        EXPECT_EQ(target.method, "PUT");
        EXPECT_EQ(target.expires_in_seconds, 900);
        EXPECT_EQ(target.url.host(), service_.base_url().host());
        ASSERT_EQ(target.required_headers.size(), 2);
        EXPECT_EQ(target.required_headers[0].first, "Content-Type"); // key order
    }
    // Two of three blocks reach the store and are completed.
    for (int index = 0; index < 2; ++index) {
        const RawReply put = transfer("PUT", file.uploads[index].url, file.uploads[index].required_headers,
                                      block_bytes(index));
        EXPECT_EQ(put.status, 200);
    }
    vault::VaultCompleteUploadResult completed =
        client.complete_upload(kVaultId, session_request(prepared.upload_prepare_token, file.object_id, {0, 1}));
    ASSERT_TRUE(completed.ok) << completed.error_message.toStdString();
    EXPECT_FALSE(completed.ready_for_download);
    EXPECT_EQ(completed.remaining_block_indexes, (QList<std::int32_t>{2}));

    vault::VaultFinalizeUploadRequest finalize;
    finalize.object_id = file.object_id;
    finalize.upload_prepare_token = prepared.upload_prepare_token;
    finalize.authorization_generation = "7";
    finalize.expected_metadata_generation = 1;
    finalize.encrypted_metadata = envelope("ZmluYWw=", 1);
    finalize.encrypted_file_format = v1_format();
    vault::VaultFinalizeUploadResult missing = client.finalize_upload(kVaultId, finalize);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.http_status, 409);
    EXPECT_EQ(missing.error_code, "upload_incomplete");

    // The targets expire; a refresh hands out fresh ones for what is still missing.
    service_.with_state([](ServiceState& state) { state.vault.now_override = QDateTime::currentSecsSinceEpoch() + 1000; });
    EXPECT_EQ(transfer("PUT", file.uploads[2].url, file.uploads[2].required_headers, block_bytes(2)).status, 403);
    const vault::VaultRefreshUploadResult refreshed =
        client.refresh_upload(kVaultId, session_request(prepared.upload_prepare_token, file.object_id, {0, 1, 2}));
    ASSERT_TRUE(refreshed.ok) << refreshed.error_message.toStdString();
    EXPECT_EQ(refreshed.skipped_completed_block_indexes, (QList<std::int32_t>{0, 1}));
    EXPECT_EQ(refreshed.remaining_block_indexes, (QList<std::int32_t>{2}));
    ASSERT_EQ(refreshed.uploads.size(), 1);
    EXPECT_NE(refreshed.uploads[0].url, file.uploads[2].url);
    EXPECT_EQ(transfer("PUT", refreshed.uploads[0].url, refreshed.uploads[0].required_headers, block_bytes(2)).status,
              200);
    completed = client.complete_upload(kVaultId, session_request(prepared.upload_prepare_token, file.object_id, {2}));
    ASSERT_TRUE(completed.ok);
    EXPECT_TRUE(completed.ready_for_download);

    struct Refusal {
        const char* name;
        std::function<void(vault::VaultFinalizeUploadRequest&)> change;
        const char* error_code;
    };
    const std::vector<Refusal> refusals = {
        {"stale authorization generation", [](auto& r) { r.authorization_generation = "6"; },
         "vault_authorization_generation_stale"},
        {"wrong expected metadata generation", [](auto& r) { r.expected_metadata_generation = 5; },
         "metadata_generation_mismatch"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        vault::VaultFinalizeUploadRequest r = finalize;
        refusal.change(r);
        const vault::VaultFinalizeUploadResult result = client.finalize_upload(kVaultId, r);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, 409);
        EXPECT_EQ(result.error_code, refusal.error_code);
    }
    const vault::VaultFinalizeUploadResult finalized = client.finalize_upload(kVaultId, finalize);
    ASSERT_TRUE(finalized.ok) << finalized.error_message.toStdString();
    EXPECT_FALSE(finalized.idempotent);
    EXPECT_EQ(finalized.encrypted_file_format.manifest_auth_tag_b64, "dGFn");
    const vault::VaultFinalizeUploadResult again = client.finalize_upload(kVaultId, finalize);
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.idempotent);
    EXPECT_EQ(again.object_id, finalized.object_id);
    EXPECT_EQ(again.encrypted_file_format.format_id, "zorvanta-vault");
    EXPECT_EQ(again.encrypted_metadata.ciphertext_b64, "ZmluYWw=");

    const vault::VaultBrowseResult listing = client.browser(kVaultId, "dir-new", {}, {});
    ASSERT_TRUE(listing.ok) << listing.error_message.toStdString();
    ASSERT_EQ(listing.listing.entries.size(), 1);
    EXPECT_EQ(listing.listing.entries[0].object_id, file.object_id);
    EXPECT_EQ(listing.listing.entries[0].version, 1);
    EXPECT_EQ(listing.listing.entries[0].encrypted_metadata.ciphertext_b64, "ZmluYWw=");

    // Download windows: stored key, format and envelope, fresh signed URLs each call, exact bytes.
    vault::VaultDownloadPrepareRequest download;
    download.object_id = file.object_id;
    download.max_blocks = 2;
    download.expected_object_version = 1;
    const vault::VaultDownloadPreparation first = client.prepare_download(kVaultId, download);
    ASSERT_TRUE(first.ok) << first.error_message.toStdString();
    EXPECT_EQ(first.wrapped_file_key_b64, "a2V5");
    EXPECT_EQ(first.object_version, 1);
    EXPECT_EQ(first.block_count, 3);
    EXPECT_EQ(first.next_block_index, 2);
    EXPECT_TRUE(first.has_more_blocks);
    EXPECT_EQ(first.encrypted_file_format.manifest_auth_tag_b64, "dGFn");
    EXPECT_EQ(first.encrypted_metadata.ciphertext_b64, "ZmluYWw=");
    ASSERT_EQ(first.blocks.size(), 2);
    const vault::VaultDownloadPreparation repeat = client.prepare_download(kVaultId, download);
    ASSERT_EQ(repeat.blocks.size(), 2);
    EXPECT_NE(repeat.blocks[0].url, first.blocks[0].url);
    for (int index = 0; index < 2; ++index) {
        const RawReply got = transfer("GET", first.blocks[index].url, {}, {});
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, block_bytes(index));
    }
    download.start_block_index = 2;
    const vault::VaultDownloadPreparation last = client.prepare_download(kVaultId, download);
    ASSERT_EQ(last.blocks.size(), 1);
    EXPECT_FALSE(last.has_more_blocks);
    EXPECT_EQ(last.blocks[0].plain_byte_size, 2);
    download.expected_object_version = 2;
    const vault::VaultDownloadPreparation changed = client.prepare_download(kVaultId, download);
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.http_status, 409);
}

TEST_F(VaultWritesTest, ObjectStoreRefusesUnsignedExpiredAndHeaderlessTransfers) {
    vault::VaultClient client(config());
    const vault::VaultPrepareUploadResult prepared = client.prepare_upload(kVaultId, three_block_upload());
    ASSERT_TRUE(prepared.ok);
    const vault::VaultUploadTarget target = prepared.files[0].uploads[0];
    QUrl altered = target.url;
    QUrlQuery query(altered);
    const QString sig = query.queryItemValue("sig");
    query.removeQueryItem("sig");
    query.addQueryItem("sig", QString(sig).replace(0, 1, sig.startsWith('0') ? "1" : "0"));
    altered.setQuery(query);
    struct Case {
        const char* name;
        QUrl url;
        QList<QPair<QString, QString>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"altered signature", altered, target.required_headers, 403},
        {"missing required header", target.url, {target.required_headers[0]}, 403},
        {"signed for another method", target.url, target.required_headers, 403}, // sent as GET below
        {"as signed", target.url, target.required_headers, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray method = QByteArray(c.name) == "signed for another method" ? "GET" : "PUT";
        EXPECT_EQ(transfer(method, c.url, c.headers, block_bytes(0)).status, c.status);
    }
    service_.with_state([](ServiceState& state) { state.vault.now_override = QDateTime::currentSecsSinceEpoch() + 901; });
    EXPECT_EQ(transfer("PUT", target.url, target.required_headers, block_bytes(0)).status, 403); // expired
    const QString path = target.url.path();
    QList<RecordedRequest> recorded = service_.requests_to(path);
    ASSERT_EQ(recorded.size(), 5);
    recorded.removeLast();
    EXPECT_EQ(recorded.last().header("X-Zorvanta-Blob-Guid"), "part-0"); // recorded with its headers
    EXPECT_EQ(recorded.last().body, block_bytes(0));
}

TEST_F(VaultWritesTest, ObjectStoreSwitchesMisbehavePerBlock) {
    vault::VaultClient client(config());
    const vault::VaultPrepareUploadResult prepared = client.prepare_upload(kVaultId, three_block_upload());
    ASSERT_TRUE(prepared.ok);
    const vault::VaultUploadTarget target = prepared.files[0].uploads[0];
    ASSERT_EQ(transfer("PUT", target.url, target.required_headers, block_bytes(0)).status, 200);
    ASSERT_TRUE(client.complete_upload(kVaultId, session_request(prepared.upload_prepare_token,
                                                                 prepared.files[0].object_id, {0})).ok);
    // A GET URL for the stored block, signed as the service signs its download windows.
    QUrl get_url;
    service_.with_state([&](ServiceState& state) {
        state.vault.vaults[0].objects.append(VaultWritesTest::object("peek", "root", "file"));
        VaultStandInObject& peek = state.vault.vaults[0].objects.last();
        peek.block_keys = {prepared.files[0].object_id + "/part-0"};
        peek.block_size_bytes = 4;
        peek.plain_byte_size = 4;
    });
    vault::VaultDownloadPrepareRequest download;
    download.object_id = "peek";
    const vault::VaultDownloadPreparation window = client.prepare_download(kVaultId, download);
    ASSERT_TRUE(window.ok);
    ASSERT_EQ(window.blocks.size(), 1);
    get_url = window.blocks[0].url;
    ASSERT_EQ(raw_get(get_url).right(20), block_bytes(0));

    struct Case {
        const char* name;
        VaultObjectStoreFault fault;
        std::function<void(const QByteArray& head, const QByteArray& body)> check;
    };
    const QByteArray stored = block_bytes(0);
    const std::vector<Case> cases = {
        {"5xx with JSON", {503, "application/json", 0, 0},
         [](const QByteArray& head, const QByteArray& body) {
             EXPECT_TRUE(head.startsWith("HTTP/1.1 503"));
             EXPECT_TRUE(head.contains("Content-Type: application/json"));
             EXPECT_TRUE(body.contains("storage_unavailable"));
         }},
        {"5xx with HTML", {502, "text/html", 0, 0},
         [](const QByteArray& head, const QByteArray& body) {
             EXPECT_TRUE(head.startsWith("HTTP/1.1 502"));
             EXPECT_TRUE(body.startsWith("<html>"));
         }},
        {"5xx with octet-stream", {500, "application/octet-stream", 0, 0},
         [](const QByteArray& head, const QByteArray&) {
             EXPECT_TRUE(head.contains("Content-Type: application/octet-stream"));
         }},
        {"one byte flipped", {0, {}, 1, 0},
         [&](const QByteArray&, const QByteArray& body) {
             ASSERT_EQ(body.size(), stored.size());
             EXPECT_EQ(body.mid(1), stored.mid(1));
             EXPECT_EQ(body[0] ^ stored[0], 1);
         }},
        {"one byte short", {0, {}, 2, 0},
         [&](const QByteArray&, const QByteArray& body) { EXPECT_EQ(body, stored.left(stored.size() - 1)); }},
        {"one byte long", {0, {}, 3, 0},
         [&](const QByteArray&, const QByteArray& body) { EXPECT_EQ(body, stored + "Z"); }},
        {"missing Content-Length", {0, {}, 0, 1},
         [&](const QByteArray& head, const QByteArray& body) {
             EXPECT_FALSE(head.contains("Content-Length"));
             EXPECT_EQ(body, stored);
         }},
        {"invalid Content-Length", {0, {}, 0, 2},
         [](const QByteArray& head, const QByteArray&) { EXPECT_TRUE(head.contains("Content-Length: 12abc")); }},
        {"duplicate Content-Length", {0, {}, 0, 3},
         [](const QByteArray& head, const QByteArray&) {
             EXPECT_TRUE(head.contains("Content-Length: 20\r\n"));
             EXPECT_TRUE(head.contains("Content-Length: 21\r\n"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.with_state([&](ServiceState& state) { state.vault.object_store_faults.insert("part-0", c.fault); });
        const QByteArray raw = raw_get(get_url);
        const int split = raw.indexOf("\r\n\r\n");
        ASSERT_GT(split, 0) << raw.toStdString();
        c.check(raw.left(split + 2), raw.mid(split + 4));
    }
    service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });

    // Slow and stalled transfers, under a client time-out.
    struct TimingCase {
        const char* name;
        VaultObjectStoreFault fault;
        QByteArray method;
        bool completes;
    };
    VaultObjectStoreFault slow;
    slow.bytes_per_second = 40; // 20 bytes in about half a second
    VaultObjectStoreFault stalled;
    stalled.stall = true;
    const std::vector<TimingCase> timing = {
        {"slow download", slow, "GET", true},
        {"stalled download", stalled, "GET", false},
        {"stalled upload", stalled, "PUT", false},
    };
    for (const TimingCase& c : timing) {
        SCOPED_TRACE(c.name);
        service_.with_state([&](ServiceState& state) { state.vault.object_store_faults.insert("part-0", c.fault); });
        QNetworkAccessManager network;
        const QUrl url = c.method == "GET" ? get_url : target.url;
        QNetworkRequest request(url);
        for (const auto& [name, value] : target.required_headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
        request.setTransferTimeout(1500);
        QElapsedTimer elapsed;
        elapsed.start();
        QNetworkReply* reply = network.sendCustomRequest(request, c.method, c.method == "PUT" ? stored : QByteArray());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error() == QNetworkReply::NoError, c.completes);
        if (c.completes) {
            EXPECT_EQ(reply->readAll(), stored);
            EXPECT_GE(elapsed.elapsed(), 300);
        }
        reply->deleteLater();
    }
    service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });
    // The per-path fault cuts one block's reply mid-body.
    service_.set_fault(get_url.path(), Fault{0, true, std::nullopt});
    const RawReply cut = transfer("GET", get_url, {}, {});
    EXPECT_NE(cut.error, QNetworkReply::NoError);
    service_.clear_faults();
    EXPECT_EQ(transfer("GET", get_url, {}, {}).body, stored); // exactly the bytes received
}

// ---- Reply rules over canned replies ----

TEST_F(VaultWritesTest, PrepareUploadChecksProposedIdsAndReadsTargets) {
    vault::VaultClient client(config());
    vault::VaultPrepareUploadRequest request;
    vault::VaultUploadDirectoryRequest directory;
    directory.client_directory_id = " d1 ";
    directory.client_object_id = "n1";
    request.directories = {directory};
    const QByteArray mismatch =
        R"({"vault_id":"v","upload_prepare_token":"t","directories":[{"client_directory_id":"d1","object_id":"x","created":true}],"files":[{"object_id":"f"}]})";
    service_.set_fault(kVaultPath + "/prepare-upload", Fault{0, false, raw_json(200, mismatch)});
    vault::VaultPrepareUploadResult result = client.prepare_upload(kVaultId, request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_message, "Vault folder preparation returned an unexpected object ID.");
    EXPECT_EQ(result.upload_prepare_token, "t");
    EXPECT_EQ(result.directories.size(), 1);
    EXPECT_TRUE(result.files.isEmpty());

    vault::VaultIntakePrepareUploadRequest intake_request;
    vault::VaultIntakeUploadDirectoryRequest intake_directory;
    intake_directory.client_directory_id = "d1";
    intake_directory.client_object_id = " n1 ";
    intake_request.directories = {intake_directory};
    service_.set_fault(kIntakePath + "/prepare-upload", Fault{0, false, raw_json(200, mismatch)});
    result = client.public_vault_intake_prepare_upload(kIntakeId, intake_request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_message, "Vault Intake folder preparation returned an unexpected object ID.");

    const QByteArray targets = R"({"files":[{"object_id":"f","block_count":"3","uploads":[
        {"blob_guid":"part-7"},{"blob_guid":"chunk-7","method":null},
        {"block_index":3,"method":" put ","required_headers":{"x-b":"2","x-a":5}},7]}]})";
    service_.set_fault(kVaultPath + "/prepare-upload", Fault{0, false, raw_json(200, targets)});
    result = client.prepare_upload(kVaultId, request);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.files.size(), 1);
    EXPECT_EQ(result.files[0].block_count, 0); // strings do not count
    const QList<vault::VaultUploadTarget>& uploads = result.files[0].uploads;
    ASSERT_EQ(uploads.size(), 3);
    EXPECT_EQ(uploads[0].block_index, 7);
    EXPECT_EQ(uploads[1].block_index, -1);
    EXPECT_EQ(uploads[1].method, "PUT");
    EXPECT_EQ(uploads[2].block_index, 3);
    EXPECT_EQ(uploads[2].method, "put");
    EXPECT_EQ(uploads[2].required_headers,
              (QList<QPair<QString, QString>>{{"x-a", ""}, {"x-b", "2"}}));

    const auto ints = vault::int_list_from_json(QJsonDocument::fromJson("[1,\"2\",3.5,4,true]").array());
    EXPECT_EQ(ints, (QList<std::int32_t>{1, 0, 0, 4, 0}));
}

TEST_F(VaultWritesTest, PrepareDownloadClampsAndRequiresAnObjectVersion) {
    vault::VaultClient client(config());
    vault::VaultDownloadPrepareRequest request;
    request.object_id = "a";
    request.start_block_index = -3;
    request.max_blocks = 0;
    request.scope_object_id = "  ";
    service_.set_fault(kVaultPath + "/prepare-download",
                       Fault{0, false, raw_json(200, R"({"object_version":1,"block_count":20,"start_block_index":8,
                           "blocks":[{},{},{},{},5],"encrypted_file_format":null})")});
    vault::VaultDownloadPreparation result = client.prepare_download(kVaultId, request);
    const QJsonObject body = json_of(last_request().body);
    EXPECT_EQ(body.value("start_block_index"), QJsonValue(0));
    EXPECT_EQ(body.value("max_blocks"), QJsonValue(1));
    EXPECT_FALSE(body.contains("scope_object_id"));
    EXPECT_FALSE(body.contains("expected_object_version"));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.blocks.size(), 4);
    EXPECT_EQ(result.next_block_index, 12);
    EXPECT_TRUE(result.has_more_blocks);
    EXPECT_EQ(result.key_wrap_version, 1);
    EXPECT_TRUE(result.has_encrypted_file_format);
    EXPECT_FALSE(result.encrypted_file_format_is_object);
    for (const char* version : {"0", "\"3\"", "2.5"}) {
        SCOPED_TRACE(version);
        service_.set_fault(kVaultPath + "/prepare-download",
                           Fault{0, false, raw_json(200, QByteArray(R"({"object_version":)") + version + "}")});
        result = client.prepare_download(kVaultId, request);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error_message, "Vault download response has an invalid object version.");
    }
}

QJsonObject authorization_reply(bool validate) {
    QJsonObject reply{{"capture_identity", QString(64, QChar('a'))},
                      {"protocol_version", 1},
                      {"object_version", 3},
                      {"metadata_generation", 2},
                      {"vault_id", kVaultId},
                      {"object_id", "a"},
                      {"parent_object_id", "f1"},
                      {"authorization_generation", "7"}};
    if (validate) {
        reply.insert("validated", true);
    } else {
        reply.insert("scope_object_id", "");
        reply.insert("blocks", QJsonArray{QJsonObject{{"block_index", 0}, {"url", "https://x/0"}}});
    }
    return reply;
}

TEST_F(VaultWritesTest, VerificationExportAuthorizationChecksEveryBoundValue) {
    vault::VaultVerificationExportRequest request;
    request.object_id = "a";
    request.expected_parent_object_id = "f1";
    request.expected_object_version = 3;
    request.expected_metadata_generation = 2;
    request.max_blocks = 4;
    const QString mismatch = QStringLiteral("Verification export response did not match its authorized capture.");
    struct Case {
        const char* name;
        bool validate;
        int status;
        std::function<void(QJsonObject&)> change;
        QString generation;
        QString error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"prepare as authorized", false, 200, [](QJsonObject&) {}, "7", {}},
        {"validate as authorized", true, 200, [](QJsonObject&) {}, "7", {}},
        {"201 is refused", false, 201, [](QJsonObject&) {}, "7", "Could not authorize verification export."},
        {"a tenth key", true, 200, [](QJsonObject& o) { o.insert("extra", 1); }, "7",
         "Verification export validation response is invalid."},
        {"validated false", true, 200, [](QJsonObject& o) { o.insert("validated", false); }, "7",
         "Verification export validation response is invalid."},
        {"upper-case capture", false, 200,
         [](QJsonObject& o) { o.insert("capture_identity", QString(64, QChar('A'))); }, "7", mismatch},
        {"short capture", false, 200, [](QJsonObject& o) { o.insert("capture_identity", QString(63, QChar('a'))); },
         "7", mismatch},
        {"other version", false, 200, [](QJsonObject& o) { o.insert("object_version", 4); }, "7", mismatch},
        {"other parent", false, 200, [](QJsonObject& o) { o.insert("parent_object_id", "root"); }, "7", mismatch},
        {"protocol 2", false, 200, [](QJsonObject& o) { o.insert("protocol_version", 2); }, "7", mismatch},
        {"other generation", false, 200, [](QJsonObject& o) { o.insert("authorization_generation", "8"); }, "7",
         mismatch},
        {"client without generation", false, 200, [](QJsonObject&) {}, "", mismatch},
        {"changed scope", false, 200, [](QJsonObject& o) { o.insert("scope_object_id", "f1"); }, "7",
         "Verification export scope changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = authorization_reply(c.validate);
        c.change(reply);
        const QString action = c.validate ? "validate-verification-export" : "prepare-verification-export";
        service_.set_fault(kVaultPath + "/" + action, Fault{0, false, json_reply_of(c.status, reply)});
        vault::VaultClientConfig cfg = config();
        cfg.authorization_generation = c.generation;
        vault::VaultClient client(cfg);
        const vault::VaultVerificationExportAuthorization result =
            client.authorize_verification_export(kVaultId, request, c.validate);
        EXPECT_EQ(result.ok, c.error.isEmpty()) << result.error_message.toStdString();
        EXPECT_EQ(result.error_message, c.error);
        const QJsonObject body = json_of(last_request().body);
        EXPECT_EQ(body.contains("max_blocks"), !c.validate);
        EXPECT_FALSE(body.contains("capture_identity"));
        if (result.ok) {
            EXPECT_EQ(result.metadata_generation, 2);
            EXPECT_EQ(result.object_version, 3);
            EXPECT_EQ(result.blocks.size(), c.validate ? 0 : 1);
        }
    }
}

// ---- The public Vault Intake ----

TEST_F(VaultWritesTest, IntakeBodiesCarryWhatTheIntakeAsksOfASender) {
    vault::VaultClient client(config());
    vault::VaultIntakePrepareUploadRequest prepare;
    prepare.access_code = "  " + kSeededAccessCode + "  ";
    prepare.sender_note = "   ";
    prepare.turnstile_response = " " + kTurnstileValue + " ";
    vault::VaultIntakeUploadDirectoryRequest directory;
    directory.client_directory_id = "d1";
    directory.parent_object_id = " box-root ";
    directory.parent_client_directory_id = " d0 ";
    prepare.directories = {directory};
    vault::VaultIntakeUploadFileRequest file;
    file.parent_client_directory_id = "d1";
    file.sealed_file_key_b64 = "c2VhbGVk";
    prepare.files = {file};
    client.public_vault_intake_prepare_upload(kIntakeId, prepare);
    QJsonObject body = json_of(last_request().body);
    EXPECT_EQ(body.value("access_code").toString(), kSeededAccessCode);
    EXPECT_FALSE(body.contains("sender_note"));
    EXPECT_EQ(body.value("cf-turnstile-response").toString(), kTurnstileValue);
    EXPECT_FALSE(body.contains("upload_prepare_token"));
    const QJsonObject row = body.value("directories").toArray()[0].toObject();
    EXPECT_EQ(row.value("parent_object_id").toString(), "box-root");
    EXPECT_EQ(row.value("parent_client_directory_id").toString(), "d0");
    const QJsonObject file_row = body.value("files").toArray()[0].toObject();
    EXPECT_EQ(file_row.value("sealed_file_key_b64").toString(), "c2VhbGVk");
    EXPECT_FALSE(file_row.contains("search_index"));
    EXPECT_FALSE(file_row.contains("wrapped_file_key_b64"));

    prepare.upload_prepare_token = "upt-x";
    client.public_vault_intake_prepare_upload(kIntakeId, prepare);
    body = json_of(last_request().body);
    EXPECT_EQ(body.value("upload_prepare_token").toString(), "upt-x");
    EXPECT_FALSE(body.contains("cf-turnstile-response")); // never both
    prepare.upload_prepare_token.clear();
    prepare.turnstile_response = "  ";
    client.public_vault_intake_prepare_upload(kIntakeId, prepare);
    body = json_of(last_request().body);
    EXPECT_FALSE(body.contains("upload_prepare_token"));
    EXPECT_FALSE(body.contains("cf-turnstile-response"));

    vault::VaultFinalizeUploadRequest finalize;
    finalize.object_id = "f";
    finalize.upload_prepare_token = "base";
    finalize.intake_upload_prepare_token = "intake";
    finalize.sender_note = " " + kSeededSenderNote + " ";
    client.public_vault_intake_finalize_upload(kIntakeId, finalize);
    body = json_of(last_request().body);
    EXPECT_EQ(body.value("upload_prepare_token").toString(), "intake");
    EXPECT_EQ(body.value("sender_note").toString(), kSeededSenderNote);
    EXPECT_FALSE(body.contains("access_code"));
    EXPECT_FALSE(body.contains("encrypted_sender_note"));
    finalize.intake_upload_prepare_token.clear();
    finalize.encrypted_sender_note = vault::VaultIntakeSenderNoteEnvelope{};
    client.public_vault_intake_finalize_upload(kIntakeId, finalize);
    body = json_of(last_request().body);
    EXPECT_EQ(body.value("upload_prepare_token").toString(), "base");
    EXPECT_TRUE(body.value("encrypted_sender_note").isObject());

    vault::VaultIntakeUploadSessionRequest session;
    session.object_id = "f";
    session.access_code = " " + kSeededAccessCode + "\t";
    session.sender_note = "  " + kSeededSenderNote;
    session.upload_prepare_token = " upt-1 ";
    session.blocks = {{0, "", 1, 2, "application/octet-stream"}};
    client.public_vault_intake_complete_upload(kIntakeId, session);
    body = json_of(last_request().body);
    EXPECT_EQ(sorted_keys(body), sorted({"object_id", "blocks", "sender_note", "access_code", "upload_prepare_token"}));
    EXPECT_EQ(body.value("access_code").toString(), kSeededAccessCode);
    EXPECT_EQ(body.value("sender_note").toString(), kSeededSenderNote);
    EXPECT_EQ(body.value("upload_prepare_token").toString(), " upt-1 "); // the token exactly as held
    EXPECT_FALSE(body.value("blocks").toArray()[0].toObject().contains("blob_guid"));

    // Only the client's configured generation can reach an Intake request.
    for (const RecordedRequest& request : service_.requests()) {
        EXPECT_EQ(request.header("X-Zorvanta-Vault-Authorization-Generation"), "7") << request.path.toStdString();
    }
}

TEST_F(VaultWritesTest, IntakeUploadWithBrowserVerification) {
    vault::VaultClient client(config());
    const vault::VaultIntakeManifestResult manifest = client.public_vault_intake_manifest(kIntakeId);
    ASSERT_TRUE(manifest.ok) << manifest.error_message.toStdString();
    EXPECT_EQ(manifest.name, "Drop box");
    EXPECT_EQ(manifest.vault_intake_public_key_b64, "cHVibGlj");
    EXPECT_TRUE(manifest.settings.require_access_code);
    EXPECT_EQ(last_request().encoded_path, "/api/v1/vault-intake/in%201");

    const vault::VaultIntakeVerificationChallenge challenge =
        client.public_vault_intake_create_verification_challenge(kIntakeId);
    ASSERT_TRUE(challenge.ok) << challenge.error_message.toStdString();
    EXPECT_EQ(challenge.challenge_url.scheme(), "https");
    EXPECT_EQ(challenge.challenge_url.port(), service_.base_url().port());
    EXPECT_TRUE(challenge.challenge_url.path().endsWith("/verify/" + challenge.challenge_id));
    EXPECT_GT(challenge.expires_at, 0); // sent as a decimal string
    EXPECT_EQ(json_of(last_request().body), QJsonObject{});

    vault::VaultIntakePrepareUploadRequest prepare;
    prepare.access_code = kSeededAccessCode;
    prepare.sender_note = kSeededSenderNote;
    prepare.upload_prepare_token = challenge.upload_prepare_token;
    vault::VaultIntakeUploadFileRequest file;
    file.plain_byte_size = 4;
    file.block_size_bytes = 4;
    file.block_count = 1;
    file.sealed_file_key_b64 = "c2VhbGVk";
    file.encrypted_metadata = envelope("aW50YWtl");
    file.blocks = {{0, "part-0", 4, 20, "application/octet-stream"}};
    prepare.files = {file};
    EXPECT_EQ(client.public_vault_intake_prepare_upload(kIntakeId, prepare).http_status, 403); // still pending

    struct StatusCase {
        const char* state;
        bool verified;
    };
    for (const StatusCase& c : {StatusCase{"expired", false}, StatusCase{"failed", false}, StatusCase{"verified", true}}) {
        SCOPED_TRACE(c.state);
        service_.with_state([&](ServiceState& state) {
            state.vault.find_intake(kIntakeId)->challenges[0].status = QString::fromLatin1(c.state);
        });
        const vault::VaultIntakeVerificationStatus status =
            client.public_vault_intake_verification_challenge_status(kIntakeId, challenge.challenge_id);
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(status.status, c.state);
        EXPECT_EQ(status.verified, c.verified);
    }

    struct Refusal {
        const char* name;
        std::function<void(vault::VaultIntakePrepareUploadRequest&)> change;
        int status;
    };
    const std::vector<Refusal> refusals = {
        {"wrong access code", [](auto& r) { r.access_code = "nope"; }, 403},
        {"missing sender note", [](auto& r) { r.sender_note.clear(); }, 400},
        {"wrong verification value", [](auto& r) { r.upload_prepare_token.clear(); r.turnstile_response = "x"; }, 403},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        vault::VaultIntakePrepareUploadRequest r = prepare;
        refusal.change(r);
        EXPECT_EQ(client.public_vault_intake_prepare_upload(kIntakeId, r).http_status, refusal.status);
    }
    vault::VaultIntakePrepareUploadRequest by_value = prepare;
    by_value.upload_prepare_token.clear();
    by_value.turnstile_response = kTurnstileValue;
    EXPECT_TRUE(client.public_vault_intake_prepare_upload(kIntakeId, by_value).ok);

    const vault::VaultPrepareUploadResult prepared = client.public_vault_intake_prepare_upload(kIntakeId, prepare);
    ASSERT_TRUE(prepared.ok) << prepared.error_message.toStdString();
    EXPECT_EQ(prepared.upload_prepare_token, challenge.upload_prepare_token);
    const vault::VaultUploadTarget target = prepared.files[0].uploads[0];
    ASSERT_EQ(transfer("PUT", target.url, target.required_headers, block_bytes(0)).status, 200);
    vault::VaultIntakeUploadSessionRequest session;
    session.access_code = kSeededAccessCode;
    session.sender_note = kSeededSenderNote;
    session.upload_prepare_token = prepared.upload_prepare_token;
    session.object_id = prepared.files[0].object_id;
    session.blocks = file.blocks;
    const vault::VaultRefreshUploadResult refreshed = client.public_vault_intake_refresh_upload(kIntakeId, session);
    ASSERT_TRUE(refreshed.ok) << refreshed.error_message.toStdString();
    EXPECT_EQ(refreshed.uploads.size(), 1);
    const vault::VaultCompleteUploadResult completed = client.public_vault_intake_complete_upload(kIntakeId, session);
    ASSERT_TRUE(completed.ok) << completed.error_message.toStdString();
    EXPECT_TRUE(completed.ready_for_download);
    vault::VaultFinalizeUploadRequest finalize;
    finalize.object_id = session.object_id;
    finalize.access_code = kSeededAccessCode;
    finalize.sender_note = kSeededSenderNote;
    finalize.intake_upload_prepare_token = prepared.upload_prepare_token;
    finalize.expected_metadata_generation = 1;
    finalize.encrypted_metadata = envelope("c2VhbGVkbWV0YQ==");
    finalize.encrypted_file_format = v1_format();
    const vault::VaultFinalizeUploadResult finalized = client.public_vault_intake_finalize_upload(kIntakeId, finalize);
    ASSERT_TRUE(finalized.ok) << finalized.error_message.toStdString();
    EXPECT_EQ(finalized.vault_id, "box");
    bool stored = false;
    service_.with_state([&](ServiceState& state) {
        for (const VaultStandInObject& object : state.vault.find("box")->objects) {
            stored = stored || (object.object_id == finalized.object_id && object.wrapped_file_key_b64 == "c2VhbGVk");
        }
    });
    EXPECT_TRUE(stored);
}

TEST_F(VaultWritesTest, ChallengeStatusAndManifestFailures) {
    struct Case {
        const char* name;
        CannedReply reply;
        const char* status;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"503", raw_json(503, R"({"error":"down"})"), "server_error", false},
        {"404", raw_json(404, R"({"error":"gone"})"), "unknown", false},
        {"429", raw_json(429, R"({"error":"slow_down"})"), "network_error", false},
        {"status verified, flag false", raw_json(200, R"({"status":"verified","verified":false})"), "verified", true},
        {"status in another case", raw_json(200, R"({"status":"Verified"})"), "Verified", false},
    };
    vault::VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_fault(kIntakePath + "/verification-challenges/ch 1/status", Fault{0, false, c.reply});
        const vault::VaultIntakeVerificationStatus status =
            client.public_vault_intake_verification_challenge_status(kIntakeId, "ch 1");
        EXPECT_EQ(status.status, c.status);
        EXPECT_EQ(status.verified, c.verified);
        EXPECT_EQ(status.http_status, c.reply.status);
    }
    EXPECT_EQ(last_request().encoded_path, "/api/v1/vault-intake/in%201/verification-challenges/ch%201/status");
}

TEST_F(VaultWritesTest, ManifestTimeOutGivesTheTimeOutText) {
    vault::VaultClientConfig cfg = config();
    cfg.timeout_ms = 200;
    vault::VaultClient client(cfg);
    service_.set_fault(kIntakePath, Fault{1500, false, std::nullopt});
    const vault::VaultIntakeManifestResult manifest = client.public_vault_intake_manifest(kIntakeId);
    EXPECT_FALSE(manifest.ok);
    EXPECT_EQ(manifest.http_status, 0);
    EXPECT_EQ(manifest.error_message, "Network timeout after 200 ms.");
    EXPECT_TRUE(manifest.settings.require_human_verification); // defaults kept
}

TEST_F(VaultWritesTest, SessionCallsArePacedAndChallengeCreationIsNot) {
    for (const char* op : {"prepare_upload", "refresh_upload", "complete_upload", "finalize_upload",
                           "public_vault_intake_prepare_upload", "public_vault_intake_refresh_upload",
                           "public_vault_intake_complete_upload", "public_vault_intake_finalize_upload"}) {
        EXPECT_TRUE(vault::is_upload_session_op(op)) << op;
    }
    EXPECT_FALSE(vault::is_upload_session_op("public_vault_intake_create_verification_challenge"));
    EXPECT_FALSE(vault::is_upload_session_op("prepare_download"));

    vault::VaultClientConfig cfg = config();
    // A long interval, so that an unpaced pair stays well apart from it even on a busy machine.
    cfg.upload_api_pacer = std::make_shared<vault::VaultUploadApiPacer>(1000);
    vault::VaultClient client(cfg);
    QElapsedTimer elapsed;
    elapsed.start();
    client.public_vault_intake_create_verification_challenge(kIntakeId);
    client.public_vault_intake_create_verification_challenge(kIntakeId);
    EXPECT_LT(elapsed.elapsed(), 800);
    vault::VaultIntakeUploadSessionRequest session;
    client.public_vault_intake_complete_upload(kIntakeId, session);
    client.public_vault_intake_refresh_upload(kIntakeId, session);
    const QList<RecordedRequest> complete = service_.requests_to(kIntakePath + "/complete-upload");
    const QList<RecordedRequest> refresh = service_.requests_to(kIntakePath + "/refresh-upload");
    ASSERT_EQ(complete.size(), 1);
    ASSERT_EQ(refresh.size(), 1);
    EXPECT_GE(refresh[0].received_at_ms - complete[0].received_at_ms, 1000 - 5); // clock granularity
}

TEST_F(VaultWritesTest, ChildRunsAnIntakeUpload) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    vault::VaultClient client(config());
    vault::VaultIntakePrepareUploadRequest prepare;
    prepare.access_code = " " + kSeededAccessCode + " ";
    prepare.sender_note = " " + kSeededSenderNote + " ";
    prepare.turnstile_response = kTurnstileValue;
    client.public_vault_intake_prepare_upload(kIntakeId, prepare);
    vault::VaultIntakeUploadSessionRequest session;
    session.access_code = kSeededAccessCode;
    session.sender_note = kSeededSenderNote;
    client.public_vault_intake_complete_upload(kIntakeId, session);
    vault::VaultFinalizeUploadRequest finalize;
    finalize.access_code = kSeededAccessCode;
    finalize.sender_note = kSeededSenderNote;
    client.public_vault_intake_finalize_upload(kIntakeId, finalize);
}

TEST_F(VaultWritesTest, AccessCodeAndSenderNoteNeverReachTheLog) {
    const QString log = zorvan::test_support::capture_child_log("VaultWritesTest.ChildRunsAnIntakeUpload");
    EXPECT_EQ(log.count("desktop_vault http op=public_vault_intake_"), 3) << log.toStdString();
    EXPECT_FALSE(log.contains(kSeededAccessCode)) << log.toStdString();
    EXPECT_FALSE(log.contains(kSeededSenderNote)) << log.toStdString();
    EXPECT_FALSE(log.contains("SEEDED")) << log.toStdString();
}

// ---- Empty successes and the other object changes ----

TEST_F(VaultWritesTest, EmptySuccessIsRefusedOrReadFromFallbacksPerOperation) {
    vault::VaultClient client(config());
    struct Case {
        const char* name;
        QString path;
        std::function<vault::VaultRequestOutcome()> call;
        QString refusal; // empty: a 200 with "{}" is a success
    };
    vault::VaultUploadSessionRequest session;
    vault::VaultIntakeUploadSessionRequest intake_session;
    const std::vector<Case> cases = {
        {"complete", kVaultPath + "/complete-upload", [&] { return vault::VaultRequestOutcome(client.complete_upload(kVaultId, session)); },
         "Could not complete Vault upload."},
        {"finalize", kVaultPath + "/finalize-upload", [&] { return vault::VaultRequestOutcome(client.finalize_upload(kVaultId, {})); },
         "Could not finalize Vault upload."},
        {"prepare", kVaultPath + "/prepare-upload", [&] { return vault::VaultRequestOutcome(client.prepare_upload(kVaultId, {})); },
         "Could not prepare Vault upload."},
        {"refresh", kVaultPath + "/refresh-upload", [&] { return vault::VaultRequestOutcome(client.refresh_upload(kVaultId, session)); },
         "Could not refresh Vault upload."},
        {"delete logo", kVaultPath + "/branding/logo", [&] { return vault::VaultRequestOutcome(client.delete_branding_logo(kVaultId)); },
         "Could not remove Vault branding logo."},
        {"update metadata", kVaultPath + "/objects/a/metadata",
         [&] { return vault::VaultRequestOutcome(client.update_object_metadata(kVaultId, "a", {})); },
         "Could not update Vault object metadata."},
        {"replace search index", kVaultPath + "/objects/a/search-index:replace",
         [&] { return vault::VaultRequestOutcome(client.replace_object_search_index(kVaultId, "a", {})); },
         "Could not replace Vault search index."},
        {"intake refresh", kIntakePath + "/refresh-upload",
         [&] { return vault::VaultRequestOutcome(client.public_vault_intake_refresh_upload(kIntakeId, intake_session)); },
         "Could not refresh Vault Intake upload."},
        {"intake complete", kIntakePath + "/complete-upload",
         [&] { return vault::VaultRequestOutcome(client.public_vault_intake_complete_upload(kIntakeId, intake_session)); },
         "Could not complete Vault Intake upload."},
        {"challenge", kIntakePath + "/verification-challenges",
         [&] { return vault::VaultRequestOutcome(client.public_vault_intake_create_verification_challenge(kIntakeId)); },
         "Could not start browser verification."},
        {"restore object", kVaultPath + "/objects/restore",
         [&] { return vault::VaultRequestOutcome(client.restore_object(kVaultId, {"a", {"a"}})); }, {}},
        {"delete vault", kVaultPath, [&] { return vault::VaultRequestOutcome(client.delete_vault(kVaultId, {})); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_fault(c.path, Fault{0, false, raw_json(200, "{}")});
        const vault::VaultRequestOutcome outcome = c.call();
        EXPECT_EQ(outcome.ok, c.refusal.isEmpty());
        EXPECT_EQ(outcome.http_status, 200);
        EXPECT_EQ(outcome.error_message, c.refusal);
    }
    service_.clear_faults();

    // Successes read from an empty body take the request's values.
    service_.set_fault(kVaultPath + "/objects", Fault{0, false, raw_json(200, "")});
    vault::VaultDeleteObjectRequest remove;
    remove.object_id = "a";
    remove.delete_now = true;
    const vault::VaultMutationResult removed = client.delete_object(kVaultId, remove);
    EXPECT_TRUE(removed.ok);
    EXPECT_TRUE(removed.deleted);
    EXPECT_TRUE(removed.delete_now);
    EXPECT_EQ(removed.object_id, "a");
    service_.set_fault(kVaultPath + "/objects",
                       Fault{0, false, raw_json(200, R"({"is_pending_delete":false,"deleting_at_epoch":"1700000000"})")});
    EXPECT_TRUE(client.delete_object(kVaultId, remove).is_pending_delete);
    service_.set_fault(kVaultPath + "/complete-upload",
                       Fault{0, false, raw_json(200, R"({"remaining_block_indexes":[4,"5",6.5]})")});
    EXPECT_EQ(client.complete_upload(kVaultId, session).remaining_block_indexes, (QList<std::int32_t>{4, 0, 0}));
    service_.set_fault(kVaultPath + "/finalize-upload", Fault{0, false, raw_json(200, R"({"encrypted_metadata":{}})")});
    const vault::VaultFinalizeUploadResult finalized = client.finalize_upload(kVaultId, {});
    EXPECT_TRUE(finalized.ok);
    EXPECT_FALSE(finalized.has_encrypted_metadata);
    EXPECT_FALSE(finalized.encrypted_file_format.format_version_valid);
    service_.clear_faults();

    // The other object changes against the service.
    vault::VaultObjectMetadataChange change;
    change.encrypted_metadata = envelope("bmV3bWV0YQ==", 2);
    const vault::VaultMutationResult updated = client.update_object_metadata(kVaultId, "a", change);
    EXPECT_TRUE(updated.ok) << updated.error_message.toStdString();
    EXPECT_TRUE(updated.has_encrypted_metadata);
    EXPECT_EQ(updated.encrypted_metadata.ciphertext_b64, "bmV3bWV0YQ==");
    EXPECT_FALSE(json_of(last_request().body).contains("expected_metadata_generation"));
    change.expected_metadata_generation = 1; // the update advanced it to 2
    EXPECT_EQ(client.update_object_metadata(kVaultId, "a", change).http_status, 409);
    const vault::VaultSearchIndexReplaceResult indexed = client.replace_object_search_index(
        kVaultId, "a", QJsonObject{{"tokens_b64", QJsonArray{"dDE=", "dDI="}}});
    EXPECT_TRUE(indexed.ok);
    EXPECT_TRUE(indexed.indexed);
    EXPECT_EQ(indexed.token_count, 2);
    EXPECT_EQ(last_request().encoded_path, kEncodedVaultPath + "/objects/a/search-index:replace");
    const vault::VaultMutationResult restored = client.restore_object(kVaultId, {"a", {"a"}});
    EXPECT_TRUE(restored.restored);
    const vault::VaultMutationResult gone = client.delete_vault(kVaultId, {false, " 123456 ", "  "});
    EXPECT_TRUE(gone.ok);
    EXPECT_EQ(json_of(last_request().body), (QJsonObject{{"delete_now", false}, {"code", "123456"}}));
    EXPECT_EQ(last_request().method, "DELETE");
}

} // namespace
