#pragma once

// Helpers shared by the state store tests: a temporary database file, a second raw connection
// that looks at the file the way another program would, and loading of committed SQL fixtures.

#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>
#include <memory>
#include <optional>

#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace zorvan::desktop::test {

inline QString fixture_path(const QString& name) {
    return QStringLiteral(ZV_TEST_DATA_DIR "/") + name;
}

inline QString read_fixture(const QString& name) {
    QFile file(fixture_path(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// A plain connection of its own on the file, outside any store.
class RawDb {
public:
    explicit RawDb(const QString& path)
        : name_(QStringLiteral("raw-%1").arg(QUuid::createUuid().toString(QUuid::Id128))) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        db.open();
    }
    ~RawDb() {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    void exec(const QString& sql) {
        QSqlQuery query(db());
        ASSERT_TRUE(query.exec(sql)) << sql.toStdString() << ": " << query.lastError().text().toStdString();
    }

    // Runs a fixture: statements separated by ";" at the end of a line.
    void exec_script(const QString& script) {
        const QStringList statements = script.split(QStringLiteral(";\n"), Qt::SkipEmptyParts);
        for (const QString& statement : statements) {
            QString sql;
            for (const QString& line : statement.split(QLatin1Char('\n'))) {
                if (!line.trimmed().startsWith(QLatin1String("--"))) sql += line + QLatin1Char('\n');
            }
            if (!sql.trimmed().isEmpty()) exec(sql.trimmed());
        }
    }

    QVariant scalar(const QString& sql) {
        QSqlQuery query(db());
        if (!query.exec(sql) || !query.next()) return {};
        return query.value(0);
    }

    // Every row as "a|b|c" texts; NULL shows as <null>.
    QStringList rows(const QString& sql) {
        QStringList out;
        QSqlQuery query(db());
        if (!query.exec(sql)) {
            ADD_FAILURE() << sql.toStdString() << ": " << query.lastError().text().toStdString();
            return out;
        }
        while (query.next()) {
            QStringList cells;
            for (int i = 0; i < query.record().count(); ++i) {
                const QVariant v = query.value(i);
                cells << (v.isNull() ? QStringLiteral("<null>") : v.toString());
            }
            out << cells.join(QLatin1Char('|'));
        }
        return out;
    }

private:
    QString name_;
};

// Stores in tests give up on a foreign lock quickly; only the tests about lock waits use the
// production busy time-out.
inline constexpr int kTestBusyTimeoutMs = 500;

class StateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString db_path() const { return dir.filePath(QStringLiteral("zorvanta-desktop.sqlite")); }

    std::unique_ptr<SqliteDesktopStateStore> open_store(int busy_timeout_ms = kTestBusyTimeoutMs) {
        auto store = std::make_unique<SqliteDesktopStateStore>(db_path(), busy_timeout_ms);
        QString error;
        EXPECT_TRUE(store->open(&error)) << error.toStdString();
        return store;
    }

    void load_fixture(const QString& name) {
        const QString script = read_fixture(name);
        ASSERT_FALSE(script.isEmpty()) << name.toStdString();
        RawDb raw(db_path());
        raw.exec_script(script);
    }

    QTemporaryDir dir;
};

} // namespace zorvan::desktop::test
