#pragma once

// One output file of one transfer whose operations run, one at a time and in order, on the shared
// transfer workers; completions come back on the session's thread.

#include "native_relay/transfer_file_io.h"

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QFile;

namespace zorvan::native {

class TransferResources;
class TransferResourceOwner;
class TransferRetirement;

struct TransferFileResult {
    bool ok = false;
    QString error;
    QString file_identity;
    QString path;
    qint64 size = -1;
    qint64 elapsed_ms = 0;
    std::optional<TransferFileBuffer> data;
    TransferFileWriteStats write_stats;
    qint64 completed_at = 0;  // steady clock, nanoseconds
    std::optional<RelayCommitFileIdentity> commit_identity;
};

enum class TransferFileAdmission {
    Accepted = 0,
    Busy = 1,         // still usable; the governor did not take the work now, try again later
    Unavailable = 2,  // releasing, owner missing or stopped, governor closing, or an unacceptable request
};

// Lives on the thread that creates it; requests are made there and completions delivered there.
class TransferFileSession : public QObject {
public:
    using Completion = std::function<void(TransferFileResult)>;
    using Opener = std::function<std::optional<TransferFileOpen>(QString* error)>;
    using Finalizer = std::function<bool(TransferFileIo& file, QString* error)>;

    struct State {
        std::unique_ptr<TransferFileIo> file;
        bool failed = false;
        QString error;
        Finalizer finalizer;
        std::mutex mutex;  // guards finalizer and finalizing
        bool finalizing = false;
        TransferFileResult final_result;
    };

    explicit TransferFileSession(std::shared_ptr<TransferResources> resources, QObject* parent = nullptr);
    ~TransferFileSession() override;

    bool can_submit() const;
    bool idle() const;

    TransferFileAdmission attach_certified_file(const QFile& file, const QString& path, Completion completion,
                                                bool report_identity = false);
    TransferFileAdmission open(Opener opener, Completion completion);
    TransferFileAdmission open(const QString& path, desktop::relay::RelayFileOpenMode mode, Completion completion);
    TransferFileAdmission inspect(Completion completion, bool report_identity = false);
    TransferFileAdmission read(qint64 offset, qint64 length, std::shared_ptr<TransferMemoryReservation> reservation,
                               Completion completion, bool report_identity = false, quint64 buffer_offset = 0);
    TransferFileAdmission write(qint64 offset, TransferFileBuffer buffer, Completion completion, bool measure = false,
                                bool save_directory = false, bool report_identity = false);
    TransferFileAdmission write_gather(qint64 offset, std::vector<TransferFileBuffer> buffers,
                                       std::shared_ptr<const void> keep_alive, Completion completion,
                                       bool measure = false, bool save_directory = false,
                                       bool report_identity = false);
    TransferFileAdmission resize(qint64 size, Completion completion, bool report_identity = false,
                                 std::optional<RelayCommitFileIdentity> expected_identity = std::nullopt);
    TransferFileAdmission sync(Completion completion);

    // Hands the file over: the finalizer (may be empty) runs, then the file is closed, as the session's
    // retirement on a worker. False when the finalizer will not complete the file.
    bool release(Finalizer finalizer);
    bool retired() const;
    std::optional<TransferFileResult> final_result() const;

private:
    using Body = std::function<void(State& state, TransferFileResult& result)>;

    TransferFileAdmission submit(Body body, Completion completion, bool measure);
    TransferFileAdmission ensure_retirement();

    std::shared_ptr<TransferResources> resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<State> state_;
    std::shared_ptr<TransferRetirement> retirement_;
    bool opened_ = false;
    bool releasing_ = false;
};

} // namespace zorvan::native
