#pragma once

// A started-on-demand thread with an event loop and a context object living on it, standing for
// the agent's runtime thread and its command service object.

#include <QObject>
#include <QThread>

namespace zorvan::desktop::agent_test {

struct RuntimeThread {
    QThread thread;
    QObject* context = new QObject;

    RuntimeThread() {
        thread.setObjectName("DesktopAgentRuntime");
        context->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    }
    ~RuntimeThread() {
        thread.quit();
        thread.wait();
        if (!thread.isFinished()) {
            delete context;
        }
    }
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;
};

} // namespace zorvan::desktop::agent_test
