#include "state_store_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <cstdio>

// Two programs on one file. The child side runs inside this same test binary (selected by
// environment variables), so the tests need no separate helper program.

namespace zorvan::desktop::test {
namespace {

const char* const kChildMode = "ZV_STATE_STORE_CHILD_MODE";
const char* const kChildPath = "ZV_STATE_STORE_CHILD_PATH";
const char* const kChildGoFile = "ZV_STATE_STORE_CHILD_GO";
const char* const kChildHoldMs = "ZV_STATE_STORE_CHILD_HOLD_MS";

void child_say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Child side: "open" opens together with a sibling once the go file appears; "hold-lock" takes
// the write lock, says so, and keeps it for a while.
TEST(StateStoreChildProcess, Run) {
    const QString mode = qEnvironmentVariable(kChildMode);
    if (mode.isEmpty()) GTEST_SKIP() << "runs only as a child of the concurrency tests";
    const QString path = qEnvironmentVariable(kChildPath);
    SqliteDesktopStateStore store(path);
    QString error;
    if (mode == QLatin1String("open")) {
        child_say(QStringLiteral("ready"));
        const QString go = qEnvironmentVariable(kChildGoFile);
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(go) && waited.elapsed() < 20000) QThread::usleep(200);
        QElapsedTimer took;
        took.start();
        const bool opened = store.open(&error);
        child_say(opened ? QStringLiteral("open ok %1ms").arg(took.elapsed())
                         : QStringLiteral("open failed %1ms: %2").arg(took.elapsed()).arg(error));
        return;
    }
    if (mode == QLatin1String("hold-lock")) {
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        ASSERT_TRUE(store.exec_statement(QStringLiteral("begin immediate transaction"), &error));
        ASSERT_TRUE(store.set_setting(QStringLiteral("child"), QStringLiteral("holding"), &error));
        child_say(QStringLiteral("locked"));
        QThread::msleep(qEnvironmentVariableIntValue(kChildHoldMs));
        ASSERT_TRUE(store.exec_statement(QStringLiteral("commit"), &error)) << error.toStdString();
        child_say(QStringLiteral("released"));
    }
}

std::unique_ptr<QProcess> start_child(const QString& mode, const QString& path,
                                      const QProcessEnvironment& extra = QProcessEnvironment()) {
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildMode), mode);
    env.insert(QString::fromLatin1(kChildPath), path);
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::SeparateChannels);
    child->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=StateStoreChildProcess.Run")});
    return child;
}

// Reads the child's stdout until a line starting with the prefix appears.
QString wait_for_line(QProcess& child, const QString& prefix, int timeout_ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
        while (child.canReadLine()) {
            const QString line = QString::fromUtf8(child.readLine()).trimmed();
            if (line.startsWith(prefix)) return line;
        }
        if (!child.waitForReadyRead(100) && child.state() == QProcess::NotRunning && !child.canReadLine()) break;
    }
    return {};
}

using StateStoreConcurrencyTest = StateStoreTest;

TEST_F(StateStoreConcurrencyTest, AWriterWaitsForTheOtherProgramsLockAndThenWrites) {
    { auto first = open_store(); }
    QProcessEnvironment hold;
    hold.insert(QString::fromLatin1(kChildHoldMs), QStringLiteral("700"));
    auto child = start_child(QStringLiteral("hold-lock"), db_path(), hold);
    ASSERT_FALSE(wait_for_line(*child, QStringLiteral("locked")).isEmpty());

    auto store = open_store(kDesktopStateBusyTimeoutMs);
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("waited");
    QString error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(store->save_transfer_queue_records({record}, &error)) << error.toStdString();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(store->setting(QStringLiteral("child")), QStringLiteral("holding"));
    EXPECT_TRUE(child->waitForFinished(30000));
}

TEST_F(StateStoreConcurrencyTest, AWriterGivesUpAfterTheBusyTimeOutWithoutPartialEffects) {
    auto store = open_store(kDesktopStateBusyTimeoutMs);
    QProcessEnvironment hold;
    hold.insert(QString::fromLatin1(kChildHoldMs), QStringLiteral("8000"));
    auto child = start_child(QStringLiteral("hold-lock"), db_path(), hold);
    ASSERT_FALSE(wait_for_line(*child, QStringLiteral("locked")).isEmpty());

    DesktopTransferQueueRecord first;
    first.queue_id = QStringLiteral("first");
    DesktopTransferQueueRecord second;
    second.queue_id = QStringLiteral("second");
    QString error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(store->save_transfer_queue_records({first, second}, &error));
    const qint64 waited = timer.elapsed();
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 7900);
    EXPECT_TRUE(error.contains(QLatin1String("database is locked"))) << error.toStdString();
    ASSERT_FALSE(wait_for_line(*child, QStringLiteral("released")).isEmpty());
    EXPECT_TRUE(child->waitForFinished(30000));
    EXPECT_TRUE(store->transfer_queue_records().isEmpty());
    EXPECT_EQ(store->setting(QStringLiteral("child")), QStringLiteral("holding"));
}

TEST_F(StateStoreConcurrencyTest, TwoStoreObjectsInOneProcessSerialiseTheirWrites) {
    auto holder = open_store(kDesktopStateBusyTimeoutMs);
    auto waiter = open_store(kDesktopStateBusyTimeoutMs);
    ASSERT_TRUE(holder->exec_statement(QStringLiteral("begin immediate transaction")));
    ASSERT_TRUE(holder->set_setting(QStringLiteral("holder"), QStringLiteral("uncommitted")));
    QString error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(waiter->set_setting(QStringLiteral("waiter"), QStringLiteral("v"), &error));
    EXPECT_GE(timer.elapsed(), 4500);
    EXPECT_TRUE(error.contains(QLatin1String("database is locked"))) << error.toStdString();
    // A reader is not blocked by the writer and sees only committed rows.
    EXPECT_EQ(waiter->setting(QStringLiteral("holder")), std::nullopt);
    ASSERT_TRUE(holder->exec_statement(QStringLiteral("commit")));
    EXPECT_TRUE(waiter->set_setting(QStringLiteral("waiter"), QStringLiteral("v")));
    EXPECT_EQ(waiter->setting(QStringLiteral("holder")), QStringLiteral("uncommitted"));
}

struct RaceOutcome {
    QStringList lines;
    int opened = 0;
};

// Starts two programs that open the same file at the same moment and reports what each saw.
RaceOutcome race_first_open(const QString& path, const QString& go_file) {
    RaceOutcome outcome;
    QProcessEnvironment go;
    go.insert(QString::fromLatin1(kChildGoFile), go_file);
    auto a = start_child(QStringLiteral("open"), path, go);
    auto b = start_child(QStringLiteral("open"), path, go);
    if (wait_for_line(*a, QStringLiteral("ready")).isEmpty() || wait_for_line(*b, QStringLiteral("ready")).isEmpty()) {
        ADD_FAILURE() << "children did not start";
        return outcome;
    }
    QFile flag(go_file);
    flag.open(QIODevice::WriteOnly);
    flag.close();
    for (QProcess* child : {a.get(), b.get()}) {
        const QString line = wait_for_line(*child, QStringLiteral("open"));
        outcome.lines << line;
        if (line.startsWith(QLatin1String("open ok"))) ++outcome.opened;
        child->waitForFinished(30000);
    }
    return outcome;
}

void expect_complete_file(const QString& path) {
    SqliteDesktopStateStore later(path);
    QString error;
    ASSERT_TRUE(later.open(&error)) << error.toStdString();
    RawDb raw(path);
    EXPECT_EQ(raw.rows(QStringLiteral("select version from schema_migrations order by version")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where type = 'trigger'")).toInt(), 19);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where type = 'table'")).toInt(), 20);
}

TEST_F(StateStoreConcurrencyTest, TwoProgramsOpeningOneNewOrUpgradedFileTogether) {
    struct Case {
        const char* name;
        const char* fixture;
    };
    const std::vector<Case> cases = {
        {"new file", nullptr},
        {"upgraded file", "state_store_old_share_links.sql"},
    };
    const QStringList allowed_failures = {QStringLiteral("database is locked"),
                                          QStringLiteral("Could not truncate the desktop state WAL")};
    constexpr int kRounds = 5;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(QStringLiteral("%1, round %2").arg(QLatin1String(c.name)).arg(round).toStdString());
            const QString path = dir.filePath(QStringLiteral("race-%1-%2/zorvanta-desktop.sqlite")
                                                  .arg(c.fixture ? QStringLiteral("old") : QStringLiteral("new"))
                                                  .arg(round));
            QDir().mkpath(QFileInfo(path).absolutePath());
            if (c.fixture) {
                RawDb raw(path);
                raw.exec_script(read_fixture(QString::fromLatin1(c.fixture)));
            }
            const RaceOutcome outcome = race_first_open(path, path + QStringLiteral(".go"));
            ASSERT_EQ(outcome.lines.size(), 2);
            std::printf("[ race     ] %s round %d: A: %s | B: %s\n", c.name, round,
                        outcome.lines[0].toUtf8().constData(), outcome.lines[1].toUtf8().constData());
            for (const QString& line : outcome.lines) {
                if (line.startsWith(QLatin1String("open ok"))) continue;
                bool known = false;
                for (const QString& text : allowed_failures) known = known || line.contains(text);
                EXPECT_TRUE(known) << "unexpected failure: " << line.toStdString();
            }
            // Whatever the race gave, a later open finds or completes a whole file.
            expect_complete_file(path);
            if (c.fixture) {
                RawDb raw(path);
                EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from relay_resume_transfers "
                                                    "where share_url like '%k=%'"))
                              .toInt(),
                          0);
                EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from transfer_queue")).toInt(), 6);
            }
        }
    }
}

} // namespace
} // namespace zorvan::desktop::test
