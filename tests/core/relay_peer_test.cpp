#include "core/relay_peer.h"
#include "../support/service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zorvan::RelayPeerKind;

TEST(RelayPeer, KindsHaveTheirWireNames) {
    struct Case {
        int value;
        const char* name;
    };
    const std::vector<Case> cases = {{0, "browser"}, {1, "desktop"}, {2, "mobile"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(zorvan::relay_peer_kind_name(static_cast<RelayPeerKind>(c.value)), QLatin1String(c.name));
    }
    for (int outside : {3, -1, 100}) {
        SCOPED_TRACE(outside);
        const QString name = zorvan::relay_peer_kind_name(static_cast<RelayPeerKind>(outside));
        EXPECT_TRUE(name.isNull());
        EXPECT_TRUE(name.isEmpty());
    }
}

TEST(RelayPeer, ParsesWireNamesWithoutRegardToCaseOnly) {
    struct Case {
        std::string name;
        QString text;
        std::optional<RelayPeerKind> expected;
    };
    const std::vector<Case> cases = {
        {"browser", "browser", RelayPeerKind::browser},
        {"desktop", "desktop", RelayPeerKind::desktop},
        {"mobile", "mobile", RelayPeerKind::mobile},
        {"capitals", "DESKTOP", RelayPeerKind::desktop},
        {"mixed case", "MoBiLe", RelayPeerKind::mobile},
        {"leading space", " desktop", std::nullopt},
        {"trailing space", "browser ", std::nullopt},
        {"other word", "server", std::nullopt},
        {"empty", "", std::nullopt},
        {"null", QString(), std::nullopt},
        {"dotted capital I is not i", QString::fromUtf8("MOB\xC4\xB0LE"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorvan::parse_relay_peer_kind(c.text), c.expected);
    }
}
