#include "native_relay/transfer_file_session.h"

#include "native_client/transfer_resources.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <chrono>
#include <stdexcept>

namespace zorvan::native {
namespace {

constexpr quint64 kSessionOwnerWeight = 256;

constexpr auto kRequiresResources = "A transfer file session requires shared resources.";
constexpr auto kOperationFailed = "The transfer file operation failed.";
constexpr auto kCouldNotAttachDurably = "Could not durably attach the transfer file.";
constexpr auto kCouldNotSaveDirectory = "Could not durably save the transfer directory.";
constexpr auto kPrefixChanged = "The saved Relay prefix changed before recovery.";
constexpr auto kUnavailableForFinalization = "The transfer file is unavailable for finalization.";

qint64 steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only the first failure counts; a poisoned session repeats it for good.
void record_failure(TransferFileSession::State& state, const QString& message) {
    if (state.failed) {
        return;
    }
    state.failed = true;
    state.error = message.isEmpty() ? QString::fromLatin1(kOperationFailed) : message;
}

void fill_identity_and_size(TransferFileIo& file, TransferFileResult& result) {
    result.file_identity = file.identity();
    result.path = file.path();
    const auto size = file.size(&result.error);
    result.size = size.value_or(-1);
    result.ok = size.has_value();
}

// Closes and drops a file the finalization did not close; a close failure fails the final result.
void close_remaining(TransferFileSession::State& state) {
    if (!state.file) {
        return;
    }
    try {
        QString close_error;
        if (!state.file->close(&close_error)) {
            state.final_result.ok = false;
            if (state.final_result.error.isEmpty()) {
                state.final_result.error = close_error;
            }
        }
    } catch (...) {
        state.final_result.ok = false;
    }
    state.file.reset();
}

void finalize(TransferFileSession::State& state) {
    TransferFileSession::Finalizer finalizer;
    {
        std::lock_guard lock(state.mutex);
        state.finalizing = true;
        finalizer = std::move(state.finalizer);
    }
    TransferFileResult& out = state.final_result;
    out.ok = false;
    out.error = state.error;
    if (finalizer && !state.file) {
        if (out.error.isEmpty()) {
            out.error = QString::fromLatin1(kUnavailableForFinalization);
        }
        return;
    }
    try {
        if (state.file) {
            if (!state.failed && finalizer && !finalizer(*state.file, &out.error)) {
                close_remaining(state);
                return;
            }
            QString close_error;
            const bool closed = state.file->close(&close_error);
            if (!closed) {
                if (out.error.isEmpty()) {
                    out.error = close_error;
                }
                close_remaining(state);
                return;
            }
        }
        out.ok = !state.failed;
        if (out.ok) {
            out.error.clear();
        }
    } catch (...) {
        out.ok = false;
    }
    close_remaining(state);
}

} // namespace

TransferFileSession::TransferFileSession(std::shared_ptr<TransferResources> resources, QObject* parent)
    : QObject(parent), resources_(std::move(resources)), state_(std::make_shared<State>()) {
    if (!resources_) {
        throw std::invalid_argument(kRequiresResources);
    }
    owner_ = resources_->register_owner(this, kSessionOwnerWeight);
}

TransferFileSession::~TransferFileSession() = default;

bool TransferFileSession::can_submit() const {
    return !releasing_ && owner_ && !owner_->stop_requested() && !resources_->snapshot().closed;
}

bool TransferFileSession::idle() const {
    return !owner_ || owner_->idle();
}

TransferFileAdmission TransferFileSession::ensure_retirement() {
    if (!can_submit()) {
        return TransferFileAdmission::Unavailable;
    }
    if (!retirement_) {
        auto state = state_;
        retirement_ = resources_->reserve_retirement(owner_, [state] { finalize(*state); }, {});
        if (!retirement_) {
            return can_submit() ? TransferFileAdmission::Busy : TransferFileAdmission::Unavailable;
        }
    }
    return TransferFileAdmission::Accepted;
}

TransferFileAdmission TransferFileSession::submit(Body body, Completion completion, bool measure) {
    const TransferFileAdmission admission = ensure_retirement();
    if (admission != TransferFileAdmission::Accepted) {
        return admission;
    }
    auto result = std::make_shared<TransferFileResult>();
    auto state = state_;
    // An operation that has started runs to its end: the owner's stop flag is not consulted.
    auto work = [state, result, body = std::move(body), measure](const std::atomic<bool>&) {
        QElapsedTimer timer;
        if (measure) {
            timer.start();
        }
        auto finish = [&] {
            result->completed_at = steady_now_ns();
            if (measure) {
                result->elapsed_ms = timer.elapsed();
            }
        };
        try {
            if (state->failed) {
                result->error = state->error;
            } else {
                body(*state, *result);
                if (!result->ok) {
                    record_failure(*state, result->error);
                    result->error = state->error;
                }
            }
        } catch (...) {
            record_failure(*state, QString::fromLatin1(kOperationFailed));
            finish();
            throw;
        }
        finish();
    };
    auto delivery = [result, completion = std::move(completion)](std::exception_ptr error) {
        if (error) {
            result->ok = false;
            result->error = QString::fromLatin1(kOperationFailed);
        }
        if (completion) {
            completion(*result);
        }
    };
    if (!resources_->submit_io(owner_, std::move(work), std::move(delivery))) {
        return can_submit() ? TransferFileAdmission::Busy : TransferFileAdmission::Unavailable;
    }
    return TransferFileAdmission::Accepted;
}

TransferFileAdmission TransferFileSession::attach_certified_file(const QFile& file, const QString& path,
                                                                 Completion completion, bool report_identity) {
    if (thread() != QThread::currentThread() || file.thread() != QThread::currentThread() || opened_) {
        return TransferFileAdmission::Unavailable;
    }
    const TransferFileAdmission admission = ensure_retirement();
    if (admission != TransferFileAdmission::Accepted) {
        return admission;
    }
    const bool writable = file.isWritable();
    QString attach_error;
    // The shared holder only carries the object to the worker; the state owns it from there on.
    auto attached = std::make_shared<std::unique_ptr<TransferFileIo>>(
        TransferFileIo::attach_certified(file, path, &attach_error));
    auto body = [attached, attach_error, writable, report_identity](State& state, TransferFileResult& result) {
        state.file = std::move(*attached);
        if (!state.file) {
            result.error = attach_error;
            return;
        }
        TransferFileIo& io = *state.file;
        if (writable) {
            QString sync_error;
            if (!io.sync(&sync_error) || !io.sync_directory()) {
                result.error = sync_error.isEmpty() ? QString::fromLatin1(kCouldNotAttachDurably) : sync_error;
                return;
            }
        }
        fill_identity_and_size(io, result);
        if (report_identity && result.ok) {
            result.commit_identity = io.commit_identity();
        }
    };
    const TransferFileAdmission submitted = submit(std::move(body), std::move(completion), false);
    if (submitted == TransferFileAdmission::Accepted) {
        opened_ = true;
    }
    return submitted;
}

TransferFileAdmission TransferFileSession::open(Opener opener, Completion completion) {
    if (opened_) {
        return TransferFileAdmission::Unavailable;
    }
    auto body = [opener = std::move(opener)](State& state, TransferFileResult& result) {
        const std::optional<TransferFileOpen> request = opener ? opener(&result.error) : std::nullopt;
        if (!request) {
            return;
        }
        state.file = TransferFileIo::open(request->path, request->mode, &result.error, request->creation_receipt);
        if (state.file) {
            fill_identity_and_size(*state.file, result);
        }
    };
    const TransferFileAdmission submitted = submit(std::move(body), std::move(completion), false);
    if (submitted == TransferFileAdmission::Accepted) {
        opened_ = true;
    }
    return submitted;
}

TransferFileAdmission TransferFileSession::open(const QString& path, desktop::relay::RelayFileOpenMode mode,
                                                Completion completion) {
    return open([path, mode](QString*) { return std::optional<TransferFileOpen>(TransferFileOpen{path, mode, {}}); },
                std::move(completion));
}

TransferFileAdmission TransferFileSession::inspect(Completion completion, bool report_identity) {
    auto body = [report_identity](State& state, TransferFileResult& result) {
        if (!state.file || !state.file->verify(&result.error)) {
            return;
        }
        const auto size = state.file->size(&result.error);
        result.size = size.value_or(-1);
        result.ok = size.has_value();
        if (report_identity && result.ok) {
            result.commit_identity = state.file->commit_identity();
        }
        result.file_identity = state.file->identity();
    };
    return submit(std::move(body), std::move(completion), false);
}

TransferFileAdmission TransferFileSession::read(qint64 offset, qint64 length,
                                                std::shared_ptr<TransferMemoryReservation> reservation,
                                                Completion completion, bool report_identity, quint64 buffer_offset) {
    auto body = [=](State& state, TransferFileResult& result) {
        if (!state.file) {
            return;
        }
        result.data = state.file->read(offset, length, reservation, &result.error, buffer_offset);
        result.ok = result.data.has_value();
        if (report_identity && result.ok) {
            result.commit_identity = state.file->commit_identity();
        }
    };
    return submit(std::move(body), std::move(completion), false);
}

namespace {

// The steps after a durable write: the identity when asked, then the folder entry when asked.
// Only a gathered write counts its folder flush.
void after_write(TransferFileIo& io, TransferFileResult& result, bool save_directory, bool report_identity,
                 bool count_directory_flush) {
    if (report_identity) {
        result.commit_identity = io.commit_identity();
        result.ok = result.commit_identity.has_value();
    }
    if (save_directory && result.ok) {
        if (count_directory_flush) {
            ++result.write_stats.directory_flushes;
        }
        if (!io.sync_directory()) {
            result.ok = false;
            result.error = QString::fromLatin1(kCouldNotSaveDirectory);
        }
    }
}

} // namespace

TransferFileAdmission TransferFileSession::write(qint64 offset, TransferFileBuffer buffer, Completion completion,
                                                 bool measure, bool save_directory, bool report_identity) {
    auto body = [=](State& state, TransferFileResult& result) {
        if (!state.file || !state.file->write(offset, buffer, &result.error)) {
            return;
        }
        result.ok = true;
        after_write(*state.file, result, save_directory, report_identity, false);
    };
    return submit(std::move(body), std::move(completion), measure);
}

TransferFileAdmission TransferFileSession::write_gather(qint64 offset, std::vector<TransferFileBuffer> buffers,
                                                        std::shared_ptr<const void> keep_alive, Completion completion,
                                                        bool measure, bool save_directory, bool report_identity) {
    if (!keep_alive || buffers.empty() || buffers.size() > static_cast<size_t>(kTransferWriteBatchMaxBuffers)) {
        return TransferFileAdmission::Unavailable;
    }
    auto body = [=, buffers = std::move(buffers)](State& state, TransferFileResult& result) {
        if (!state.file) {
            return;
        }
        const quint64 directory_flushes = result.write_stats.directory_flushes;
        if (!state.file->write_gather(offset, buffers, &result.error, &result.write_stats)) {
            return;
        }
        result.write_stats.directory_flushes = directory_flushes;
        result.ok = true;
        after_write(*state.file, result, save_directory, report_identity, true);
    };
    Completion held = [keep_alive, completion = std::move(completion)](TransferFileResult result) {
        if (completion) {
            completion(std::move(result));
        }
    };
    return submit(std::move(body), std::move(held), measure);
}

TransferFileAdmission TransferFileSession::resize(qint64 size, Completion completion, bool report_identity,
                                                  std::optional<RelayCommitFileIdentity> expected_identity) {
    auto body = [=](State& state, TransferFileResult& result) {
        if (expected_identity) {
            const auto current = state.file ? state.file->commit_identity() : std::nullopt;
            if (!current || *current != *expected_identity) {
                result.error = QString::fromLatin1(kPrefixChanged);
                return;
            }
        }
        if (!state.file || !state.file->resize(size, &result.error)) {
            result.size = -1;
            return;
        }
        result.ok = true;
        result.size = size;
        if (report_identity) {
            result.commit_identity = state.file->commit_identity();
        }
    };
    return submit(std::move(body), std::move(completion), false);
}

TransferFileAdmission TransferFileSession::sync(Completion completion) {
    auto body = [](State& state, TransferFileResult& result) {
        result.ok = state.file && state.file->sync(&result.error);
    };
    return submit(std::move(body), std::move(completion), false);
}

bool TransferFileSession::release(Finalizer finalizer) {
    if (releasing_) {
        return false;
    }
    releasing_ = true;
    if (!retirement_) {
        state_->final_result.ok = !finalizer;
        return !finalizer;
    }
    bool accepted = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->finalizing && !resources_->snapshot().closed && owner_ && !owner_->stop_requested()) {
            accepted = !finalizer || opened_;
            state_->finalizer = std::move(finalizer);
        }
    }
    retirement_->release();
    return accepted;
}

bool TransferFileSession::retired() const {
    return releasing_ && (!retirement_ || retirement_->finished());
}

std::optional<TransferFileResult> TransferFileSession::final_result() const {
    if (!retired()) {
        return std::nullopt;
    }
    return state_->final_result;
}

} // namespace zorvan::native
