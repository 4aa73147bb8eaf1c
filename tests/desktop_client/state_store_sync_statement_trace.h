#pragma once

// Watches the SQL statements that a store's connection runs, through SQLite's own trace hook, and
// lowers its limit on bound parameters, so tests can see how a store splits its work into statements.

#include "desktop_client/state/desktop_state_store.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <QSqlDriver>
#include <QStringList>

namespace zorvan::desktop::test {

class SqliteStatementTrace {
public:
    // `store` must be open on this thread; the Qt driver has loaded the system SQLite library by then.
    explicit SqliteStatementTrace(SqliteDesktopStateStore& store) {
        library_ = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (library_ == nullptr) return;
        trace_ = reinterpret_cast<TraceFn>(dlsym(library_, "sqlite3_trace_v2"));
        limit_ = reinterpret_cast<LimitFn>(dlsym(library_, "sqlite3_limit"));
        const QVariant handle = store.connection().driver()->handle();
        if (qstrcmp(handle.typeName(), "sqlite3*") == 0) db_ = *static_cast<sqlite3* const*>(handle.data());
        if (db_ != nullptr && trace_ != nullptr) trace_(db_, SQLITE_TRACE_STMT, &SqliteStatementTrace::on_trace, this);
    }
    ~SqliteStatementTrace() {
        if (db_ != nullptr && trace_ != nullptr) trace_(db_, 0, nullptr, nullptr);
        if (library_ != nullptr) dlclose(library_);
    }
    SqliteStatementTrace(const SqliteStatementTrace&) = delete;
    SqliteStatementTrace& operator=(const SqliteStatementTrace&) = delete;

    bool active() const { return db_ != nullptr && trace_ != nullptr && limit_ != nullptr; }
    void limit_parameters(int count) { limit_(db_, SQLITE_LIMIT_VARIABLE_NUMBER, count); }
    // Statements run so far whose text starts with `prefix`.
    QStringList statements(const QString& prefix) const {
        QStringList out;
        for (const QString& s : seen_) {
            if (s.startsWith(prefix)) out << s;
        }
        return out;
    }
    const QStringList& all() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    using TraceFn = int (*)(sqlite3*, unsigned, int (*)(unsigned, void*, void*, void*), void*);
    using LimitFn = int (*)(sqlite3*, int, int);

    static int on_trace(unsigned, void* context, void*, void* text) {
        static_cast<SqliteStatementTrace*>(context)->seen_
            << QString::fromUtf8(static_cast<const char*>(text)).trimmed();
        return 0;
    }

    void* library_ = nullptr;
    TraceFn trace_ = nullptr;
    LimitFn limit_ = nullptr;
    sqlite3* db_ = nullptr;
    QStringList seen_;
};

} // namespace zorvan::desktop::test
