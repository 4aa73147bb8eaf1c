#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_types.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QObject>
#include <QThread>

namespace vault = zorvan::desktop::vault;
using vault::VaultAuthorizationFailureKind;

namespace {

QJsonObject object_from(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonArray array_from(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

QJsonObject supported_format_metadata() {
    return object_from(R"({"format_id":"zorvanta-vault","format_version":1,
        "chunk_nonce_scheme":"fixed-zero32-be64-index-v1","manifest_auth_algorithm":"HMAC-SHA-256",
        "manifest_auth_tag_b64":"dGFn"})");
}

TEST(VaultTypesTest, AuthorizationFailureKindFollowsItsTable) {
    struct Case {
        const char* name;
        int status;
        QString code;
        QString category;
        bool stale;
        VaultAuthorizationFailureKind kind;
    };
    const QString revoked = "vault_authorization_revoked";
    const QString stale = "vault_authorization_generation_stale";
    const std::vector<Case> cases = {
        {"403 authentication failed", 403, revoked, "authentication_failed", false, VaultAuthorizationFailureKind::revoked},
        {"category hides the code", 403, revoked, "other", false, VaultAuthorizationFailureKind::none},
        {"409 resume invalid stale", 409, "", "resume_state_invalid", true, VaultAuthorizationFailureKind::generation_stale},
        {"409 resume invalid not stale", 409, stale, "resume_state_invalid", false, VaultAuthorizationFailureKind::none},
        {"403 revoked code", 403, revoked, "", false, VaultAuthorizationFailureKind::revoked},
        {"revoked code with blanks", 403, " " + revoked + " ", " ", false, VaultAuthorizationFailureKind::revoked},
        {"revoked code in capitals", 403, revoked.toUpper(), "", false, VaultAuthorizationFailureKind::none},
        {"409 stale code without flag", 409, stale, "", false, VaultAuthorizationFailureKind::generation_stale},
        {"stale code on 403", 403, stale, "", true, VaultAuthorizationFailureKind::none},
        {"401 never", 401, revoked, "authentication_failed", true, VaultAuthorizationFailureKind::none},
        {"500 nothing", 500, "", "", false, VaultAuthorizationFailureKind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault::vault_authorization_failure_kind(c.status, c.code, c.category, c.stale), c.kind);
    }
    EXPECT_TRUE(vault::is_vault_authorization_generation_stale("5", " " + stale));
    EXPECT_FALSE(vault::is_vault_authorization_generation_stale("  ", stale));
    EXPECT_FALSE(vault::is_vault_authorization_generation_stale("5", stale.toUpper()));
}

TEST(VaultTypesTest, Int64ReaderTakesStringsAndTruncatedNumbers) {
    struct Case {
        const char* name;
        QJsonValue value;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"digit string", QJsonValue("42"), 42},
        {"number", QJsonValue(42.9), 42},
        {"negative number", QJsonValue(-42.9), -42},
        {"negative string", QJsonValue("-7"), -7},
        {"largest as text", QJsonValue("9223372036854775807"), 9223372036854775807LL},
        {"letter in string", QJsonValue("42a"), -1},
        {"boolean", QJsonValue(true), -1},
        {"null", QJsonValue(QJsonValue::Null), -1},
        {"missing", QJsonValue(QJsonValue::Undefined), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault::json_int64_or(c.value, -1), c.expected);
    }
}

TEST(VaultTypesTest, EnvelopeDecodingNeedsCiphertextAndNonceAndKeepsDefaults) {
    EXPECT_FALSE(vault::vault_encrypted_metadata_from_json(object_from(R"({"ciphertext_b64":"  ","nonce_b64":"n"})")));
    EXPECT_FALSE(vault::vault_encrypted_metadata_from_json(object_from(R"({"ciphertext_b64":"c"})")));
    const auto defaults = vault::vault_encrypted_metadata_from_json(
        object_from(R"({"ciphertext_b64":" c ","nonce_b64":"n","metadata_generation":"4"})"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->ciphertext_b64, " c ");
    EXPECT_EQ(defaults->metadata_key_version, 1);
    EXPECT_EQ(defaults->metadata_generation, 1); // a string reads as the default
    EXPECT_EQ(defaults->metadata_schema_version, 1);
    EXPECT_EQ(defaults->metadata_aead_alg, 1);
    EXPECT_EQ(defaults->metadata_key_source, 1);
    EXPECT_EQ(defaults->metadata_wrap_algorithm, 0);
    EXPECT_EQ(defaults->metadata_recipient_key_version, 0);
    vault::VaultEncryptedMetadata full{"c", "n", "k", 2, 3, 4, 2, 2, 3, 5};
    const auto back = vault::vault_encrypted_metadata_from_json(vault::vault_encrypted_metadata_to_json(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(vault::vault_encrypted_metadata_to_json(*back), vault::vault_encrypted_metadata_to_json(full));
}

TEST(VaultTypesTest, FormatExpectationRecordsWhatWasReceived) {
    struct Case {
        const char* name;
        const char* json;
        int version;
        bool valid;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {"whole number", R"({"format_version":3.0})", 3, true, false},
        {"above 32 bits", R"({"format_version":2147483648})", 0, false, false},
        {"string", R"({"format_version":"1"})", 0, false, false},
        {"fraction", R"({"format_version":1.5})", 0, false, false},
        {"missing", R"({})", 0, false, false},
        {"legacy null", R"({"format_version":1,"legacy_file_base_nonce_b64":null})", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vault::VaultFileFormatExpectation e = vault::vault_file_format_expectation_from_json(object_from(c.json));
        EXPECT_EQ(e.format_version, c.version);
        EXPECT_EQ(e.format_version_valid, c.valid);
        EXPECT_EQ(e.has_legacy_file_base_nonce, c.legacy);
        EXPECT_FALSE(vault::vault_file_format_expectation_to_json(e).contains("legacy_file_base_nonce_b64"));
    }
}

TEST(VaultTypesTest, AuthenticatedFileFormatAcceptsOnlyTheSupportedFormat) {
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value; // Undefined removes the key
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as is", nullptr, {}, true},
        {"format id with blanks", "format_id", QJsonValue(" zorvanta-vault "), true},
        {"tag of blanks", "manifest_auth_tag_b64", QJsonValue("  "), false},
        {"version 1.5", "format_version", QJsonValue(1.5), false},
        {"version as text", "format_version", QJsonValue("1"), false},
        {"version 2", "format_version", QJsonValue(2), false},
        {"algorithm lower case", "manifest_auth_algorithm", QJsonValue("hmac-sha-256"), false},
        {"legacy nonce", "legacy_file_base_nonce_b64", QJsonValue(QJsonValue::Null), false},
        {"no scheme", "chunk_nonce_scheme", QJsonValue(QJsonValue::Undefined), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject metadata = supported_format_metadata();
        if (c.key != nullptr) {
            if (c.value.isUndefined()) {
                metadata.remove(c.key);
            } else {
                metadata.insert(c.key, c.value);
            }
        }
        vault::VaultEntry entry;
        // A previously accepted expectation must not survive a refusal.
        ASSERT_TRUE(vault::apply_authenticated_file_format(&entry, supported_format_metadata()));
        EXPECT_EQ(vault::apply_authenticated_file_format(&entry, metadata), c.accepted);
        EXPECT_EQ(entry.has_authenticated_format_expectation, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(entry.expected_encrypted_file_format.format_id, "zorvanta-vault");
            EXPECT_EQ(entry.expected_encrypted_file_format.manifest_auth_tag_b64, "dGFn");
            EXPECT_TRUE(vault::is_supported_v1_file_format(entry.expected_encrypted_file_format));
        } else {
            EXPECT_EQ(entry.expected_encrypted_file_format.format_id, "");
            EXPECT_EQ(entry.expected_encrypted_file_format.format_version, 0);
        }
    }
    EXPECT_FALSE(vault::apply_authenticated_file_format(nullptr, supported_format_metadata()));
}

TEST(VaultTypesTest, EntryDecodingAppliesPresenceAndFormatRules) {
    const QList<vault::VaultEntry> entries = vault::vault_entries_from_json(array_from(R"([
        7,
        {"object_id":"  "},
        {"object_id":" a ","parent_object_id":" p ","updated_at_epoch":1700000000123,"bytes":1},
        {"object_id":"b","updated_at_epoch":"1700000000123","has_encrypted_metadata":false,
         "encrypted_metadata":{"ciphertext_b64":"c","nonce_b64":"n"}},
        {"object_id":"c","has_encrypted_metadata":true,"encrypted_metadata":{"ciphertext_b64":"c"}},
        {"object_id":"d","has_authenticated_format_expectation":true,
         "expected_encrypted_file_format":{"format_id":"zorvanta-vault","format_version":2}},
        {"object_id":"e","has_authenticated_format_expectation":false,
         "expected_encrypted_file_format":{"format_id":"zorvanta-vault","format_version":1}}
    ])"));
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[0].object_id, "a");
    EXPECT_EQ(entries[0].parent_object_id, "p");
    EXPECT_TRUE(entries[0].is_current_version);
    EXPECT_EQ(entries[0].version, 0);
    EXPECT_EQ(entries[0].updated_at_epoch, 1700000000123);
    EXPECT_EQ(entries[1].updated_at_epoch, 1700000000123);
    EXPECT_TRUE(entries[1].has_encrypted_metadata);
    EXPECT_EQ(entries[1].encrypted_metadata.ciphertext_b64, "c");
    EXPECT_TRUE(entries[2].has_encrypted_metadata);
    EXPECT_EQ(entries[2].encrypted_metadata.ciphertext_b64, "");
    EXPECT_EQ(vault::vault_entry_to_json(entries[2]).value("encrypted_metadata").toObject().value("nonce_b64"), "");
    EXPECT_FALSE(entries[3].has_authenticated_format_expectation);
    EXPECT_EQ(entries[3].expected_encrypted_file_format.format_version, 2);
    EXPECT_FALSE(entries[4].has_authenticated_format_expectation);
    EXPECT_EQ(entries[4].expected_encrypted_file_format.format_id, "");
    EXPECT_EQ(vault::vault_entry_to_json(entries[1]).value("updated_at_epoch"), "1700000000123");
}

TEST(VaultTypesTest, EntryRoundTripLosesOnlyTheByteSize) {
    vault::VaultEntry entry;
    entry.object_id = "obj";
    entry.name = "report.pdf";
    entry.type = "file";
    entry.plain_byte_size = 99;
    entry.version = 3;
    entry.updated_at_epoch = 9007199254740993; // above 2^53: exact only as text
    entry.deleting_at_epoch = -5;
    entry.is_current_version = false;
    entry.has_encrypted_metadata = true;
    entry.encrypted_metadata.ciphertext_b64 = "c";
    entry.encrypted_metadata.nonce_b64 = "n";
    ASSERT_TRUE(vault::apply_authenticated_file_format(&entry, supported_format_metadata()));
    const QJsonObject json = vault::vault_entry_to_json(entry);
    EXPECT_EQ(json.value("updated_at_epoch"), "9007199254740993");
    EXPECT_EQ(json.value("deleting_at_epoch"), "-5");
    EXPECT_FALSE(json.contains("plain_byte_size"));
    const auto back = vault::vault_entry_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->plain_byte_size, 0);
    EXPECT_EQ(back->updated_at_epoch, 9007199254740993);
    EXPECT_EQ(vault::vault_entry_to_json(*back), json);
}

TEST(VaultTypesTest, ListingNodesAndEventsDecode) {
    EXPECT_FALSE(vault::vault_browser_listing_from_json(object_from(R"({"path":"/"})")));
    const auto listing = vault::vault_browser_listing_from_json(object_from(
        R"({"vault_id":" v ","folder_tree":{"object_id":"x"},"entries":[1,{"object_id":"a"},{"object_id":"b"}]})"));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->vault_id, "v");
    EXPECT_TRUE(listing->folder_tree.isEmpty());
    EXPECT_EQ(listing->entries.size(), 2);
    EXPECT_EQ(vault::vault_browser_listing_from_json(vault::vault_browser_listing_to_json(*listing))->entries.size(), 2);

    const auto events = vault::vault_activity_events_from_json(
        array_from(R"([{"id":" "},{"id":"e1","bytes_delta":-2048,"event_at_epoch":"17"}])"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].bytes_delta, -2048);
    EXPECT_EQ(events[0].event_at_epoch, 17);
    const QJsonObject event_json = vault::vault_activity_event_to_json(events[0]);
    EXPECT_EQ(event_json.value("bytes_delta"), "-2048");
    EXPECT_EQ(vault::vault_activity_event_from_json(event_json)->bytes_delta, -2048);
}

TEST(VaultTypesTest, IntakeSettingsAndRecordsDecode) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<std::int64_t> max_size;
        QJsonValue written;
    };
    const std::vector<Case> cases = {
        {"missing", R"({})", std::nullopt, QJsonValue(QJsonValue::Null)},
        {"null", R"({"max_upload_size_bytes":null})", std::nullopt, QJsonValue(QJsonValue::Null)},
        {"number", R"({"max_upload_size_bytes":1048576})", 1048576, QJsonValue("1048576")},
        {"digit string", R"({"max_upload_size_bytes":"2048"})", 2048, QJsonValue("2048")},
        {"boolean", R"({"max_upload_size_bytes":true})", 0, QJsonValue("0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vault::VaultIntakeSettings settings = vault::vault_intake_settings_from_json(object_from(c.json));
        EXPECT_EQ(settings.max_upload_size_bytes, c.max_size);
        EXPECT_EQ(vault::vault_intake_settings_to_json(settings).value("max_upload_size_bytes"), c.written);
        EXPECT_TRUE(settings.require_human_verification);
        EXPECT_EQ(settings.expire_after_days, 30);
    }
    const auto settings =
        vault::vault_intake_settings_from_json(object_from(R"({"expire_after_days":"5","notify_targets":[3,"a"]})"));
    EXPECT_EQ(settings.expire_after_days, 30);
    EXPECT_EQ(settings.notify_targets, (QList<QString>{"", "a"}));

    EXPECT_FALSE(vault::vault_intake_manifest_from_json(object_from(R"({"name":"n"})")));
    const auto manifest =
        vault::vault_intake_manifest_from_json(object_from(R"({"vault_id":"v","vault_intake_public_key_b64":" k "})"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->vault_intake_public_key_b64, "k");

    const auto intakes = vault::vault_intakes_from_json(array_from(
        R"([{"id":"  "},{"id":"i1"},{"id":"i2","vault_intake_settings":{"require_human_verification":false}}])"));
    ASSERT_EQ(intakes.size(), 2);
    EXPECT_TRUE(intakes[0].settings.require_human_verification);
    EXPECT_TRUE(intakes[1].settings.require_human_verification); // the service's key is not read here
}

TEST(VaultTypesTest, WorkspaceDecodingIdentityGenerationAndDefaults) {
    struct Case {
        const char* name;
        const char* json;
        bool decoded;
        QString vault_id;
        QString workspace_id;
        QString generation;
    };
    const std::vector<Case> cases = {
        {"nothing", R"({"name":"n"})", false, "", "", ""},
        {"blank ids", R"({"vault_id":" ","workspace_id":" "})", false, "", "", ""},
        {"only vault id", R"({"vault_id":"v"})", true, "v", "v", ""},
        {"only workspace id", R"({"workspace_id":" w "})", true, "w", "w", ""},
        {"only id", R"({"id":"i"})", true, "i", "i", ""},
        {"numeric workspace id falls back to id", R"({"workspace_id":5,"id":"i","vault_id":"v"})", true, "v", "i", ""},
        {"empty workspace id takes vault id", R"({"workspace_id":"","id":"i","vault_id":"v"})", true, "v", "v", ""},
        {"generation one", R"({"vault_id":"v","authorization_generation":"1"})", true, "v", "v", "1"},
        {"generation largest", R"({"vault_id":"v","authorization_generation":"9223372036854775807"})", true, "v", "v",
         "9223372036854775807"},
        {"generation zero", R"({"vault_id":"v","authorization_generation":"0"})", true, "v", "v", ""},
        {"generation 007", R"({"vault_id":"v","authorization_generation":"007"})", true, "v", "v", ""},
        {"generation +5", R"({"vault_id":"v","authorization_generation":"+5"})", true, "v", "v", ""},
        {"generation number", R"({"vault_id":"v","authorization_generation":5})", true, "v", "v", ""},
        {"generation 2^63", R"({"vault_id":"v","authorization_generation":"9223372036854775808"})", true, "v", "v", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto workspace = vault::vault_workspace_from_json(object_from(c.json));
        ASSERT_EQ(workspace.has_value(), c.decoded);
        if (!workspace) continue;
        EXPECT_EQ(workspace->vault_id, c.vault_id);
        EXPECT_EQ(workspace->workspace_id, c.workspace_id);
        EXPECT_EQ(workspace->authorization_generation, c.generation);
        EXPECT_TRUE(workspace->can_write);
        EXPECT_TRUE(workspace->encrypted_names_enabled);
    }
    const auto nulls = vault::vault_workspace_from_json(
        object_from(R"({"vault_id":"v","can_write":null,"encrypted_names_enabled":null,
                       "verification_export":{"version":2,"available":true},"has_encrypted_metadata":true})"));
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls->can_write);
    EXPECT_FALSE(nulls->verification_export.available);
    const QJsonObject written = vault::vault_workspace_to_json(*nulls);
    EXPECT_EQ(written.value("verification_export").toObject(), object_from(R"({"version":2,"available":false})"));
    EXPECT_TRUE(written.value("encrypted_metadata").isObject());
    EXPECT_EQ(vault::vault_workspaces_from_json(array_from(R"([1,{"vault_id":"a"},{},{"id":"b"}])")).size(), 2);
}

TEST(VaultTypesTest, EffectiveRootAndSameScope) {
    vault::VaultWorkspace whole;
    whole.vault_id = "v";
    whole.workspace_id = "w";
    whole.root_object_id = " root ";
    whole.scope_object_id = "folder";
    EXPECT_EQ(vault::effective_root_object_id(whole), "root");
    vault::VaultWorkspace shared = whole;
    shared.is_shared_scope = true;
    EXPECT_EQ(vault::effective_root_object_id(shared), "folder");
    shared.scope_object_id = " ";
    EXPECT_EQ(vault::effective_root_object_id(shared), "root");

    struct Case {
        const char* name;
        std::function<void(vault::VaultWorkspace&)> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"labels only", [](vault::VaultWorkspace& w) { w.name = "x"; w.label = "y"; w.kind_label = "z"; }, true},
        {"trimmed ids", [](vault::VaultWorkspace& w) { w.workspace_id = " w "; }, true},
        {"other workspace", [](vault::VaultWorkspace& w) { w.workspace_id = "W"; }, false},
        {"other vault", [](vault::VaultWorkspace& w) { w.vault_id = "v2"; }, false},
        {"shared flag", [](vault::VaultWorkspace& w) { w.is_shared_scope = true; }, false},
        {"search scope", [](vault::VaultWorkspace& w) { w.search_scope_object_id = "s"; }, false},
        {"scope", [](vault::VaultWorkspace& w) { w.scope_object_id = "other"; }, false},
        {"root", [](vault::VaultWorkspace& w) { w.root_object_id = "r2"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultWorkspace other = whole;
        c.change(other);
        EXPECT_EQ(whole.same_scope_as(other), c.same);
    }
}

TEST(VaultTypesTest, TransferRecordHasThirtyThreeKeysAndParsesNames) {
    vault::VaultTransferSnapshot s;
    s.transfer_id = " t1 ";
    s.direction = vault::VaultTransferDirection::download;
    s.state = static_cast<vault::VaultTransferState>(42);
    s.vault_id = " v ";
    s.bytes_done = 9007199254740993;
    s.chunk_size = -1;
    s.finalize_upload_request_json = "{}";
    s.failure_reason = vault::VaultTransferFailureReason::download_output_changed;
    s.authorization_generation = "12";
    const QJsonObject json = vault::vault_transfer_snapshot_to_json(s);
    EXPECT_EQ(json.size(), 33);
    EXPECT_FALSE(json.contains("finalize_upload_request_json"));
    EXPECT_EQ(json.value("state"), "unknown");
    EXPECT_EQ(json.value("bytes_done"), "9007199254740993");
    const auto back = vault::vault_transfer_snapshot_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->transfer_id, "t1");
    EXPECT_EQ(back->vault_id, "v");
    EXPECT_EQ(back->state, vault::VaultTransferState::queued);
    EXPECT_EQ(back->bytes_done, 9007199254740993);
    EXPECT_EQ(back->chunk_size, -1);
    EXPECT_EQ(back->finalize_upload_request_json, "");
    EXPECT_EQ(back->failure_reason, vault::VaultTransferFailureReason::download_output_changed);
    EXPECT_EQ(back->authorization_generation, "12");

    struct NameCase {
        const char* name;
        QString text;
        vault::VaultTransferState state;
    };
    const std::vector<NameCase> names = {
        {"capitals with blanks", " UPLOADING ", vault::VaultTransferState::uploading},
        {"cancelled", "cancelled", vault::VaultTransferState::cancelled},
        {"queued", "queued", vault::VaultTransferState::queued},
        {"unknown", "unknown", vault::VaultTransferState::queued},
        {"empty", "", vault::VaultTransferState::queued},
        {"other word", "running", vault::VaultTransferState::queued},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault::vault_transfer_state_from_name(c.text), c.state);
    }
    EXPECT_EQ(vault::vault_transfer_direction_from_name(" DownLoad "), vault::VaultTransferDirection::download);
    EXPECT_EQ(vault::vault_transfer_direction_from_name("downloads"), vault::VaultTransferDirection::upload);
    EXPECT_EQ(vault::vault_transfer_failure_reason_from_name(" UPLOAD_SOURCE_IN_USE"),
              vault::VaultTransferFailureReason::upload_source_in_use);
    EXPECT_EQ(vault::vault_transfer_failure_reason_from_name("x"), vault::VaultTransferFailureReason::none);
}

TEST(VaultTypesTest, TransferRecordFieldReadingRules) {
    struct Case {
        const char* name;
        const char* json;
        std::int64_t bytes_done;
        int block;
        QString generation;
    };
    const std::vector<Case> cases = {
        {"text bytes", R"({"transfer_id":"t","bytes_done":"123"})", 123, -1, ""},
        {"text with letter", R"({"transfer_id":"t","bytes_done":"123x"})", 0, -1, ""},
        {"number", R"({"transfer_id":"t","bytes_done":123})", 123, -1, ""},
        {"fraction", R"({"transfer_id":"t","bytes_done":1.9})", 1, -1, ""},
        {"boolean", R"({"transfer_id":"t","bytes_done":true})", 0, -1, ""},
        {"block fraction", R"({"transfer_id":"t","current_block_index":2.5})", 0, -1, ""},
        {"block", R"({"transfer_id":"t","current_block_index":4})", 0, 4, ""},
        {"generation 42", R"({"transfer_id":"t","authorization_generation":"42"})", 0, -1, "42"},
        {"generation 0", R"({"transfer_id":"t","authorization_generation":"0"})", 0, -1, ""},
        {"generation 042", R"({"transfer_id":"t","authorization_generation":"042"})", 0, -1, ""},
        {"generation blank", R"({"transfer_id":"t","authorization_generation":" 42"})", 0, -1, ""},
        {"generation number", R"({"transfer_id":"t","authorization_generation":42})", 0, -1, ""},
        {"generation 2^63", R"({"transfer_id":"t","authorization_generation":"9223372036854775808"})", 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = vault::vault_transfer_snapshot_from_json(object_from(c.json));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->bytes_done, c.bytes_done);
        EXPECT_EQ(s->current_block_index, c.block);
        EXPECT_EQ(s->authorization_generation, c.generation);
    }
    const auto list = vault::vault_transfer_snapshots_from_json(
        array_from(R"([{"transfer_id":"a"},"x",{"transfer_id":" "},{},{"transfer_id":"b"}])"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].transfer_id, "b");

    vault::VaultTransferSnapshot stale;
    stale.error_code = "vault_authorization_generation_stale";
    EXPECT_FALSE(stale.authorization_generation_is_stale());
    stale.authorization_generation = "3";
    EXPECT_TRUE(stale.authorization_generation_is_stale());
    stale.error_code = "VAULT_AUTHORIZATION_GENERATION_STALE";
    EXPECT_FALSE(stale.authorization_generation_is_stale());
}

TEST(VaultTypesTest, OverviewSettingsBrandingAndShareLinksDecode) {
    EXPECT_FALSE(vault::vault_overview_from_json(object_from(R"({"vault_id":"  "})")));
    EXPECT_FALSE(vault::vault_settings_from_json(object_from(R"({})")));
    const auto overview =
        vault::vault_overview_from_json(object_from(R"({"vault_id":"v","summary_cards":[{"label":"A"},3,{}]})"));
    ASSERT_TRUE(overview);
    ASSERT_EQ(overview->summary_cards.size(), 2);
    EXPECT_EQ(overview->summary_cards[0].label, "A");

    const auto settings = vault::vault_settings_from_json(
        object_from(R"({"vault_id":"v","keep_revision_count":"3","versioning_enabled":null})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->keep_revision_count, 1);
    EXPECT_TRUE(settings->versioning_enabled);
    EXPECT_EQ(settings->soft_delete_grace_days, 30);
    EXPECT_TRUE(settings->recovery_material_required);
    EXPECT_TRUE(settings->vault_intake_settings.require_human_verification);

    const auto number = vault::vault_branding_from_json(object_from(R"({"logo_size_bytes":2048})"));
    const auto text = vault::vault_branding_from_json(object_from(R"({"logo_size_bytes":"2048"})"));
    EXPECT_EQ(number.logo_size_bytes, 2048);
    EXPECT_EQ(text.logo_size_bytes, 2048);
    EXPECT_EQ(number.vault_id, "");
    EXPECT_EQ(vault::vault_branding_to_json(number).value("logo_size_bytes"), "2048");

    const auto links = vault::vault_share_links_from_json(array_from(R"([
        {"id":""},
        {"id":"l1","created_at_epoch":"1700","expires_at_epoch":1800,"revoked_at_epoch":true,
         "has_target_encrypted_metadata":false,"target_encrypted_metadata":{"ciphertext_b64":"c","nonce_b64":"n"},
         "target_parent_chain":[{"object_id":"p1"},{"parent_object_id":"x"},{"object_id":"p2"}]},
        {"id":"l2","target_parent_chain":"nope"}
    ])"));
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0].created_at_epoch, 1700);
    EXPECT_EQ(links[0].expires_at_epoch, 1800);
    EXPECT_EQ(links[0].revoked_at_epoch, 0);
    EXPECT_TRUE(links[0].has_target_encrypted_metadata);
    ASSERT_EQ(links[0].target_parent_chain.size(), 2);
    EXPECT_EQ(links[0].target_parent_chain[1].object_id, "p2");
    EXPECT_TRUE(links[1].target_parent_chain.isEmpty());
    const QJsonObject written = vault::vault_share_link_to_json(links[1]);
    EXPECT_EQ(written.value("target_parent_chain"), QJsonArray());
    EXPECT_EQ(written.value("created_at_epoch"), "0");
    EXPECT_EQ(vault::vault_share_link_to_json(*vault::vault_share_link_from_json(vault::vault_share_link_to_json(links[0]))),
              vault::vault_share_link_to_json(links[0]));
}

class SnapshotSender : public QObject {
    Q_OBJECT
signals:
    void snapshotChanged(const zorvan::desktop::vault::VaultTransferSnapshot& snapshot);
};

TEST(VaultTypesTest, TransferSnapshotIsRegisteredAndCrossesAQueuedSignal) {
    vault::register_vault_transfer_snapshot_meta_type();
    const QMetaType type = QMetaType::fromName("zorvan::desktop::vault::VaultTransferSnapshot");
    ASSERT_TRUE(type.isValid());
    EXPECT_EQ(type, QMetaType::fromType<vault::VaultTransferSnapshot>());

    QThread receiver_thread;
    receiver_thread.start();
    QObject receiver;
    receiver.moveToThread(&receiver_thread);
    SnapshotSender sender;
    std::atomic<bool> received{false};
    QString received_id;
    Qt::HANDLE received_on = nullptr;
    QObject::connect(&sender, &SnapshotSender::snapshotChanged, &receiver,
                     [&](const vault::VaultTransferSnapshot& snapshot) {
                         received_id = snapshot.transfer_id;
                         received_on = QThread::currentThreadId();
                         received = true;
                     }, Qt::QueuedConnection);
    vault::VaultTransferSnapshot snapshot;
    snapshot.transfer_id = "queued-1";
    emit sender.snapshotChanged(snapshot);
    QElapsedTimer waited;
    waited.start();
    while (!received && waited.elapsed() < 5000) QThread::msleep(1);
    receiver_thread.quit();
    receiver_thread.wait();
    ASSERT_TRUE(received);
    EXPECT_EQ(received_id, "queued-1");
    EXPECT_NE(received_on, QThread::currentThreadId());
}

} // namespace

#include "vault_types_test.moc"
