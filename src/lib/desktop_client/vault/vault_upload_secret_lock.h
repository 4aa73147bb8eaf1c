#pragma once

// One process-wide read-write lock around Vault upload secrets: code that publishes upload key
// bundles or upload tokens and records their references holds it for reading; the secure-store
// maintenance takes it for writing, without waiting, before it sweeps or removes such entries.

#include <shared_mutex>

namespace zorvan::desktop::vault {

// Created on first use; any thread.
std::shared_mutex& vault_upload_secret_lock();

} // namespace zorvan::desktop::vault
