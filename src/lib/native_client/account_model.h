#pragma once

// The model behind the account settings screens. It never reaches the network or the agent: each
// command leaves through `command`, its owner carries it (as `account.execute`) and hands the
// answer back to `applyReply`. One command is in flight at a time; a read asked for meanwhile
// waits in a single queue place. Lives on the thread that owns it (the GUI thread in the app).

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace zorvan::native {

inline constexpr int kAccountRequestTimeoutMs = 20000;

class AccountModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QJsonObject globalSettings READ globalSettings NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QJsonObject profile READ profile NOTIFY changed)
    Q_PROPERTY(QJsonObject security READ security NOTIFY changed)
    Q_PROPERTY(QJsonArray sessions READ sessions NOTIFY changed)
    Q_PROPERTY(QJsonObject result READ result NOTIFY changed)
    Q_PROPERTY(QJsonObject enrollment READ enrollment NOTIFY changed)
    Q_PROPERTY(QJsonObject policy READ policy NOTIFY changed)
    Q_PROPERTY(QJsonObject deletion READ deletion NOTIFY changed)
    Q_PROPERTY(QJsonArray recoveryCodes READ recoveryCodes NOTIFY changed)
    Q_PROPERTY(QJsonObject sessionInfo READ sessionInfo NOTIFY changed)
    Q_PROPERTY(QJsonObject readStates READ readStates NOTIFY changed)
    Q_PROPERTY(QJsonObject readErrors READ readErrors NOTIFY changed)
    Q_PROPERTY(QString pendingOperation READ pendingOperation NOTIFY changed)
    Q_PROPERTY(QJsonObject feedback READ feedback NOTIFY changed)
    Q_PROPERTY(QJsonObject actionRequirements READ actionRequirements NOTIFY changed)

public:
    explicit AccountModel(QObject* parent = nullptr, int timeout_ms = kAccountRequestTimeoutMs);

    QJsonObject globalSettings() const { return globalSettings_; }
    bool busy() const { return !requestId_.isEmpty(); }
    QString message() const { return message_; }
    QJsonObject profile() const { return profile_; }
    QJsonObject security() const { return security_; }
    QJsonArray sessions() const { return sessions_; }
    QJsonObject result() const { return result_; }
    QJsonObject enrollment() const { return enrollment_; }
    QJsonObject policy() const { return policy_; }
    QJsonObject deletion() const { return deletion_; }
    QJsonArray recoveryCodes() const { return recoveryCodes_; }
    QJsonObject sessionInfo() const { return sessionInfo_; }
    QJsonObject readStates() const { return readStates_; }
    QJsonObject readErrors() const { return readErrors_; }
    QString pendingOperation() const { return pendingOperation_; }
    QJsonObject feedback() const { return feedback_; }
    QJsonObject actionRequirements() const;

    Q_INVOKABLE QString globalSettingDisabledReason(const QString& name) const;
    Q_INVOKABLE bool saveGlobalSetting(const QString& name, bool enabled);
    Q_INVOKABLE bool request(const QString& operation, const QJsonObject& parameters = {});
    Q_INVOKABLE void refresh(const QString& operation);
    Q_INVOKABLE QJsonObject credentialRequirements(const QString& operation) const;
    Q_INVOKABLE bool submitAction(const QString& operation, const QJsonObject& parameters,
                                  const QString& password, const QString& method, const QString& code);
    Q_INVOKABLE void clearSensitive(bool preserveRecoveryCodes = false, bool preserveEnrollment = false);
    Q_INVOKABLE void reset();

    // Called by the owner with each reply {id, ok, body, error}.
    void applyReply(const QJsonObject& reply);

    // Seconds since the Unix epoch, read by the deletion rule; the wall clock unless a test
    // injects its own.
    void set_clock(std::function<std::int64_t()> now_seconds);

signals:
    void changed();
    void cleared();
    void resetOccurred();
    void command(QJsonObject command);
    void completed(QString operation, bool ok);

private:
    static bool isReadOperation(const QString& operation);
    QString successMessage(const QString& operation) const;
    void handleTimeout();
    void scheduleQueuedRead();
    void runQueuedRead(std::uint64_t generation);
    void setReadState(const QString& operation, bool ok, const QString& message);
    void markSettingsStale();
    void dropQueuedRead();
    bool settingsSaveAllowed(const QJsonObject& parameters) const;
    bool applySettingsBody(const QJsonObject& body);
    QJsonObject deletionRequirements() const;

    QTimer timeoutTimer_;
    QString requestId_;
    QString pendingOperation_;
    QString message_;
    QJsonObject globalSettings_;
    QJsonObject pendingSettingsChange_;
    bool settingsRefreshQueued_ = false;
    QJsonObject profile_;
    QJsonObject security_;
    QJsonObject result_;
    QJsonObject enrollment_;
    QJsonObject policy_;
    QJsonArray sessions_;
    QJsonObject deletion_;
    QJsonObject sessionInfo_;
    QJsonObject readStates_;
    QJsonObject readErrors_;
    QJsonObject feedback_;
    QJsonArray recoveryCodes_;
    QString queuedReadOperation_;
    QString queuedReadPriorState_;
    bool discardSensitiveReply_ = false;
    std::uint64_t generation_ = 0;
    std::function<std::int64_t()> nowSeconds_;
};

} // namespace zorvan::native
