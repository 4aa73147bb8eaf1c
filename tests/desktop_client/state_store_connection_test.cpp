#include "state_store_test_support.h"

#include "desktop_client/state/desktop_state_statements.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <functional>

namespace zorvan::desktop::test {
namespace {

// Runs work on a thread of its own and waits for it.
class WorkerThread {
public:
    WorkerThread() {
        thread.start();
        context.moveToThread(&thread);
    }
    ~WorkerThread() {
        thread.quit();
        thread.wait();
    }
    void run(const std::function<void()>& work) {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }
    QThread thread;

private:
    QObject context;
};

class ScopedApplicationNames {
public:
    ScopedApplicationNames(const QString& organization, const QString& application)
        : old_organization(QCoreApplication::organizationName()), old_application(QCoreApplication::applicationName()) {
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
    }
    ~ScopedApplicationNames() {
        QCoreApplication::setOrganizationName(old_organization);
        QCoreApplication::setApplicationName(old_application);
    }

private:
    QString old_organization;
    QString old_application;
};

using StateStoreConnectionTest = StateStoreTest;

TEST_F(StateStoreConnectionTest, DefaultPathJoinsLocationProfileAndFileName) {
    const QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    ScopedApplicationNames names(QStringLiteral("Zorvanta"), QStringLiteral("Zorvanta"));
    const QString location = dir.path() + QStringLiteral("/Zorvanta/Zorvanta");
    struct Case {
        const char* name;
        QString profile;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no profile", QString(), location + QStringLiteral("/zorvanta-desktop.sqlite")},
        {"blank profile", QStringLiteral("   "), location + QStringLiteral("/zorvanta-desktop.sqlite")},
        {"profile with blanks around it", QStringLiteral("  work "),
         location + QStringLiteral("/profiles/work/zorvanta-desktop.sqlite")},
        {"profile used without escaping", QStringLiteral("a b"),
         location + QStringLiteral("/profiles/a b/zorvanta-desktop.sqlite")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_desktop_state_path(c.profile), c.expected);
    }
    if (old_data_home.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", old_data_home);
    }
}

TEST_F(StateStoreConnectionTest, TwoStoresOnOneFileHaveTheirOwnConnections) {
    const QRegularExpression name_form(QStringLiteral("^zorvanta-desktop-state-[0-9a-f]{32}$"));
    auto first = std::make_unique<SqliteDesktopStateStore>(db_path());
    SqliteDesktopStateStore second(db_path());
    EXPECT_TRUE(name_form.match(first->name()).hasMatch()) << first->name().toStdString();
    EXPECT_NE(first->name(), second.name());
    EXPECT_FALSE(QSqlDatabase::contains(first->name()));

    ASSERT_TRUE(first->open());
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(first->set_setting(QStringLiteral("k"), QStringLiteral("v")));
    const QString first_name = first->name();
    first.reset();
    EXPECT_FALSE(QSqlDatabase::contains(first_name));
    EXPECT_TRUE(second.is_open());
    EXPECT_EQ(second.setting(QStringLiteral("k")), QStringLiteral("v"));
}

TEST_F(StateStoreConnectionTest, OpenCreatesMissingDirectoriesAndReportsWhatFails) {
    SqliteDesktopStateStore nested(dir.filePath(QStringLiteral("a/b/c/zorvanta-desktop.sqlite")));
    QString error;
    EXPECT_TRUE(nested.open(&error)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("a/b/c/zorvanta-desktop.sqlite"))));

    QFile blocker(dir.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SqliteDesktopStateStore under_file(dir.filePath(QStringLiteral("plain-file/zorvanta-desktop.sqlite")));
    EXPECT_FALSE(under_file.open(&error));
    EXPECT_EQ(error, QStringLiteral("Could not create desktop state directory"));
    EXPECT_FALSE(QSqlDatabase::contains(under_file.name()));

    // The path names a directory: SQLite cannot open it; the connection stays registered, closed.
    SqliteDesktopStateStore on_directory(dir.filePath(QStringLiteral("a")));
    EXPECT_FALSE(on_directory.open(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QSqlDatabase::contains(on_directory.name()));
    EXPECT_FALSE(on_directory.is_open());
    // Operations on the failed store fail with a query error and touch no other store.
    EXPECT_FALSE(on_directory.set_setting(QStringLiteral("k"), QStringLiteral("v"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(nested.set_setting(QStringLiteral("k"), QStringLiteral("v")));
}

TEST_F(StateStoreConnectionTest, MoveToThreadRules) {
    QString error;
    SqliteDesktopStateStore never_opened(db_path());
    EXPECT_FALSE(never_opened.move_to_thread(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Desktop state database target thread is unavailable"));
    WorkerThread worker;
    EXPECT_TRUE(never_opened.move_to_thread(&worker.thread, &error));
    EXPECT_TRUE(error.isEmpty());

    auto store = open_store();
    auto* statements = store->secure_store_cleanup_queries(&error);
    ASSERT_NE(statements, nullptr) << error.toStdString();
    EXPECT_TRUE(store->move_to_thread(QThread::currentThread(), &error));
    EXPECT_EQ(store->secure_store_cleanup_queries(), statements) << "a move to the owner keeps the statements";

    worker.run([&] {
        QString worker_error;
        EXPECT_FALSE(store->move_to_thread(QThread::currentThread(), &worker_error));
        EXPECT_EQ(worker_error, QStringLiteral("Desktop state database connection is invalid"));
    });
}

TEST_F(StateStoreConnectionTest, AfterAMoveOnlyTheNewThreadCanUseTheStore) {
    auto store = open_store();
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("zv_relay_a")}, QStringLiteral("r")));
    WorkerThread worker;
    QString error;
    ASSERT_TRUE(store->move_to_thread(&worker.thread, &error)) << error.toStdString();

    EXPECT_FALSE(store->set_setting(QStringLiteral("k"), QStringLiteral("main")));
    EXPECT_EQ(store->secure_store_cleanup_queue_size(&error), -1);
    EXPECT_EQ(error, QStringLiteral("Secure-store cleanup requires its database's owning thread."));

    worker.run([&] {
        QString worker_error;
        EXPECT_TRUE(store->set_setting(QStringLiteral("k"), QStringLiteral("worker"), &worker_error))
            << worker_error.toStdString();
        EXPECT_EQ(store->secure_store_cleanup_queue_size(&worker_error), 1) << worker_error.toStdString();
        EXPECT_TRUE(store->move_to_thread(QCoreApplication::instance()->thread(), &worker_error));
    });
    EXPECT_EQ(store->setting(QStringLiteral("k")), QStringLiteral("worker"));
    EXPECT_EQ(store->secure_store_cleanup_queue_size(), 1);
}

TEST_F(StateStoreConnectionTest, SettingsOperations) {
    auto store = open_store();
    RawDb raw(db_path());
    QString error = QStringLiteral("stale");
    EXPECT_EQ(store->setting(QStringLiteral("app.appearance.theme"), &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(store->set_setting(QStringLiteral("app.appearance.theme"), QStringLiteral("dark")));
    raw.exec(QStringLiteral("update settings set updated_at = 1"));
    ASSERT_TRUE(store->set_setting(QStringLiteral("app.appearance.theme"), QStringLiteral("light")));
    EXPECT_EQ(raw.rows(QStringLiteral("select value, updated_at > 1 from settings")),
              QStringList{QStringLiteral("light|1")});

    EXPECT_TRUE(store->set_setting(QString(), QStringLiteral("empty key is a key")));
    EXPECT_EQ(store->setting(QStringLiteral("")), QStringLiteral("empty key is a key"));
    EXPECT_TRUE(store->set_setting(QStringLiteral("blank"), QStringLiteral("")));
    EXPECT_EQ(store->setting(QStringLiteral("blank")), QStringLiteral(""));
    EXPECT_FALSE(store->set_setting(QStringLiteral("null"), QString(), &error));
    EXPECT_FALSE(error.isEmpty());

    EXPECT_TRUE(store->remove_setting(QStringLiteral("missing"), &error));
    EXPECT_FALSE(store->remove_setting(QStringLiteral("   "), &error));
    EXPECT_EQ(error, QStringLiteral("Setting key is required"));
    EXPECT_TRUE(store->remove_setting(QStringLiteral("app.appearance.theme")));
    EXPECT_EQ(store->setting(QStringLiteral("app.appearance.theme")), std::nullopt);
}

TEST_F(StateStoreConnectionTest, ErrorTextsFallBackOnlyWhenTheDriverSaysNothing) {
    auto store = open_store();
    EXPECT_EQ(sqlite_query_error(QSqlQuery(store->connection())), QStringLiteral("SQLite query failed"));
    EXPECT_EQ(sqlite_database_error(store->connection()), QStringLiteral("SQLite database error"));
    QSqlQuery failing(store->connection());
    EXPECT_FALSE(failing.exec(QStringLiteral("select * from no_such_table")));
    EXPECT_TRUE(sqlite_query_error(failing).contains(QLatin1String("no such table")));
    EXPECT_FALSE(sqlite_query_error(failing).contains(QLatin1String("SQLite query failed")));
}

TEST(StateStoreHelpers, ValueConversions) {
    struct IntCase {
        const char* name;
        QJsonValue value;
        std::int64_t expected;
    };
    const std::vector<IntCase> ints = {
        {"string of digits", QJsonValue(QStringLiteral("42")), 42},
        {"negative string", QJsonValue(QStringLiteral("-7")), -7},
        {"letters after digits", QJsonValue(QStringLiteral("42x")), -1},
        {"number", QJsonValue(7), 7},
        {"fraction truncated", QJsonValue(5.9), 5},
        {"large integer keeps every bit", QJsonValue(static_cast<qint64>(9007199254740993LL)), 9007199254740993LL},
        {"boolean", QJsonValue(true), -1},
        {"null", QJsonValue(), -1},
        {"object", QJsonValue(QJsonObject{}), -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_int64(c.value, -1), c.expected);
    }

    EXPECT_TRUE(parse_json_object(QStringLiteral("   ")).isEmpty());
    EXPECT_TRUE(parse_json_object(QStringLiteral("[1, 2]")).isEmpty());
    EXPECT_TRUE(parse_json_object(QStringLiteral("{broken")).isEmpty());
    EXPECT_EQ(parse_json_object(QStringLiteral("  {\"a\": 1}  ")).value(QStringLiteral("a")).toInt(), 1);

    EXPECT_EQ(normalize_vertical_code(QStringLiteral("  eu ")), QStringLiteral("EU"));
    EXPECT_TRUE(url_column_text(QUrl()).isNull());
    EXPECT_EQ(url_column_text(QUrl(QStringLiteral("https://a.example/p q"))), QStringLiteral("https://a.example/p q"));
    EXPECT_TRUE(url_from_column(QVariant()).isEmpty());
    EXPECT_TRUE(url_from_column(QVariant(QString())).isEmpty());
    EXPECT_EQ(url_from_column(QVariant(QStringLiteral("https://a.example/x"))),
              QUrl(QStringLiteral("https://a.example/x")));
}

TEST_F(StateStoreConnectionTest, ReleasedStatementKeepsNoValuesAndNoOpenResult) {
    auto store = open_store();
    ASSERT_TRUE(store->set_setting(QStringLiteral("a"), QStringLiteral("1")));
    QSqlQuery query(store->connection());
    ASSERT_TRUE(query.prepare(QStringLiteral("select value from settings where key = :key")));
    query.bindValue(QStringLiteral(":key"), QStringLiteral("a"));
    ASSERT_TRUE(query.exec() && query.next());
    release_prepared_query(query);
    EXPECT_FALSE(query.isActive());
    EXPECT_TRUE(query.boundValue(0).isNull());
    ASSERT_TRUE(query.exec());
    EXPECT_FALSE(query.next()) << "a null key matches nothing";
}

TEST_F(StateStoreConnectionTest, RollbackGuardUndoesUnlessDismissed) {
    auto store = open_store();
    {
        QSqlDatabase db = store->connection();
        ASSERT_TRUE(db.transaction());
        TransactionRollbackGuard guard(db);
        ASSERT_TRUE(store->set_setting(QStringLiteral("rolled"), QStringLiteral("back")));
    }
    EXPECT_EQ(store->setting(QStringLiteral("rolled")), std::nullopt);
    {
        QSqlDatabase db = store->connection();
        ASSERT_TRUE(db.transaction());
        TransactionRollbackGuard guard(db);
        ASSERT_TRUE(store->set_setting(QStringLiteral("kept"), QStringLiteral("yes")));
        ASSERT_TRUE(db.commit());
        guard.dismiss();
    }
    EXPECT_EQ(store->setting(QStringLiteral("kept")), QStringLiteral("yes"));
}

} // namespace
} // namespace zorvan::desktop::test
