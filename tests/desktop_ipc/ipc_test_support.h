#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"
#include "support/ipc_peer/python_peer.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace zorvan::desktop::ipc::test {

using zorvan::test_support::spin_for;
using zorvan::test_support::wait_until;

// Each test gets its own socket folder.
class IsolatedRuntime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtime_.valid()); }
    test_support::ScopedRuntimeFolder runtime_;
};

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

} // namespace zorvan::desktop::ipc::test
