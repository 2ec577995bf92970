#pragma once
// Waiting on an event loop for background tasks to end, before what they use is destroyed.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kelm::async {

class BackgroundTask;

// On the tasks' loop: returns once every task is done, or after `bound` at the latest. A
// cancelled task ends at its next turn on the loop; one that awaits a blocking call in a pool
// ends only when that call returns, which `bound` does not wait for. Null tasks count as done.
boost::asio::awaitable<void> wait_for_tasks(std::vector<std::shared_ptr<BackgroundTask>> tasks,
                                            std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace kelm::async
