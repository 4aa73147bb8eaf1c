#pragma once

// Blocking-worker stand-ins for service tests: jobs run on a real thread of their own, either
// at once or when the test releases them, and their queued results are awaited on this thread.

#include "support/test_support.h"

#include <QJsonObject>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace zorvan::desktop::agent_test {

class TestWorkers {
public:
    // Held jobs wait for run_held(); otherwise each runs at once on a new thread.
    explicit TestWorkers(bool hold = false, bool refuse = false) : hold_(hold), refuse_(refuse) {}

    std::function<bool(std::function<void()>)> submit() {
        return [this](std::function<void()> job) {
            if (refuse_) {
                return false;
            }
            if (hold_) {
                held_.push_back(std::move(job));
            } else {
                std::thread(std::move(job)).join();
            }
            return true;
        };
    }

    std::size_t held() const { return held_.size(); }

    void run_held() {
        std::vector<std::function<void()>> jobs;
        jobs.swap(held_);
        for (auto& job : jobs) {
            std::thread(std::move(job)).join();
        }
    }

private:
    bool hold_;
    bool refuse_;
    std::vector<std::function<void()>> held_;
};

// Collects replies; wait() runs this thread's events until one arrived (or 10 s passed).
struct ReplySink {
    std::vector<QJsonObject> replies;

    std::function<void(QJsonObject)> reply() {
        return [this](QJsonObject response) { replies.push_back(std::move(response)); };
    }

    bool wait(std::size_t count = 1) {
        return test_support::wait_until([&] { return replies.size() >= count; }, 10000);
    }

    QJsonObject last_result() const { return replies.back().value("result").toObject(); }
};

using zorvan::test_support::drain_events;

} // namespace zorvan::desktop::agent_test
