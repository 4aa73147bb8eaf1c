// Secret Service backend of the credential store, over libsecret. Every call runs on a main
// context of its own on the calling thread and is cancelled when the store's time-out passes, so a
// keyring that stops answering gives a failure, never a hang.

// GLib's headers use the names that Qt defines as keywords: include them before any Qt header.
#include <libsecret/secret.h>

#include "desktop_client/credentials/secret_service_store.h"

#include "core/logging.h"
#include "desktop_client/credentials/secure_store_outcome.h"

#include <QElapsedTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvan::desktop {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kTargetProduct = "Zorvanta/";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kKeyAttribute = "key";
// Listing matches the service part without regard to case, as the file store does.
constexpr const char* kFoldedServiceAttribute = "service_folded";

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "cloud.zorvanta.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kFoldedServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The service part of the target name: the identity of an entry is (service part, key).
QString service_part(const QString& service) {
    const QString target = secure_store_target_name(service, QString());
    return target.mid(qsizetype(std::strlen(kTargetProduct)), target.size() - qsizetype(std::strlen(kTargetProduct)) - 1);
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes make_attributes() {
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void insert_attribute(GHashTable* table, const char* name, const QString& value) {
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.toUtf8().constData()));
}

Attributes entry_attributes(const QString& service, const QString& key) {
    Attributes attributes = make_attributes();
    insert_attribute(attributes.get(), kServiceAttribute, service_part(service));
    insert_attribute(attributes.get(), kKeyAttribute, key);
    return attributes;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// What a bounded call ended with: its result, or that it ran past the time-out.
struct BoundedCall {
    GAsyncResult* result = nullptr;
    bool timed_out = false;
    bool done = false;
    GCancellable* cancellable = nullptr;

    ~BoundedCall() {
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
};

void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<BoundedCall*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->done = true;
}

gboolean on_call_deadline(gpointer data) {
    auto* call = static_cast<BoundedCall*>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
}

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Starts the call on a fresh main context of this thread and runs that context until the call
// completes; at the deadline the call is cancelled, which completes it at once.
void run_bounded(const StartCall& start, std::int32_t timeout_ms, BoundedCall* call) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    call->cancellable = g_cancellable_new();
    start(call->cancellable, on_call_ready, call);
    GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(deadline, on_call_deadline, call, nullptr);
    g_source_attach(deadline, context);
    while (!call->done) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(deadline);
    g_source_unref(deadline);
    // Let cancelled sub-steps finish on this context before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(call->cancellable);
    call->cancellable = nullptr;
}

QString timeout_text(std::int32_t timeout_ms) {
    return QStringLiteral("The desktop keyring did not answer within %1 ms.").arg(timeout_ms);
}

constexpr int kTimedOutCode = -1;

// The failure of a call: its text and a code for the log line.
struct Failure {
    QString text;
    int code = 0;
};

Failure failure_of(const BoundedCall& call, const GError* error, std::int32_t timeout_ms) {
    if (call.timed_out) {
        return {timeout_text(timeout_ms), kTimedOutCode};
    }
    if (error == nullptr) {
        return {QStringLiteral("The desktop keyring call failed."), 0};
    }
    const QString text = QString::fromUtf8(error->message).trimmed();
    return {text.isEmpty() ? QStringLiteral("The desktop keyring call failed.") : text, error->code};
}

// A keyring that went away leaves libsecret holding a stale connection and session: drop them so
// the next call starts afresh (for example against a restarted daemon).
void forget_service_after_failure() {
    secret_service_disconnect();
}

// A failed operation's log line and error text; the keyring connection is dropped after it.
void fail(const SecureStoreOutcome& outcome, const Failure& failure) {
    outcome.failed("error_code", failure.code, failure.text);
    forget_service_after_failure();
}

// The items of one entry, unlocked where the keyring allows it. A locked keyring hides secrets
// and refuses removals without saying so: an entry that stays locked is a failure, never a
// missing entry. False with `failure` set when the search fails or the entry is locked.
bool find_entry(const QString& service, const QString& key, SecretSearchFlags extra, std::int32_t timeout_ms,
                GList** items, Failure* failure) {
    const Attributes attributes = entry_attributes(service, key);
    BoundedCall call;
    run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_password_searchv(credential_schema(), attributes.get(),
                                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra),
                                    cancellable, ready, data);
        },
        timeout_ms, &call);
    GError* raw_error = nullptr;
    GList* found = secret_password_search_finish(call.result, &raw_error);
    const Error error(raw_error);
    if (error != nullptr || call.timed_out) {
        g_list_free_full(found, g_object_unref);
        *failure = failure_of(call, error.get(), timeout_ms);
        return false;
    }
    for (GList* item = found; item != nullptr; item = item->next) {
        if (!SECRET_IS_ITEM(item->data) || secret_item_get_locked(SECRET_ITEM(item->data))) {
            g_list_free_full(found, g_object_unref);
            *failure = {QStringLiteral("The desktop keyring is locked."), 0};
            return false;
        }
    }
    *items = found;
    return true;
}

} // namespace

SecretServiceSecureStore::SecretServiceSecureStore(QString service, std::int32_t timeout_ms)
    : service_(std::move(service)), timeout_ms_(normalize_secure_store_timeout_ms(timeout_ms)) {}

bool SecretServiceSecureStore::write(const QString& key, const QString& value, QString* error) {
    const SecureStoreOutcome outcome("secret_service", "write", service_, key, error);
    Attributes attributes = entry_attributes(service_, key);
    insert_attribute(attributes.get(), kFoldedServiceAttribute, service_part(service_).toLower());
    const QByteArray label = secure_store_target_name(service_, key).toUtf8();
    const QByteArray bytes = value.toUtf8();
    SecretValue* secret = secret_value_new(bytes.constData(), bytes.size(), "text/plain");

    BoundedCall call;
    run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_password_storev_binary(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                          label.constData(), secret, cancellable, ready, data);
        },
        timeout_ms_, &call);
    secret_value_unref(secret);
    GError* raw_error = nullptr;
    const bool stored = secret_password_store_finish(call.result, &raw_error) != FALSE;
    const Error failure(raw_error);
    if (!stored || call.timed_out) {
        fail(outcome, failure_of(call, failure.get(), timeout_ms_));
        return false;
    }
    outcome.succeeded();
    return true;
}

std::optional<QString> SecretServiceSecureStore::read(const QString& key, QString* error) {
    const SecureStoreOutcome outcome("secret_service", "read", service_, key, error);
    Failure failure;
    GList* items = nullptr;
    if (!find_entry(service_, key, SECRET_SEARCH_LOAD_SECRETS, timeout_ms_, &items, &failure)) {
        fail(outcome, failure);
        return std::nullopt;
    }
    if (items == nullptr) {
        outcome.not_found();
        return std::nullopt;
    }
    SecretValue* secret = secret_item_get_secret(SECRET_ITEM(items->data));
    g_list_free_full(items, g_object_unref);
    if (secret == nullptr) {
        fail(outcome, {QStringLiteral("The desktop keyring gave no secret for the entry."), 0});
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    const QString value = QString::fromUtf8(bytes, static_cast<qsizetype>(length));
    secret_value_unref(secret);
    outcome.succeeded();
    return value;
}

bool SecretServiceSecureStore::remove(const QString& key, QString* error) {
    const SecureStoreOutcome outcome("secret_service", "remove", service_, key, error);
    Failure failure;
    GList* items = nullptr;
    if (!find_entry(service_, key, SECRET_SEARCH_NONE, timeout_ms_, &items, &failure)) {
        fail(outcome, failure);
        return false;
    }
    if (items == nullptr) {
        outcome.not_found();
        return true;
    }
    g_list_free_full(items, g_object_unref);
    const Attributes attributes = entry_attributes(service_, key);
    BoundedCall call;
    run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_password_clearv(credential_schema(), attributes.get(), cancellable, ready, data);
        },
        timeout_ms_, &call);
    GError* raw_error = nullptr;
    const bool removed = secret_password_clear_finish(call.result, &raw_error) != FALSE;
    const Error clear_error(raw_error);
    if (clear_error != nullptr || call.timed_out) {
        fail(outcome, failure_of(call, clear_error.get(), timeout_ms_));
        return false;
    }
    if (!removed) {
        // Gone between the search and the removal: what the caller asked for holds.
        outcome.not_found();
        return true;
    }
    outcome.succeeded();
    return true;
}

std::optional<QStringList> SecretServiceSecureStore::list_keys(const QString& prefix, QString* error) {
    if (prefix.contains(QLatin1Char('*')) || prefix.contains(QLatin1Char('?'))) {
        if (error != nullptr) {
            *error = QStringLiteral("Secure-store key prefix is invalid.");
        }
        return std::nullopt;
    }
    const Attributes attributes = make_attributes();
    insert_attribute(attributes.get(), kFoldedServiceAttribute, service_part(service_).toLower());

    BoundedCall call;
    run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
            secret_password_searchv(credential_schema(), attributes.get(), SECRET_SEARCH_ALL, cancellable, ready,
                                    data);
        },
        timeout_ms_, &call);
    GError* raw_error = nullptr;
    GList* items = secret_password_search_finish(call.result, &raw_error);
    const Error failure(raw_error);
    if (failure != nullptr || call.timed_out) {
        g_list_free_full(items, g_object_unref);
        const Failure shown = failure_of(call, failure.get(), timeout_ms_);
        if (error != nullptr) {
            *error = shown.text;
        }
        ZV_LOG_WARNING(
            "secure_store backend=secret_service op={} service={} key_fp={} error_code={} elapsed_ms={} error={}",
            "list", service_, log_fingerprint(prefix, kSecureStoreKeyFingerprintLength), shown.code,
            static_cast<std::int64_t>(0), shown.text);
        forget_service_after_failure();
        return std::nullopt;
    }
    QStringList keys;
    for (GList* item = items; item != nullptr; item = item->next) {
        GHashTable* item_attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
        if (item_attributes == nullptr) {
            continue;
        }
        const auto* stored = static_cast<const char*>(g_hash_table_lookup(item_attributes, kKeyAttribute));
        if (stored != nullptr) {
            const QString key = QString::fromUtf8(stored);
            if (key.startsWith(prefix, Qt::CaseSensitive) && !keys.contains(key)) {
                keys.append(key);
            }
        }
        g_hash_table_unref(item_attributes);
    }
    g_list_free_full(items, g_object_unref);
    if (error != nullptr) {
        error->clear();
    }
    return keys;
}

bool secret_service_reachable(std::int32_t timeout_ms) {
    // No address and no bus socket of this user: do not let GLib try to launch a bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !g_file_test((runtime + "/bus").constData(), G_FILE_TEST_EXISTS)) {
            return false;
        }
    }
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    if (raw_error != nullptr) {
        g_error_free(raw_error);
    }
    if (bus == nullptr) {
        return false;
    }
    // The session bus connection is shared with libsecret: losing the bus must end calls with
    // an error, never the process. GLib keeps its shared connection only while someone holds it,
    // so hold it here, or libsecret would get a fresh one that exits with the bus.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    static GDBusConnection* const kept_bus = static_cast<GDBusConnection*>(g_object_ref(bus));
    static_cast<void>(kept_bus);
    raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        normalize_secure_store_timeout_ms(timeout_ms), nullptr, &raw_error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        owned = has_owner != FALSE;
        g_variant_unref(reply);
    }
    if (raw_error != nullptr) {
        g_error_free(raw_error);
    }
    g_object_unref(bus);
    return owned;
}

CredentialMoveResult move_file_credentials_to_secret_service(std::int32_t timeout_ms) {
    CredentialMoveResult result;
    QString error;
    const std::optional<std::vector<FileCredentialEntry>> entries = file_credential_entries(&error);
    if (!entries.has_value()) {
        ZV_LOG_WARNING("secure_store backend=file op=move_to_secret_service listing_failed error={}", error);
        return result;
    }
    const QString product = QString::fromLatin1(kTargetProduct);
    for (const FileCredentialEntry& entry : *entries) {
        const qsizetype slash = entry.target.indexOf(QLatin1Char('/'), product.size());
        if (!entry.target.startsWith(product) || slash < 0) {
            ++result.failed;
            continue;
        }
        const QString service = entry.target.mid(product.size(), slash - product.size());
        const QString key = entry.target.mid(slash + 1);
        SecretServiceSecureStore keyring(service, timeout_ms);
        QString step_error;
        const bool written = keyring.write(key, entry.value, &step_error);
        const std::optional<QString> read_back = written ? keyring.read(key, &step_error) : std::nullopt;
        if (!read_back.has_value() || *read_back != entry.value ||
            !remove_file_credential_entry(entry, &step_error)) {
            ++result.failed;
            continue;
        }
        ++result.moved;
    }
    if (result.moved > 0 || result.failed > 0) {
        ZV_LOG_INFO("secure_store backend=secret_service op=move_from_file moved={} kept={}", result.moved,
                    result.failed);
    }
    return result;
}

SecureStoreBackend secure_store_backend(std::int32_t timeout_ms) {
    static std::once_flag decided;
    static SecureStoreBackend backend = SecureStoreBackend::file;
    std::call_once(decided, [timeout_ms] {
        if (!secret_service_reachable(timeout_ms)) {
            ZV_LOG_INFO("secure_store backend=file selected");
            return;
        }
        backend = SecureStoreBackend::secret_service;
        ZV_LOG_INFO("secure_store backend=secret_service selected");
        move_file_credentials_to_secret_service(timeout_ms);
    });
    return backend;
}

} // namespace zorvan::desktop
