#pragma once
#include <functional>

namespace hm {

// The host's asynchronous task pool: bridge calls, log forwarding and the
// update check each run as their own task. Workers start as tasks find none
// free (up to a limit) and end when idle; tasks that wait on the network go to
// spawnWaiting instead, so short ones do not queue behind them.
void spawn(std::function<void()> task);

// Runs a task that mostly waits on something outside (the network, a device)
// on a thread of its own, so it holds no pool worker and nothing short ever
// queues behind it.
void spawnWaiting(std::function<void()> task);

// Number of worker threads, for tests that must not exhaust the pool.
unsigned taskPoolSize();

}  // namespace hm
