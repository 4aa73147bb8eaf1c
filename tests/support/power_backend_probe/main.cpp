// Drives the native power backend against whatever DBUS_SYSTEM_BUS_ADDRESS names and reports on
// stdout: "acquired <first> <second>", one "report <1|0>" per suspend/resume report (two are
// awaited), then "released"; it exits once a line arrives on stdin.

#include "desktop_agent/power/power_monitor.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

using zorvan::desktop::agent_detail::AgentPowerMonitor;
using zorvan::desktop::agent_detail::make_native_power_backend;

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    int reports = 0;
    {
        AgentPowerMonitor monitor(make_native_power_backend());
        monitor.set_suspend_handler([&reports](bool suspended) {
            std::printf("report %d\n", suspended ? 1 : 0);
            std::fflush(stdout);
            ++reports;
        });
        const bool first = monitor.acquire_inhibition();
        const bool second = monitor.acquire_inhibition();
        std::printf("acquired %d %d\n", first ? 1 : 0, second ? 1 : 0);
        std::fflush(stdout);
        zorvan::test_support::wait_until([&reports] { return reports >= 2; }, 20000);
        monitor.release_inhibition();
        std::printf("released\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    return reports == 2 ? 0 : 1;
}
