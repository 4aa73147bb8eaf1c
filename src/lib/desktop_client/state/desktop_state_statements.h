#pragma once

// Prepared statement sets that a store keeps per connection and thread (private to the store).

#include "desktop_client/state/desktop_state_store.h"

#include <QSqlQuery>

namespace zorvan::desktop {

struct SqliteDesktopStateStore::CleanupStatements {
    QSqlQuery enqueue;
    QSqlQuery due;
    QSqlQuery erase;
    QSqlQuery retry;
    QSqlQuery queue_size;
    QSqlQuery defer;
    QSqlQuery in_use;
    QSqlQuery staging_write;
    QSqlQuery staging_read;
};

// Prepared together in this order by the Vault upload checkpoint operations.
struct SqliteDesktopStateStore::CheckpointStatements {
    QSqlQuery transaction_start;
    QSqlQuery ownership_join;
    QSqlQuery finalize_update;
    QSqlQuery token_update;
    QSqlQuery custody_check;
    QSqlQuery progress_update;
    QSqlQuery eligibility_update;
};

} // namespace zorvan::desktop
