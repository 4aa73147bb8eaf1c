#include "relay_transport_test_support.h"

namespace zorvan::desktop::relay {
namespace {

using test::SendCase;
using RelayTransportSendTest = test::RelayTransportTest;

TEST_P(RelayTransportSendTest, SmallAndEmptyFilesArriveByteExact) {
    const std::vector<SendCase> cases = {
        {"empty plain", 0, false},
        {"empty encrypted", 0, true},
        {"1 MiB + 1 plain", 1048577, false},
        {"1 MiB + 1 encrypted", 1048577, true},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_send_case(c);
        if (HasFatalFailure()) return;
    }
}

TEST_P(RelayTransportSendTest, TwoHundredMebibytesArriveByteExact) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        run_send_case({"200 MiB", 200LL * 1048576, encrypted});
        if (HasFatalFailure()) return;
    }
}


INSTANTIATE_TEST_SUITE_P(WsAndWss, RelayTransportSendTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

} // namespace
} // namespace zorvan::desktop::relay
