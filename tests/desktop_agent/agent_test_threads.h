#pragma once

// A started-on-demand thread with an event loop and a context object living on it, standing for
// the agent's runtime thread and its command service object.

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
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

// Points XDG_RUNTIME_DIR, where IPC endpoints live, at a private 0700 folder while it lives.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder() : previous_(qgetenv("XDG_RUNTIME_DIR")) {
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    }
    ~ScopedRuntimeFolder() {
        if (previous_.isNull()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR", previous_);
        }
    }
    ScopedRuntimeFolder(const ScopedRuntimeFolder&) = delete;
    ScopedRuntimeFolder& operator=(const ScopedRuntimeFolder&) = delete;

    bool valid() const { return dir_.isValid(); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

} // namespace zorvan::desktop::agent_test
