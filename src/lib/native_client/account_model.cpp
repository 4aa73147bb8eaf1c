#include "native_client/account_model.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <cmath>

namespace zorvan::native {

namespace {

const QString kSettingsOperation = QStringLiteral("settings");
const QString kSettingsSaveOperation = QStringLiteral("settings.save");

const QStringList& readOperations() {
    static const QStringList operations{"profile", "mfa.status", "sessions", "deletion.status", "policy", "settings"};
    return operations;
}

const QStringList& actionOperations() {
    static const QStringList operations{"username", "email", "password", "verification.resend", "mfa.enroll",
                                        "mfa.confirm", "mfa.recovery", "mfa.disable", "sessions.revoke",
                                        "deletion.request"};
    return operations;
}

const QStringList& globalSettingKeys() {
    static const QStringList keys{"client_side_encryption_enabled", "resumable_transfers_enabled",
                                  "detailed_transfer_tracking_enabled", "store_file_names_enabled"};
    return keys;
}

const QStringList& deletionImpactKeys() {
    static const QStringList keys{"personal_vaults", "owned_teams", "owned_team_vaults", "owned_team_members"};
    return keys;
}

const QStringList& credentialMethods() {
    static const QStringList methods{"password", "totp", "recovery_code"};
    return methods;
}

// Largest count that JSON numbers (doubles) still carry exactly.
constexpr double kMaxExactJsonInteger = 9007199254740991.0;

bool isWholeNumber(const QJsonValue& value) {
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number;
}

QJsonObject requirements(bool ready, bool password, bool secondFactor, bool typed, const QStringList& methods) {
    return QJsonObject{{"ready", ready},
                       {"password", password},
                       {"secondFactor", secondFactor},
                       {"typed", typed},
                       {"methods", QJsonArray::fromStringList(methods)}};
}

void removeSensitiveKeys(QJsonObject& object) {
    object.remove("otpauth_uri");
    object.remove("manual_entry_key");
    object.remove("recovery_codes");
}

} // namespace

AccountModel::AccountModel(QObject* parent, int timeout_ms) : QObject(parent), timeoutTimer_(this) {
    timeoutTimer_.setSingleShot(true);
    timeoutTimer_.setInterval(timeout_ms);
    connect(&timeoutTimer_, &QTimer::timeout, this, &AccountModel::handleTimeout);
}

void AccountModel::set_clock(std::function<std::int64_t()> now_seconds) { nowSeconds_ = std::move(now_seconds); }

bool AccountModel::isReadOperation(const QString& operation) { return readOperations().contains(operation); }

QString AccountModel::successMessage(const QString& operation) const {
    if (operation == kSettingsSaveOperation) return tr("Global settings saved.");
    if (operation == "username") return tr("Username updated.");
    if (operation == "email") return tr("Check your new email address to verify this change.");
    if (operation == "password") return tr("Password updated.");
    if (operation == "verification.resend") return tr("Check your inbox for the verification email.");
    if (operation == "mfa.enroll") return tr("Scan the QR code, then enter a code from your authenticator.");
    if (operation == "mfa.confirm") return tr("Two-factor authentication enabled. Save your recovery codes.");
    if (operation == "mfa.recovery") return tr("New recovery codes created. Previously issued codes no longer work.");
    if (operation == "mfa.disable") return tr("Two-factor authentication disabled. Sign in again to continue.");
    if (operation == "sessions.revoke") return tr("Session revoked.");
    if (operation == "deletion.request") return tr("Check your email to confirm account deletion.");
    return tr("Account updated.");
}

QJsonObject AccountModel::actionRequirements() const {
    QJsonObject all;
    for (const QString& operation : actionOperations()) {
        all.insert(operation, credentialRequirements(operation));
    }
    return all;
}

// ---- Request cycle ----

bool AccountModel::request(const QString& operation, const QJsonObject& parameters) {
    if (busy()) {
        return false;
    }
    if (operation == kSettingsSaveOperation) {
        if (!settingsSaveAllowed(parameters)) {
            return false;
        }
        pendingSettingsChange_ = parameters;
    }
    const bool read = isReadOperation(operation);
    if (read && !queuedReadOperation_.isEmpty()) {
        // The settings re-read after a save runs ahead of a queued read without replacing it.
        const bool keepQueue = operation == kSettingsOperation && settingsRefreshQueued_ &&
                               queuedReadOperation_ != operation;
        if (!keepQueue) {
            if (queuedReadOperation_ != operation) {
                readStates_.insert(queuedReadOperation_, queuedReadPriorState_);
            }
            queuedReadOperation_.clear();
            queuedReadPriorState_.clear();
        }
    }
    requestId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    pendingOperation_ = operation;
    discardSensitiveReply_ = false;
    message_.clear();
    if (read) {
        readStates_.insert(operation, QStringLiteral("loading"));
        readErrors_.insert(operation, QString());
    } else {
        feedback_ = {};
    }
    if (operation != "policy") {
        result_ = {};
    }
    if (operation == kSettingsOperation) {
        settingsRefreshQueued_ = false;
    }
    timeoutTimer_.start();
    const QJsonObject commandObject{{"id", requestId_}, {"operation", operation}, {"parameters", parameters}};
    emit changed();
    // A handler of `changed` may have reset the model; that request must not leave.
    if (requestId_ == commandObject.value("id").toString()) {
        emit command(commandObject);
    }
    return true;
}

void AccountModel::dropQueuedRead() {
    if (!queuedReadOperation_.isEmpty() && queuedReadOperation_ != pendingOperation_) {
        readStates_.insert(queuedReadOperation_, queuedReadPriorState_);
    }
    queuedReadOperation_.clear();
    queuedReadPriorState_.clear();
}

void AccountModel::refresh(const QString& operation) {
    if (!isReadOperation(operation)) {
        return;
    }
    if (!busy()) {
        request(operation, {});
        return;
    }
    if (operation == pendingOperation_) {
        dropQueuedRead();
        emit changed();
        return;
    }
    if (queuedReadOperation_ != operation) {
        dropQueuedRead();
        const QJsonValue prior = readStates_.value(operation);
        queuedReadPriorState_ = prior.isString() ? prior.toString() : QStringLiteral("idle");
        queuedReadOperation_ = operation;
    }
    readStates_.insert(operation, QStringLiteral("loading"));
    emit changed();
}

void AccountModel::scheduleQueuedRead() {
    if (queuedReadOperation_.isEmpty() && !settingsRefreshQueued_) {
        return;
    }
    const std::uint64_t generation = generation_;
    QTimer::singleShot(0, this, [this, generation] { runQueuedRead(generation); });
}

void AccountModel::runQueuedRead(std::uint64_t generation) {
    if (generation != generation_ || busy()) {
        return;
    }
    if (settingsRefreshQueued_) {
        request(kSettingsOperation, {});
    } else if (!queuedReadOperation_.isEmpty()) {
        const QString operation = queuedReadOperation_;
        queuedReadOperation_.clear();
        queuedReadPriorState_.clear();
        request(operation, {});
    }
}

void AccountModel::setReadState(const QString& operation, bool ok, const QString& message) {
    if (!isReadOperation(operation)) {
        return;
    }
    readStates_.insert(operation, ok ? QStringLiteral("ready") : QStringLiteral("error"));
    readErrors_.insert(operation, ok ? QString() : message);
}

void AccountModel::handleTimeout() {
    if (!busy()) {
        return;
    }
    const QString operation = pendingOperation_;
    requestId_.clear();
    pendingOperation_.clear();
    if (operation == "policy") {
        policy_ = {};
    } else {
        result_ = {};
    }
    message_ = tr("The account request timed out. Refresh status before retrying.");
    setReadState(operation, false, message_);
    if (!isReadOperation(operation)) {
        feedback_ = QJsonObject{{"operation", operation}, {"ok", false}, {"message", message_}};
    }
    if (operation == kSettingsSaveOperation) {
        pendingSettingsChange_ = {};
        markSettingsStale();
    }
    scheduleQueuedRead();
    const QPointer<AccountModel> self(this);
    const std::uint64_t generation = generation_;
    emit changed();
    if (self && generation == generation_) {
        emit completed(operation, false);
    }
}

void AccountModel::applyReply(const QJsonObject& reply) {
    if (!busy() || reply.value("id").toString() != requestId_) {
        return;
    }
    timeoutTimer_.stop();
    const QString operation = pendingOperation_;
    const QJsonObject body = reply.value("body").toObject();
    bool ok = reply.value("ok").toBool(false);
    if (ok && operation == kSettingsOperation) {
        ok = applySettingsBody(body);
    }
    requestId_.clear();
    pendingOperation_.clear();
    if (operation == "policy") {
        policy_ = body;
    } else {
        result_ = body;
    }
    if (discardSensitiveReply_) {
        removeSensitiveKeys(result_);
    }
    const bool read = isReadOperation(operation);
    if (!ok) {
        const QJsonValue error = reply.value("error");
        message_ = error.isString() ? error.toString() : tr("The account request failed. Try again.");
    } else if (!read) {
        message_ = successMessage(operation);
    } else {
        message_.clear();
    }
    setReadState(operation, ok, message_);
    if (!read) {
        feedback_ = discardSensitiveReply_
                        ? QJsonObject{}
                        : QJsonObject{{"operation", operation}, {"ok", ok}, {"message", message_}};
    }
    if (ok) {
        if (operation == "mfa.enroll" && !discardSensitiveReply_) {
            enrollment_ = result_;
        }
        if (operation == "mfa.confirm" || operation == "mfa.disable") {
            enrollment_ = {};
        }
        if (result_.value("recovery_codes").isArray()) {
            recoveryCodes_ = result_.value("recovery_codes").toArray();
        }
        if (operation == "mfa.disable") {
            recoveryCodes_ = {};
        }
        if (operation == "profile") {
            profile_ = result_;
        } else if (operation == "mfa.status") {
            security_ = result_;
        } else if (operation == "deletion.status") {
            deletion_ = result_;
        } else if (operation == "deletion.request") {
            QJsonObject pending{{"state", "awaiting_confirmation"}};
            if (result_.contains("confirmation_expires_at")) {
                pending.insert("confirmation_expires_at", result_.value("confirmation_expires_at"));
            }
            deletion_.insert("request", pending);
        } else if (operation == "sessions") {
            sessions_ = result_.value("sessions").toArray();
            sessionInfo_ = result_;
            if (result_.value("truncated").toBool(false)) {
                message_ = tr("The most recent sessions are shown. Revoke old sessions and refresh to see more.");
            } else if (!result_.value("complete").toBool(false)) {
                message_ = tr("Some regional sessions are unavailable. Refresh to try again.");
            }
        }
    }
    if (operation == kSettingsSaveOperation) {
        if (ok) {
            for (auto it = pendingSettingsChange_.begin(); it != pendingSettingsChange_.end(); ++it) {
                globalSettings_.insert(it.key(), it.value());
            }
        }
        pendingSettingsChange_ = {};
        markSettingsStale();
    }
    scheduleQueuedRead();
    const QPointer<AccountModel> self(this);
    const std::uint64_t generation = generation_;
    emit changed();
    if (self && generation == generation_) {
        emit completed(operation, ok);
    }
}

void AccountModel::clearSensitive(bool preserveRecoveryCodes, bool preserveEnrollment) {
    const QJsonValue key = enrollment_.value("manual_entry_key");
    const bool enrollmentSurvives = preserveEnrollment && key.isString() && !key.toString().isEmpty();
    if (busy() && (pendingOperation_ == "mfa.enroll" || pendingOperation_ == "mfa.recovery" ||
                   (pendingOperation_ == "mfa.confirm" && !enrollmentSurvives))) {
        discardSensitiveReply_ = true;
    }
    result_ = {};
    if (!enrollmentSurvives) {
        enrollment_ = {};
    }
    if (!preserveRecoveryCodes) {
        recoveryCodes_ = {};
    }
    emit changed();
    emit cleared();
}

void AccountModel::reset() {
    ++generation_;
    timeoutTimer_.stop();
    requestId_.clear();
    pendingOperation_.clear();
    queuedReadOperation_.clear();
    queuedReadPriorState_.clear();
    message_.clear();
    discardSensitiveReply_ = false;
    settingsRefreshQueued_ = false;
    globalSettings_ = {};
    pendingSettingsChange_ = {};
    profile_ = {};
    security_ = {};
    result_ = {};
    enrollment_ = {};
    policy_ = {};
    sessions_ = {};
    deletion_ = {};
    sessionInfo_ = {};
    readStates_ = {};
    readErrors_ = {};
    feedback_ = {};
    recoveryCodes_ = {};
    emit changed();
    emit cleared();
    emit resetOccurred();
}

// ---- Action credentials ----

QJsonObject AccountModel::credentialRequirements(const QString& operation) const {
    if (operation == "username" || operation == "verification.resend" || operation == "mfa.confirm") {
        return requirements(true, false, false, false, {});
    }
    if (operation == "deletion.request") {
        return deletionRequirements();
    }
    const QJsonValue totp = security_.value("totp_enabled");
    const bool totpEnabled = totp.toBool(false);
    const bool securityKnown = readStates_.value("mfa.status").toString() == "ready" && totp.isBool();
    const QJsonValue unused = security_.value("unused_recovery_code_count");
    const double unusedCount = isWholeNumber(unused) ? unused.toDouble() : 0;
    QStringList secondFactorMethods{"totp"};
    if (unusedCount > 0) {
        secondFactorMethods.append("recovery_code");
    }
    const QStringList totpMethods = totpEnabled ? secondFactorMethods : QStringList{};
    if (operation == "email") {
        return requirements(securityKnown, !totpEnabled, totpEnabled, false, totpMethods);
    }
    if (operation == "password") {
        return requirements(securityKnown, true, totpEnabled, false, totpMethods);
    }
    if (operation == "mfa.enroll") {
        return requirements(securityKnown && !totpEnabled, true, false, false, {});
    }
    if (operation == "mfa.recovery" || operation == "mfa.disable") {
        return requirements(securityKnown && totpEnabled, true, totpEnabled, false, totpMethods);
    }
    if (operation == "sessions.revoke") {
        return requirements(securityKnown, false, false, true, QStringList{"password"} + totpMethods);
    }
    return requirements(false, false, false, false, {});
}

QJsonObject AccountModel::deletionRequirements() const {
    QStringList methods;
    bool allKnown = true;
    for (const QJsonValue& member : deletion_.value("credential_methods").toArray()) {
        if (member.isString() && credentialMethods().contains(member.toString())) {
            methods.append(member.toString());
        } else {
            allKnown = false;
        }
    }
    bool ready = readStates_.value("deletion.status").toString() == "ready" &&
                 deletion_.value("action").toString() == "close_account";
    const QJsonObject pending = deletion_.value("request").toObject();
    const QString state = pending.value("state").toString();
    ready = ready && !state.isEmpty();
    if (ready && state != "none") {
        const QJsonValue expires = pending.value("confirmation_expires_at");
        const double expiresAt = expires.toDouble();
        const std::int64_t now = nowSeconds_ ? nowSeconds_() : QDateTime::currentSecsSinceEpoch();
        ready = state == "awaiting_confirmation" && expires.isDouble() && std::isfinite(expiresAt) &&
                expiresAt > 0 && static_cast<double>(now) >= expiresAt;
    }
    const QJsonObject impact = deletion_.value("impact").toObject();
    for (const QString& key : deletionImpactKeys()) {
        const QJsonValue count = impact.value(key);
        ready = ready && isWholeNumber(count) && count.toDouble() >= 0 && count.toDouble() <= kMaxExactJsonInteger;
    }
    ready = ready && allKnown && !methods.isEmpty();
    return requirements(ready, false, false, true, methods);
}

bool AccountModel::submitAction(const QString& operation, const QJsonObject& parameters, const QString& password,
                                const QString& method, const QString& code) {
    const QJsonObject needs = credentialRequirements(operation);
    if (!needs.value("ready").toBool() || busy()) {
        return false;
    }
    QStringList methods;
    for (const QJsonValue& allowed : needs.value("methods").toArray()) {
        methods.append(allowed.toString());
    }
    QJsonObject prepared = parameters;
    for (const char* key : {"current_password", "code", "recovery_code", "credential"}) {
        prepared.remove(QLatin1String(key));
    }
    const QString trimmedCode = code.trimmed();
    if (!needs.value("typed").toBool()) {
        if (needs.value("password").toBool()) {
            if (password.isEmpty()) {
                return false;
            }
            prepared.insert("current_password", password);
        }
        if (needs.value("secondFactor").toBool()) {
            if (!methods.contains(method) || trimmedCode.isEmpty()) {
                return false;
            }
            prepared.insert(method == "recovery_code" ? "recovery_code" : "code", trimmedCode);
        }
        if (operation == "mfa.confirm" && parameters.contains("code")) {
            prepared.insert("code", parameters.value("code"));
        }
    } else {
        const QString value = method == "password" ? password : trimmedCode;
        if (!methods.contains(method) || value.isEmpty()) {
            return false;
        }
        prepared.insert("credential", QJsonObject{{"type", method}, {"value", value}});
    }
    return request(operation, prepared);
}

// ---- Global settings ----

QString AccountModel::globalSettingDisabledReason(const QString& name) const {
    if (!globalSettings_.contains(name)) {
        return tr("This setting is unavailable.");
    }
    // "On" is a true bool; false, absent and anything else read as off.
    const auto isOn = [this](const char* key) { return globalSettings_.value(QLatin1String(key)).toBool(false); };
    if (name == "detailed_transfer_tracking_enabled") {
        if (isOn("detailed_transfer_tracking_enabled")) {
            return {};
        }
        return isOn("resumable_transfers_enabled") ? QString() : tr("Enable resumable transfers first.");
    }
    if (name == "store_file_names_enabled") {
        return isOn("detailed_transfer_tracking_enabled") ? QString() : tr("Enable detailed transfer tracking first.");
    }
    return {};
}

bool AccountModel::saveGlobalSetting(const QString& name, bool enabled) {
    return request(kSettingsSaveOperation, QJsonObject{{name, enabled}});
}

bool AccountModel::settingsSaveAllowed(const QJsonObject& parameters) const {
    if (readStates_.value(kSettingsOperation).toString() != "ready" || parameters.size() != 1) {
        return false;
    }
    const QString name = parameters.begin().key();
    const QJsonValue value = parameters.begin().value();
    return value.isBool() && globalSettings_.contains(name) && globalSettingDisabledReason(name).isEmpty() &&
           globalSettings_.value(name) != value;
}

bool AccountModel::applySettingsBody(const QJsonObject& body) {
    const QJsonObject settings = body.value("settings").toObject();
    QJsonObject next;
    for (const QString& key : globalSettingKeys()) {
        const QJsonValue value = settings.value(key);
        if (!value.isBool()) {
            return false;
        }
        next.insert(key, value);
    }
    globalSettings_ = next;
    return true;
}

void AccountModel::markSettingsStale() {
    readStates_.insert(kSettingsOperation, QStringLiteral("error"));
    settingsRefreshQueued_ = true;
    scheduleQueuedRead();
}

} // namespace zorvan::native
