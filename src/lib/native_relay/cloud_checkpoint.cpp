#include "native_relay/cloud_checkpoint.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/cloud_cleanup_context_key.h"
#include "native_client/secure_store.h"
#include "native_relay/cloud_transfer_protocol.h"

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>

namespace zorvan::native {
namespace {

using desktop::relay::RelayTransferDirection;

constexpr qint64 kPrefixReadBufferBytes = 1048576;

constexpr char kSecretInvalid[] = "Cloud checkpoint secret is invalid.";
constexpr char kJournalInvalid[] = "Cloud checkpoint journal is invalid.";
constexpr char kOwnerInvalid[] = "Cloud checkpoint owner is invalid.";
constexpr char kContextUnavailable[] = "Cloud checkpoint context is unavailable.";
constexpr char kContextMismatch[] = "Cloud checkpoint context does not match.";
constexpr char kBindingAmbiguous[] = "Cloud checkpoint journal binding is ambiguous.";
constexpr char kBindingInvalid[] = "Cloud checkpoint binding is invalid.";
constexpr char kReadUnsafe[] = "Cloud checkpoint context could not be read safely.";
constexpr char kPublishedInvalid[] = "Cloud published checkpoint is invalid.";
constexpr char kPublishedUnavailable[] = "Cloud published checkpoint binding is unavailable.";
constexpr char kCredentialsChanged[] = "Cloud checkpoint credentials changed.";
constexpr char kInitialConflicts[] = "Cloud initial checkpoint conflicts with protected state.";
constexpr char kCouldNotHash[] = "Could not hash cloud checkpoint context.";
constexpr char kCouldNotStore[] = "Could not store cloud checkpoint context.";
constexpr char kRecoveryPaused[] = "Cloud checkpoint recovery is paused.";
constexpr char kCleanupChanged[] = "Cloud cleanup destination changed its protected context.";
constexpr char kPrefixUnreadable[] = "Could not read the cloud download prefix.";
constexpr char kPrefixUnverifiable[] = "Could not verify the cloud download prefix.";
constexpr char kPrefixInterrupted[] = "Cloud download verification was interrupted.";

bool fail(QString* error, const char* message) {
    if (error) *error = QString::fromLatin1(message);
    return false;
}

void clear(QString* error) {
    if (error) error->clear();
}

bool is_blank(const QString& text) { return text.trimmed().isEmpty(); }

bool is_receive(const CloudCheckpoint& checkpoint) {
    return checkpoint.direction == RelayTransferDirection::receive;
}

QJsonObject parse_object_or_empty(const QString& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

std::optional<int> integral_int(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 1e9) return std::nullopt;
    return static_cast<int>(d);
}

std::optional<CloudCheckpointSecret> secret_from_object(const QJsonObject& object) {
    CloudCheckpointSecret secret;
    const auto version = integral_int(object.value(QStringLiteral("version")));
    if (!version || (*version != 5 && *version != 6)) return std::nullopt;
    secret.version = *version;
    const QJsonValue transfer_id = object.value(QStringLiteral("transfer_id"));
    const QJsonValue file_id = object.value(QStringLiteral("file_id"));
    const QJsonValue owner = object.value(QStringLiteral("owner_identity"));
    const QJsonValue job_key = object.value(QStringLiteral("job_key"));
    const QJsonValue binding = object.value(QStringLiteral("public_checkpoint_binding"));
    if (!transfer_id.isString() || !is_canonical_uuid_text(transfer_id.toString()) || !file_id.isString() ||
        !is_canonical_uuid_text(file_id.toString()) || !owner.isString() || owner.toString().isEmpty() ||
        !job_key.isString() || !binding.isString() || !is_sha256_hex(binding.toString())) {
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(job_key.toString().toLatin1(),
                                                        QByteArray::Base64Encoding |
                                                            QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.size() != kCloudKeyBytes ||
        decoded.decoded.toBase64() != job_key.toString().toLatin1()) {
        return std::nullopt;
    }
    secret.transfer_id = transfer_id.toString();
    secret.file_id = file_id.toString();
    secret.owner_identity = owner.toString();
    secret.link = object.value(QStringLiteral("link")).toString();
    secret.receiving_session_bearer = object.value(QStringLiteral("receiving_session_bearer")).toString();
    secret.job_key = decoded.decoded;
    secret.public_checkpoint_binding = binding.toString();
    return secret;
}

QJsonObject secret_to_object(const CloudCheckpointSecret& secret) {
    return QJsonObject{{QStringLiteral("version"), secret.version},
                       {QStringLiteral("transfer_id"), secret.transfer_id},
                       {QStringLiteral("file_id"), secret.file_id},
                       {QStringLiteral("owner_identity"), secret.owner_identity},
                       {QStringLiteral("link"), secret.link},
                       {QStringLiteral("receiving_session_bearer"), secret.receiving_session_bearer},
                       {QStringLiteral("job_key"), QString::fromLatin1(secret.job_key.toBase64())},
                       {QStringLiteral("public_checkpoint_binding"), secret.public_checkpoint_binding}};
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool names_same_file(const CloudCheckpointSecret& secret, const CloudCheckpoint& checkpoint) {
    return secret.transfer_id == checkpoint.transfer_id && secret.file_id == checkpoint.file_id &&
           secret.owner_identity == checkpoint.owner_identity;
}

bool is_unpublished_receive(const CloudCheckpoint& checkpoint) {
    return is_receive(checkpoint) && checkpoint.next_committed_segment == 0;
}

}  // namespace

// ---- checkpoint record ----

bool is_canonical_uuid_text(const QString& text) {
    const QUuid uuid = QUuid::fromString(text);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

bool is_sha256_hex(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

bool is_sha512_hex(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{128}$"));
    return pattern.match(text).hasMatch();
}

QString clean_absolute_path(const QString& path) {
    if (path.isEmpty()) return QString();
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    return QDir::cleanPath(absolute);
}

QString zero_commitment_chain() { return QString(64, QLatin1Char('0')); }

QString initial_recipient_prefix() { return QString(128, QLatin1Char('0')); }

bool valid_checkpoint_origin(const QUrl& origin) {
    if (!origin.isValid()) return false;
    const QString scheme = origin.scheme();
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && origin.host() == QLatin1String("127.0.0.1"))) {
        return false;
    }
    if (!origin.userName().isEmpty() || !origin.password().isEmpty()) return false;
    if (origin.hasQuery() || origin.hasFragment()) return false;
    if (origin.host().isEmpty()) return false;
    const QString path = origin.path();
    return path.isEmpty() || path == QLatin1String("/");
}

bool validate_cloud_checkpoint(const CloudCheckpoint& c, QString* error) {
    const auto invalid = [&] { return fail(error, kCloudCheckpointInvalid); };
    if (c.version == 6) {
        if (c.direction != RelayTransferDirection::send || c.next_committed_segment != 0 ||
            c.server_availability_cursor != 0 ||
            !(c.commitment_chain.isEmpty() || c.commitment_chain == zero_commitment_chain())) {
            return invalid();
        }
    } else if (c.version != 5) {
        return invalid();
    }
    if (!is_canonical_uuid_text(c.transfer_id) || !is_canonical_uuid_text(c.file_id)) return invalid();
    if (c.generation == 0 || c.attempt == 0) return invalid();
    const std::uint64_t p = c.frames_per_segment;
    if (p != 1 && p != 4 && p != 8 && p != 16 && p != 32) return invalid();
    if (c.logical_size < 0 || c.server_availability_cursor < 0) return invalid();
    if (!valid_checkpoint_origin(c.api_origin) || !valid_checkpoint_origin(c.edge_origin)) return invalid();
    if (!is_valid_secure_store_key(c.secret_ref)) return invalid();
    const CloudSegmentGeometry geometry =
        cloud_segment_geometry(static_cast<std::uint64_t>(c.logical_size), c.frames_per_segment);
    if (!geometry.valid || c.next_committed_segment > geometry.segment_count) return invalid();
    if (c.next_committed_segment > 0 && c.commitment_chain.isEmpty()) return invalid();
    if (!c.commitment_chain.isEmpty() && !is_sha256_hex(c.commitment_chain)) return invalid();
    if (!c.recipient_prefix_sha512.isEmpty() && !is_sha512_hex(c.recipient_prefix_sha512)) return invalid();
    if (c.direction == RelayTransferDirection::send) {
        if (is_blank(c.owner_identity) || is_blank(c.source_identity)) return invalid();
    } else if (c.direction == RelayTransferDirection::receive) {
        if (c.partial_path.isEmpty() || c.output_path.isEmpty() || c.partial_path == c.output_path ||
            c.partial_path != clean_absolute_path(c.partial_path) ||
            c.output_path != clean_absolute_path(c.output_path)) {
            return invalid();
        }
        if (c.next_committed_segment > 0 &&
            (c.recipient_prefix_sha512.isEmpty() || c.recipient_destination_identity.isEmpty())) {
            return invalid();
        }
    } else {
        return invalid();
    }
    clear(error);
    return true;
}

QByteArray serialize_cloud_checkpoint_identity(const CloudCheckpoint& c) {
    QByteArray out;
    const auto field = [&out](const QByteArray& text) {
        out.append(text);
        out.append('\0');
    };
    const auto origin = [](const QUrl& url) { return url.isEmpty() ? QByteArray() : url.toEncoded(QUrl::FullyEncoded); };
    field(QByteArray::number(c.version));
    field(c.direction == RelayTransferDirection::receive ? QByteArrayLiteral("receive") : QByteArrayLiteral("send"));
    for (const QString* text : {&c.transfer_id, &c.file_id, &c.owner_identity, &c.source_identity, &c.partial_path,
                                &c.output_path, &c.secret_ref, &c.recipient_destination_identity}) {
        field(text->toUtf8());
    }
    for (const std::uint64_t n : {c.generation, c.attempt, c.frames_per_segment, c.file_ordinal,
                                  c.next_committed_segment}) {
        field(QByteArray::number(static_cast<qulonglong>(n)));
    }
    field(QByteArray::number(static_cast<qlonglong>(c.logical_size)));
    field(QByteArray::number(static_cast<qlonglong>(c.server_availability_cursor)));
    field(c.commitment_chain.toUtf8());
    field(c.recipient_prefix_sha512.toUtf8());
    field(origin(c.api_origin));
    field(origin(c.edge_origin));
    return out;
}

QString cloud_checkpoint_binding(const CloudCheckpoint& checkpoint) {
    const QByteArray digest = crypto::sha256(serialize_cloud_checkpoint_identity(checkpoint));
    return digest.size() == 32 ? QString::fromLatin1(digest.toHex()) : QString();
}

QString advance_cloud_commitment_chain(const QByteArray& transfer_key, const QString& previous_chain,
                                       std::uint64_t file_ordinal, std::uint64_t segment_index,
                                       const QByteArray& segment_sha512_hex) {
    const QString sha = QString::fromLatin1(segment_sha512_hex);
    if (transfer_key.size() != kCloudKeyBytes || !is_sha256_hex(previous_chain) || !is_sha512_hex(sha)) return {};
    const QByteArray previous = QByteArray::fromHex(previous_chain.toLatin1());
    const QByteArray next = cloud_commitment_step(transfer_key, previous, file_ordinal, segment_index, sha);
    return next.size() == kCloudKeyBytes ? QString::fromLatin1(next.toHex()) : QString();
}

QString advance_cloud_commitment_chain_over(const QByteArray& transfer_key, const QString& previous_chain,
                                            std::uint64_t file_ordinal, std::uint64_t segment_index,
                                            const QByteArray& segment_ciphertext) {
    const QByteArray digest = cloud_sha512(segment_ciphertext);
    if (digest.size() != 64) return {};
    return advance_cloud_commitment_chain(transfer_key, previous_chain, file_ordinal, segment_index, digest.toHex());
}

QString advance_cloud_prefix_sha512(const QString& previous_prefix, const QByteArray& segment_digest) {
    if (!is_sha512_hex(previous_prefix) || segment_digest.size() != 64) return {};
    const QByteArray next = crypto::sha512(QByteArray::fromHex(previous_prefix.toLatin1()) + segment_digest);
    return next.size() == 64 ? QString::fromLatin1(next.toHex()) : QString();
}

QString advance_cloud_prefix_sha512_over(const QString& previous_prefix, const QByteArray& segment_plaintext) {
    return advance_cloud_prefix_sha512(previous_prefix, crypto::sha512(segment_plaintext));
}

// ---- protected context and journal ----

bool same_cloud_checkpoint_credentials(const CloudCheckpointSecret& a, const CloudCheckpointSecret& b) {
    return a.version == b.version && a.transfer_id == b.transfer_id && a.file_id == b.file_id &&
           a.owner_identity == b.owner_identity && a.job_key == b.job_key && a.link == b.link &&
           a.receiving_session_bearer == b.receiving_session_bearer;
}

std::optional<CloudCheckpointSecret> parse_cloud_checkpoint_secret(const QString& json, QString* error) {
    auto secret = secret_from_object(parse_object_or_empty(json));
    if (!secret) {
        fail(error, kSecretInvalid);
        return std::nullopt;
    }
    clear(error);
    return secret;
}

QString cloud_checkpoint_secret_to_json(const CloudCheckpointSecret& secret) {
    return compact(secret_to_object(secret));
}

std::optional<CloudCheckpointJournal> parse_cloud_checkpoint_journal(const QString& json, QString* error) {
    const QJsonObject object = parse_object_or_empty(json);
    const auto journal_invalid = [&]() -> std::optional<CloudCheckpointJournal> {
        fail(error, kJournalInvalid);
        return std::nullopt;
    };
    const auto journal_version = integral_int(object.value(QStringLiteral("journal_version")));
    if (!journal_version || *journal_version != 1) return journal_invalid();
    const QJsonValue primary = object.value(QStringLiteral("primary"));
    if (!primary.isObject()) return journal_invalid();
    CloudCheckpointJournal journal;
    const auto primary_secret = secret_from_object(primary.toObject());
    if (!primary_secret) return journal_invalid();
    journal.primary = *primary_secret;
    const QJsonValue previous = object.value(QStringLiteral("previous"));
    if (!previous.isUndefined() && !previous.isNull()) {
        if (!previous.isObject()) return journal_invalid();
        const auto previous_secret = secret_from_object(previous.toObject());
        if (!previous_secret || !same_cloud_checkpoint_credentials(*previous_secret, journal.primary)) {
            return journal_invalid();
        }
        journal.previous = previous_secret;
    }
    journal.initial_receive_destination = object.value(QStringLiteral("initial_receive_destination")).toString();
    clear(error);
    return journal;
}

QString cloud_checkpoint_journal_to_json(const CloudCheckpointSecret& primary,
                                         const std::optional<CloudCheckpointSecret>& previous,
                                         const QString& initial_receive_destination) {
    QJsonObject object{{QStringLiteral("journal_version"), 1}, {QStringLiteral("primary"), secret_to_object(primary)}};
    if (previous) object.insert(QStringLiteral("previous"), secret_to_object(*previous));
    if (!initial_receive_destination.isEmpty()) {
        object.insert(QStringLiteral("initial_receive_destination"), initial_receive_destination);
    }
    return compact(object);
}

std::optional<CloudCheckpointSecret> load_cloud_checkpoint_context(NativeSecureStore* store,
                                                                   const CloudCheckpoint& checkpoint,
                                                                   const QString& expected_owner_identity,
                                                                   QString* error) {
    clear(error);
    if (!validate_cloud_checkpoint(checkpoint, nullptr) || checkpoint.owner_identity != expected_owner_identity) {
        fail(error, kOwnerInvalid);
        return std::nullopt;
    }
    QString read_error;
    const auto text = store ? store->read(checkpoint.secret_ref, &read_error) : std::nullopt;
    if (!text) {
        fail(error, kContextUnavailable);
        return std::nullopt;
    }
    const auto journal = parse_cloud_checkpoint_journal(*text, nullptr);
    if (!journal) {
        fail(error, kJournalInvalid);
        return std::nullopt;
    }
    const QString binding = cloud_checkpoint_binding(checkpoint);
    const bool primary_matches = journal->primary.public_checkpoint_binding == binding;
    const bool previous_matches = journal->previous && journal->previous->public_checkpoint_binding == binding;
    if (primary_matches && previous_matches) {
        fail(error, kBindingAmbiguous);
        return std::nullopt;
    }
    if (!primary_matches && !previous_matches) {
        fail(error, kContextMismatch);
        return std::nullopt;
    }
    const CloudCheckpointSecret& match = primary_matches ? journal->primary : *journal->previous;
    if (!names_same_file(match, checkpoint)) {
        fail(error, kContextMismatch);
        return std::nullopt;
    }
    return match;
}

bool update_cloud_checkpoint_context(NativeSecureStore* store, const CloudCheckpoint& checkpoint,
                                     const CloudCheckpointSecret& secret, const CloudCheckpointPersist& persist,
                                     QString* error, const CloudCheckpoint* published) {
    clear(error);
    if (store == nullptr || !validate_cloud_checkpoint(checkpoint, nullptr) || !persist ||
        checkpoint.version != secret.version || !names_same_file(secret, checkpoint) ||
        secret.job_key.size() != kCloudKeyBytes) {
        return fail(error, kBindingInvalid);
    }
    QString read_error;
    const std::optional<QString> old_text = store->read(checkpoint.secret_ref, &read_error);
    if (!old_text && !read_error.isEmpty()) return fail(error, kReadUnsafe);
    std::optional<CloudCheckpointJournal> journal;
    if (old_text) {
        journal = parse_cloud_checkpoint_journal(*old_text, nullptr);
        if (!journal) return fail(error, kJournalInvalid);
    }

    std::optional<CloudCheckpointSecret> previous;
    if (published) {
        if (!validate_cloud_checkpoint(*published, nullptr) || published->secret_ref != checkpoint.secret_ref ||
            published->transfer_id != checkpoint.transfer_id || published->file_id != checkpoint.file_id ||
            published->owner_identity != checkpoint.owner_identity ||
            published->partial_path != checkpoint.partial_path || published->output_path != checkpoint.output_path ||
            !journal) {
            return fail(error, kPublishedInvalid);
        }
        const QString published_binding = cloud_checkpoint_binding(*published);
        if (journal->primary.public_checkpoint_binding == published_binding) {
            previous = journal->primary;
        } else if (journal->previous && journal->previous->public_checkpoint_binding == published_binding) {
            previous = journal->previous;
        } else {
            return fail(error, kPublishedUnavailable);
        }
        if (!same_cloud_checkpoint_credentials(*previous, secret)) return fail(error, kCredentialsChanged);
    } else if (journal) {
        if (journal->primary.public_checkpoint_binding != cloud_checkpoint_binding(checkpoint) ||
            !same_cloud_checkpoint_credentials(journal->primary, secret)) {
            return fail(error, kInitialConflicts);
        }
    }

    CloudCheckpointSecret primary = secret;
    primary.public_checkpoint_binding = cloud_checkpoint_binding(checkpoint);
    if (!is_sha256_hex(primary.public_checkpoint_binding)) return fail(error, kCouldNotHash);
    if (previous && previous->public_checkpoint_binding == primary.public_checkpoint_binding) previous.reset();
    const QString initial_destination =
        is_unpublished_receive(checkpoint) ? checkpoint.recipient_destination_identity : QString();

    QString write_error;
    if (!store->write(checkpoint.secret_ref, cloud_checkpoint_journal_to_json(primary, previous, initial_destination),
                      &write_error)) {
        return fail(error, kCouldNotStore);
    }
    QString persist_error;
    if (persist(checkpoint, &persist_error)) return true;

    // The queue record still holds the published checkpoint: put the journal back as it was read.
    QString rollback_error;
    const bool rolled_back = old_text ? store->write(checkpoint.secret_ref, *old_text, &rollback_error)
                                      : store->remove(checkpoint.secret_ref, &rollback_error);
    if (!rolled_back) return fail(error, kRecoveryPaused);
    if (error) *error = persist_error;
    return false;
}

bool store_initial_cloud_checkpoint_context(NativeSecureStore* store, const CloudCheckpoint& checkpoint,
                                            const CloudCheckpointSecret& secret, CloudCheckpointPersist persist,
                                            QString* error) {
    const CloudCheckpointPersist owned = std::move(persist);
    return update_cloud_checkpoint_context(store, checkpoint, secret, owned, error, nullptr);
}

std::optional<CloudCheckpoint> restore_initial_receive_checkpoint(NativeSecureStore* store,
                                                                  const CloudCheckpoint& checkpoint,
                                                                  const QString& expected_owner_identity,
                                                                  QString* error) {
    clear(error);
    if (!validate_cloud_checkpoint(checkpoint, error)) return std::nullopt;
    if (checkpoint.owner_identity != expected_owner_identity || !is_unpublished_receive(checkpoint) ||
        !checkpoint.recipient_destination_identity.isEmpty() || store == nullptr) {
        return std::nullopt;
    }
    QString read_error;
    const auto text = store->read(checkpoint.secret_ref, &read_error);
    if (!text) return std::nullopt;
    const auto journal = parse_cloud_checkpoint_journal(*text, nullptr);
    if (!journal) {
        fail(error, kJournalInvalid);
        return std::nullopt;
    }
    if (!journal->previous || journal->initial_receive_destination.isEmpty() ||
        journal->previous->public_checkpoint_binding != cloud_checkpoint_binding(checkpoint) ||
        !names_same_file(*journal->previous, checkpoint)) {
        return std::nullopt;
    }
    CloudCheckpoint completed = checkpoint;
    completed.recipient_destination_identity = journal->initial_receive_destination;
    if (journal->primary.public_checkpoint_binding != cloud_checkpoint_binding(completed)) return std::nullopt;
    return completed;
}

bool store_cloud_cleanup_context(NativeSecureStore* store, const CloudCheckpoint& published,
                                 const CloudCheckpoint& created, QString* error) {
    clear(error);
    if (!validate_cloud_checkpoint(published, error) || !validate_cloud_checkpoint(created, error)) return false;
    if (!is_unpublished_receive(published) || created.next_committed_segment != 0 ||
        created.recipient_destination_identity.isEmpty() || store == nullptr) {
        return false;
    }
    if (!load_cloud_checkpoint_context(store, published, published.owner_identity, error)) return false;
    CloudCheckpoint expected = published;
    expected.recipient_destination_identity = created.recipient_destination_identity;
    const QString published_binding = cloud_checkpoint_binding(published);
    const QString created_binding = cloud_checkpoint_binding(created);
    const QString key = desktop::relay::cloud_cleanup_context_key(published.secret_ref);
    if (!is_sha256_hex(published_binding) || !is_sha256_hex(created_binding) ||
        cloud_checkpoint_binding(expected) != created_binding || key.isEmpty()) {
        return fail(error, kCleanupChanged);
    }
    const QJsonObject context{{QStringLiteral("version"), 5},
                              {QStringLiteral("published_binding"), published_binding},
                              {QStringLiteral("created_binding"), created_binding},
                              {QStringLiteral("destination_identity"), created.recipient_destination_identity}};
    return store->write(key, compact(context), error);
}

std::optional<CloudCheckpoint> load_cloud_cleanup_checkpoint(NativeSecureStore* store,
                                                             const CloudCheckpoint& checkpoint,
                                                             const QString& expected_owner_identity, QString* error) {
    clear(error);
    if (!is_unpublished_receive(checkpoint) || !checkpoint.recipient_destination_identity.isEmpty() ||
        store == nullptr) {
        return std::nullopt;
    }
    if (!load_cloud_checkpoint_context(store, checkpoint, expected_owner_identity, error)) return std::nullopt;
    const QString key = desktop::relay::cloud_cleanup_context_key(checkpoint.secret_ref);
    if (key.isEmpty()) {
        fail(error, kCouldNotHash);
        return std::nullopt;
    }
    const auto text = store->read(key, error);
    const QJsonObject context = text ? parse_object_or_empty(*text) : QJsonObject();
    const auto version = integral_int(context.value(QStringLiteral("version")));
    const QString destination = context.value(QStringLiteral("destination_identity")).toString();
    if (!version || *version != 5 || destination.isEmpty() ||
        context.value(QStringLiteral("published_binding")).toString() != cloud_checkpoint_binding(checkpoint)) {
        return std::nullopt;
    }
    CloudCheckpoint completed = checkpoint;
    completed.recipient_destination_identity = destination;
    if (context.value(QStringLiteral("created_binding")).toString() != cloud_checkpoint_binding(completed)) {
        return std::nullopt;
    }
    return completed;
}

// ---- download prefix ----

QString verify_cloud_download_prefix(QIODevice* device, std::int64_t logical_size, std::uint64_t frames_per_segment,
                                     std::uint64_t segment_count, QString* error,
                                     const std::function<bool()>& cancel) {
    clear(error);
    const auto failed = [error](const char* message) {
        fail(error, message);
        return QString();
    };
    if (logical_size < 0 || device == nullptr || !device->isOpen() || !device->seek(0)) {
        return failed(kPrefixUnreadable);
    }
    QString prefix = initial_recipient_prefix();
    QByteArray buffer(kPrefixReadBufferBytes, Qt::Uninitialized);
    for (std::uint64_t i = 0; i < segment_count; ++i) {
        if (cancel && cancel()) return failed(kPrefixInterrupted);
        const CloudSegmentLayout layout =
            cloud_segment_layout(static_cast<std::uint64_t>(logical_size), frames_per_segment, i);
        if (!layout.valid) return failed(kPrefixUnreadable);
        crypto::Digest digest(crypto::Sha512);
        std::uint64_t missing = layout.plain_length;
        while (missing > 0) {
            const qint64 want = static_cast<qint64>(std::min<std::uint64_t>(kPrefixReadBufferBytes, missing));
            const qint64 got = device->read(buffer.data(), want);
            if (got <= 0) return failed(kPrefixUnreadable);
            if (!digest.update(QByteArrayView(buffer.constData(), got))) return failed(kPrefixUnverifiable);
            missing -= static_cast<std::uint64_t>(got);
            if (cancel && cancel()) return failed(kPrefixInterrupted);
        }
        const auto segment_digest = digest.finish();
        if (!segment_digest || segment_digest->size() != 64) return failed(kPrefixUnverifiable);
        prefix = advance_cloud_prefix_sha512(prefix, *segment_digest);
        if (prefix.isEmpty()) return failed(kPrefixUnverifiable);
    }
    return prefix;
}

QString verify_cloud_download_prefix(const QString& path, std::int64_t logical_size,
                                     std::uint64_t frames_per_segment, std::uint64_t segment_count, QString* error,
                                     const std::function<bool()>& cancel) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, kPrefixUnreadable);
        return QString();
    }
    return verify_cloud_download_prefix(&file, logical_size, frames_per_segment, segment_count, error, cancel);
}

}  // namespace zorvan::native
