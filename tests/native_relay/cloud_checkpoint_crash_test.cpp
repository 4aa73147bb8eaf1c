// A process writing a new checkpoint is killed between the journal write and the end of its queue-record
// write; whichever checkpoint the queue record then holds, the real file credential store must give
// back exactly the credentials bound to it.

#include "desktop_client/credentials/secure_store.h"
#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_test_support.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;

const char* const kChildStep = "ZV_CLOUD_JOURNAL_CHILD_STEP";
const char* const kChildQueue = "ZV_CLOUD_JOURNAL_CHILD_QUEUE";
constexpr char kService[] = "cloud-journal-crash";

CloudCheckpoint published_checkpoint() { return send_checkpoint(); }

CloudCheckpoint next_checkpoint() {
    CloudCheckpoint c = send_checkpoint();
    c.next_committed_segment = 1;
    c.commitment_chain = QString(64, QLatin1Char('a'));
    c.server_availability_cursor = 1;
    return c;
}

CloudCheckpointSecret credentials() {
    CloudCheckpointSecret s;
    s.transfer_id = QString::fromLatin1(kTransferId);
    s.file_id = QString::fromLatin1(kFileId);
    s.owner_identity = QStringLiteral("owner-1");
    s.link = QStringLiteral("https://zorvanta.example/r#cloud=v1&j=x&k=y");
    s.job_key = QByteArray(32, '\x5a');
    return s;
}

// The queue record of the test: the number of committed segments of the checkpoint it holds.
bool write_queue_record(const QString& path, std::uint64_t committed) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QByteArray::number(static_cast<qulonglong>(committed)));
    return file.commit();
}

void say_and_wait_for_the_kill(const char* line) {
    std::fputs(line, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    for (;;) QThread::sleep(1);
}

// Stops the process around the journal write when asked to.
class PausingStore : public NativeSecureStore {
public:
    PausingStore(NativeSecureStore* inner, QString step) : inner_(inner), step_(std::move(step)) {}
    bool write(const QString& key, const QString& value, QString* error) override {
        if (step_ == QLatin1String("before-journal-write")) say_and_wait_for_the_kill("paused");
        const bool ok = inner_->write(key, value, error);
        if (step_ == QLatin1String("after-journal-write")) say_and_wait_for_the_kill("paused");
        return ok;
    }
    std::optional<QString> read(const QString& key, QString* error) override { return inner_->read(key, error); }
    bool remove(const QString& key, QString* error) override { return inner_->remove(key, error); }

private:
    NativeSecureStore* inner_;
    QString step_;
};

// Child side: advances the published checkpoint by one segment and stops at the named step.
TEST(CloudJournalChildProcess, Run) {
    const QString step = qEnvironmentVariable(kChildStep);
    if (step.isEmpty()) GTEST_SKIP() << "runs only as a child of the journal crash test";
    const QString queue = qEnvironmentVariable(kChildQueue);
    desktop::FileCredentialSecureStore file_store(QString::fromLatin1(kService), 3500);
    PausingStore store(&file_store, step);
    const CloudCheckpoint published = published_checkpoint();
    const CloudCheckpointPersist persist = [&](const CloudCheckpoint& checkpoint, QString*) {
        const bool written = write_queue_record(queue, checkpoint.next_committed_segment);
        if (step == QLatin1String("after-queue-write")) say_and_wait_for_the_kill("paused");
        return written;
    };
    QString error;
    ASSERT_TRUE(update_cloud_checkpoint_context(&store, next_checkpoint(), credentials(), persist, &error, &published))
        << error.toStdString();
    say_and_wait_for_the_kill("done");
}

TEST(CloudCheckpointJournalCrash, KilledWriterLeavesExactlyTheCredentialsOfTheQueueRecordCheckpoint) {
    struct Case {
        const char* step;
        std::uint64_t queue_after;
    };
    for (const Case& c : std::vector<Case>{{"before-journal-write", 0},
                                           {"after-journal-write", 0},
                                           {"after-queue-write", 1},
                                           {"completed", 1}}) {
        SCOPED_TRACE(c.step);
        QTemporaryDir data_home;
        ASSERT_TRUE(data_home.isValid());
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home.path()));
        const QString queue = data_home.filePath(QStringLiteral("queue-record"));
        {
            desktop::FileCredentialSecureStore store(QString::fromLatin1(kService), 3500);
            QString error;
            ASSERT_TRUE(store_initial_cloud_checkpoint_context(
                &store, published_checkpoint(), credentials(),
                [&](const CloudCheckpoint& checkpoint, QString*) {
                    return write_queue_record(queue, checkpoint.next_committed_segment);
                },
                &error))
                << error.toStdString();
        }

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildStep), QString::fromLatin1(c.step));
        env.insert(QString::fromLatin1(kChildQueue), queue);
        env.insert(QStringLiteral("XDG_DATA_HOME"), data_home.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CloudJournalChildProcess.Run")});
        ASSERT_TRUE(child.waitForStarted(30000));
        QByteArray output;
        const bool stopped = test_support::wait_until(
            [&] {
                output += child.readAllStandardOutput();
                return output.contains("paused\n") || output.contains("done\n") ||
                       child.state() == QProcess::NotRunning;
            },
            30000, 5);
        ASSERT_TRUE(stopped);
        ASSERT_TRUE(output.contains(std::string_view(c.step) == "completed" ? "done\n" : "paused\n"))
            << output.toStdString() << child.readAllStandardError().toStdString();
        child.kill();  // SIGKILL
        ASSERT_TRUE(child.waitForFinished(30000));

        const auto record = test_support::read_file(queue);
        ASSERT_TRUE(record.has_value());
        const std::uint64_t committed = record->toULongLong();
        EXPECT_EQ(committed, c.queue_after);
        const CloudCheckpoint held = committed == 0 ? published_checkpoint() : next_checkpoint();
        desktop::FileCredentialSecureStore store(QString::fromLatin1(kService), 3500);
        QString error;
        const auto loaded = load_cloud_checkpoint_context(&store, held, held.owner_identity, &error);
        ASSERT_TRUE(loaded.has_value()) << error.toStdString();
        EXPECT_EQ(loaded->public_checkpoint_binding, cloud_checkpoint_binding(held));
        EXPECT_TRUE(same_cloud_checkpoint_credentials(*loaded, credentials()));
        EXPECT_EQ(loaded->job_key, credentials().job_key);
        // The writer that follows publishes from whatever the queue record holds.
        CloudCheckpoint further = next_checkpoint();
        further.next_committed_segment = 2;
        EXPECT_TRUE(update_cloud_checkpoint_context(
            &store, further, credentials(), [](const CloudCheckpoint&, QString*) { return true; }, &error, &held))
            << error.toStdString();

        if (saved.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved);
        }
    }
}

}  // namespace
}  // namespace zorvan::native
