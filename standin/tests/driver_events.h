// What the test driver saw, shared between the test driver plug-in and the render tests. A test
// hands a DriverEvents* to the driver through the POINTER user parameter "events".
#pragma once

#include <ai.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <processthreadsapi.h>
#endif

namespace test_driver {

// The calling thread, as every module of the process sees it. On Windows each DLL has its own
// static copy of the threads library, which numbers threads by itself, so std::thread::id
// values taken in the test driver and in the test program cannot be compared: the system's
// thread id can.
#if defined(_WIN32)
using ThreadId = unsigned long;
inline ThreadId current_thread() { return GetCurrentThreadId(); }
#else
using ThreadId = std::thread::id;
inline ThreadId current_thread() { return std::this_thread::get_id(); }
#endif

enum class Call { Initialize, Open, Needs, Prepare, Process, Write, Close };

struct Event {
  Call call;
  ThreadId thread;
  int x = 0, y = 0, w = 0, h = 0;
};

struct Output {
  std::string name;
  int pixel_type = AI_TYPE_NONE;
  std::vector<float> data;  // bucket data as the driver received it (empty in Open)
};

struct Bucket {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<Output> outputs;
};

struct DriverEvents {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<Output> opened;   // the outputs DriverOpen was given
  std::vector<Bucket> written;  // every WriteBucket, in order
  AtBBox2 display, data;
  int bucket_size = 0;
  AtMatrix world_to_camera, world_to_screen;  // AiDriverGetMatrices during Open

  std::atomic<int> writing{0};
  std::atomic<bool> writes_overlapped{false};
  // With wait_for_parallel_process, the first ProcessBucket waits (up to a few seconds) for a
  // second one to start; processes_overlapped tells whether it did.
  bool wait_for_parallel_process = false;
  std::atomic<int> processing{0};
  std::atomic<bool> processes_overlapped{false};

  void add(Call call, int x = 0, int y = 0, int w = 0, int h = 0) {
    std::lock_guard lock(mutex);
    events.push_back({call, current_thread(), x, y, w, h});
  }
  int count(Call call) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const Event& e : events) n += e.call == call ? 1 : 0;
    return n;
  }
};

}  // namespace test_driver
