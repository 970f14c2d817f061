/*
 * Interposes nanosleep: the replacement hands each request to record_sleep, which adds it to the
 * one record published through open_record, and then calls the next definition in lookup order.
 */
#include "sleep_requests.hpp"

#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<SleepRequests*> open_record{nullptr};
}

void record_sleep(const struct timespec& request) {
  SleepRequests* record = open_record.load();
  // Sleeps of other threads are dropped, so only the thread that opened the record appends to it.
  if (record != nullptr && pthread_equal(record->thread_, pthread_self()))
    record->requests_.push_back(request);
}

SleepRequests::SleepRequests() : thread_(pthread_self()) { open_record.store(this); }

SleepRequests::~SleepRequests() { open_record.store(nullptr); }

std::vector<long> SleepRequests::ms() const {
  std::vector<long> ms;
  for (const struct timespec& t : requests_) ms.push_back(t.tv_sec * 1000 + t.tv_nsec / 1000000);
  return ms;
}

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  using Fn = int (*)(const struct timespec*, struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  if (request != nullptr) record_sleep(*request);
  return real(request, remaining);
}
