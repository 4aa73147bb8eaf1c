#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"
#include "ipc_peer/python_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace zorvan::desktop::ipc::test {

// Each test gets its own socket folder.
class IsolatedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }
    QTemporaryDir runtime_;
};

// Runs the event loop until `done` holds or the time is up.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

inline void spin_for(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

// The wall clock every proof reads, moved by hand.
class ManualWallClock {
public:
    explicit ManualWallClock(qint64 start_ms) : now_(std::make_shared<std::atomic<qint64>>(start_ms)) {
        auto now = now_;
        set_ipc_wall_clock([now] { return now->load(); });
    }
    ~ManualWallClock() { set_ipc_wall_clock({}); }
    void set(qint64 ms) { now_->store(ms); }
    void advance(qint64 ms) { now_->fetch_add(ms); }
    qint64 now() const { return now_->load(); }

private:
    std::shared_ptr<std::atomic<qint64>> now_;
};

}  // namespace zorvan::desktop::ipc::test
