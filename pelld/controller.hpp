#pragma once

// The daemon's run time: peer lists, timers, signals, sending, receiving and
// the control port, driven by one select loop.

// 0; -1, -2, -3 when the local nodes, unicast or multicast list cannot be made.
[[nodiscard]] int controller_module_setup();
// Runs until an exit request (0); -1 when its set-up or a receive fails.
[[nodiscard]] int controller_thread_loop();
void controller_module_teardown();
