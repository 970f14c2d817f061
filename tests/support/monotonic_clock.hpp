#pragma once

// The monotonic clock in milliseconds, for deadlines of waits in tests.
long now_ms();
