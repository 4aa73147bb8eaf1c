#include "desktop_client/vault/vault_verification_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <new>

#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

VaultVerificationExportInput eligible_looking_input(const QString& destination) {
    VaultVerificationExportInput input;
    input.workspace.vault_id = QStringLiteral("9b2d6f3e-1c4a-4e8b-9f0d-2a3b4c5d6e7f");
    input.workspace.verification_export = {1, true};
    input.entry.object_id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    input.entry.type = QStringLiteral("file");
    input.entry.is_current_version = true;
    input.entry.has_authenticated_format_expectation = true;
    input.key.fill(0x5A);
    input.key_bytes = QByteArray(64, '\x5B');
    input.extra_bytes = QByteArray("extra");
    input.destination_directory = destination;
    input.client_config.base_url = QUrl(QStringLiteral("https://127.0.0.1:1/"));
    return input;
}

TEST(VaultVerificationExport, EveryRequestEndsWithTheEligibilitySentence) {
    QTemporaryDir destination;
    ASSERT_TRUE(destination.isValid());
    struct Case {
        const char* name;
        VaultExportCancelled is_cancelled;
    };
    int cancel_asked = 0;
    const std::vector<Case> cases = {
        {"no cancellation callback", {}},
        {"not cancelled", [&] { ++cancel_asked; return false; }},
        {"cancellation already requested", [&] { ++cancel_asked; return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int progress_calls = 0;
        VaultVerificationExportInput input = eligible_looking_input(destination.path());
        const VaultVerificationExportResult result = export_vault_file_for_verification(
            std::move(input), c.is_cancelled, [&](const VaultVerificationExportProgress&) { ++progress_calls; });
        EXPECT_FALSE(result.completed);
        EXPECT_FALSE(result.files_published);
        EXPECT_EQ(result.error, QStringLiteral("Select one eligible current V1 Vault file for verification export."));
        EXPECT_TRUE(result.stage.isEmpty());
        EXPECT_TRUE(result.package_path.isEmpty());
        EXPECT_TRUE(result.key_path.isEmpty());
        EXPECT_TRUE(result.recovery_path.isEmpty());
        EXPECT_EQ(progress_calls, 0);
        // The key handed over leaves nothing behind in the caller's record.
        EXPECT_EQ(input.key, Bytes32{});
        EXPECT_TRUE(input.key_bytes.isEmpty() || input.key_bytes.count('\0') == input.key_bytes.size());
    }
    EXPECT_EQ(cancel_asked, 0);  // the eligibility refusal is not a failure that asks about cancellation
    EXPECT_TRUE(QDir(destination.path()).isEmpty());
}

TEST(VaultVerificationExport, TheInputZeroesItsKeysWhenMovedAndWhenDestroyed) {
    VaultVerificationExportInput source = eligible_looking_input(QString());
    VaultVerificationExportInput target(std::move(source));
    EXPECT_EQ(source.key, Bytes32{});
    EXPECT_TRUE(source.key_bytes.isEmpty());
    EXPECT_EQ(target.key[0], 0x5A);
    EXPECT_EQ(target.key_bytes.size(), 64);

    VaultVerificationExportInput assigned;
    assigned = std::move(target);
    EXPECT_EQ(target.key, Bytes32{});
    EXPECT_EQ(assigned.key[31], 0x5A);

    alignas(VaultVerificationExportInput) unsigned char storage[sizeof(VaultVerificationExportInput)];
    auto* input = new (storage) VaultVerificationExportInput();
    input->key.fill(0xA5);
    input->~VaultVerificationExportInput();
    int run = 0;
    int longest = 0;
    for (unsigned char byte : storage) {
        run = byte == 0xA5 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 32);
}

TEST(VaultVerificationExport, PlatformLayerAndHelpersGiveTheirSentences) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"open destination", [] { open_verification_export_destination(QStringLiteral("/tmp")); },
         "Verification export destination support is unavailable on this platform."},
        {"destination support", [] { require_verification_export_destination_support(); },
         "Verification export destination support is unavailable on this platform."},
        {"recovery", [] { recover_verification_export(QStringLiteral("/tmp")); },
         "Verification export recovery is unavailable on this platform."},
        {"cancelled", [] { throw_if_export_cancelled([] { return true; }); }, "Verification export cancelled."},
        {"condition", [] { require_export_condition(false, "Some sentence."); }, "Some sentence."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const VaultExportError& error) {
            EXPECT_STREQ(error.what(), c.sentence);
        }
    }
    EXPECT_NO_THROW(throw_if_export_cancelled({}));
    EXPECT_NO_THROW(throw_if_export_cancelled([] { return false; }));
    EXPECT_NO_THROW(require_export_condition(true, "unused"));
    EXPECT_FALSE(is_eligible_for_verification_export(eligible_looking_input(QString()).workspace,
                                                     eligible_looking_input(QString()).entry));
}

} // namespace
} // namespace zorvan::desktop::vault::test
