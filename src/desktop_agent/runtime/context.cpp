#include "desktop_agent/runtime/context.h"

namespace zorvan::desktop::agent_detail {

bool runtime_idle(const std::atomic<int>& dispatch_counter, const std::atomic<bool>& dispatch_flag,
                  const std::atomic<bool>& suspend_flag, const std::atomic<bool>& update_install_flag) {
    return dispatch_counter.load() == 0 && !dispatch_flag.load() && !suspend_flag.load() && !update_install_flag.load();
}

} // namespace zorvan::desktop::agent_detail
