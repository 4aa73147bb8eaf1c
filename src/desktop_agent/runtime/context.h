#pragma once

// Checks and callbacks the composition root hands to services.

#include <atomic>

namespace zorvan::desktop::agent_detail {

// Background maintenance may run only while no request is being dispatched, the system is not
// suspending and no update installs. Any thread.
bool runtime_idle(const std::atomic<int>& dispatch_counter, const std::atomic<bool>& dispatch_flag,
                  const std::atomic<bool>& suspend_flag, const std::atomic<bool>& update_install_flag);

} // namespace zorvan::desktop::agent_detail
