// systemd-logind stands in for the Windows power notifications and execution state: a "sleep"
// inhibitor lock is held while the agent keeps the system awake, and PrepareForSleep reports
// suspend (true) and resume (false).

#include "desktop_agent/power/power_monitor.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

namespace zorvan::desktop::agent_detail {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
constexpr int kInhibitCallTimeoutMs = 5000;

class NativePowerCallbackRelay : public std::enable_shared_from_this<NativePowerCallbackRelay> {
public:
    void set_handler(std::function<void(bool)> handler) {
        QMutexLocker lock(&mutex_);
        handler_ = std::move(handler);
    }

    void post(bool suspended) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            application,
            [self = shared_from_this(), suspended] {
                std::function<void(bool)> handler;
                {
                    QMutexLocker lock(&self->mutex_);
                    handler = self->handler_;
                }
                if (handler) {
                    handler(suspended);
                }
            },
            Qt::QueuedConnection);
    }

private:
    QMutex mutex_;
    std::function<void(bool)> handler_;
};

// Receives logind's signal on the thread that built the backend.
class LogindSleepListener : public QObject {
    Q_OBJECT

public:
    explicit LogindSleepListener(std::weak_ptr<NativePowerCallbackRelay> relay) : relay_(std::move(relay)) {}

public slots:
    void prepare_for_sleep(bool start) {
        if (auto relay = relay_.lock()) {
            relay->post(start);
        }
    }

private:
    std::weak_ptr<NativePowerCallbackRelay> relay_;
};

class NativePowerBackend final : public AgentPowerBackend {
public:
    NativePowerBackend()
        : relay_(std::make_shared<NativePowerCallbackRelay>()),
          listener_(std::make_unique<LogindSleepListener>(relay_)) {
        QDBusConnection bus = QDBusConnection::systemBus();
        registered_ = bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                                  listener_.get(), SLOT(prepare_for_sleep(bool)));
        if (!registered_) {
            ZV_LOG_WARNING("desktop_agent power_notification_register_failed platform=linux error={}",
                           bus.lastError().name());
        }
    }

    ~NativePowerBackend() override {
        release_inhibition();
        if (registered_) {
            QDBusConnection bus = QDBusConnection::systemBus();
            if (!bus.disconnect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                                listener_.get(), SLOT(prepare_for_sleep(bool)))) {
                ZV_LOG_WARNING("desktop_agent power_notification_unregister_failed platform=linux error={}",
                               bus.lastError().name());
            }
        }
        listener_.reset();
        relay_.reset();
    }

    bool acquire_inhibition() override {
        if (inhibited_) {
            return true;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("Zorvanta") << QStringLiteral("Transfers are running")
             << QStringLiteral("block");
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, kInhibitCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ZV_LOG_WARNING("desktop_agent power_inhibition_acquire_failed platform=linux error={}", reply.errorName());
            return false;
        }
        const auto lock = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
        if (!lock.isValid()) {
            ZV_LOG_WARNING("desktop_agent power_inhibition_acquire_failed platform=linux error={}",
                           QStringLiteral("no_descriptor"));
            return false;
        }
        lock_ = lock;
        inhibited_ = true;
        return true;
    }

    // Closing our copy of the descriptor ends the lock.
    void release_inhibition() override {
        if (!inhibited_) {
            return;
        }
        lock_ = QDBusUnixFileDescriptor();
        inhibited_ = false;
    }

    void set_suspend_handler(std::function<void(bool)> handler) override { relay_->set_handler(std::move(handler)); }

private:
    std::shared_ptr<NativePowerCallbackRelay> relay_;
    std::unique_ptr<LogindSleepListener> listener_;
    bool registered_ = false;
    QDBusUnixFileDescriptor lock_;
    bool inhibited_ = false;
};

bool logind_reachable() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    return bus.interface()->isServiceRegistered(kLogindService).value();
}

} // namespace

std::unique_ptr<AgentPowerBackend> make_native_power_backend() {
    if (!logind_reachable()) {
        return make_unavailable_power_backend();
    }
    return std::make_unique<NativePowerBackend>();
}

} // namespace zorvan::desktop::agent_detail

#include "power_monitor_linux.moc"
