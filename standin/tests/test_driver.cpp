// A small driver plug-in, written with the ai.h macros as a real one is, that reports every call
// to the DriverEvents given in its "events" user parameter.
#include <ai.h>

#include <cstring>

#include "driver_events.h"

using test_driver::Call;
using test_driver::DriverEvents;

// Names the method table that the macro bodies below fill and that the loader hands to the host.
AI_DRIVER_NODE_EXPORT_METHODS(TestDriverMtd);

namespace {

// Callbacks test the result for null before recording, so a node without an events object can
// still be rendered.
DriverEvents* events_of(const AtNode* node) {
  // Static, so the string is built once and not again for every bucket. C++ makes this first use
  // safe across render threads.
  static const AtString events_param("events");
  return static_cast<DriverEvents*>(AiNodeGetPtr(node, events_param));
}

int floats_per_pixel(int pixel_type) {
  // VECTOR matters even though the driver refuses it, because a render with the type check off
  // still sends it. Any type not listed counts as one float.
  return pixel_type == AI_TYPE_RGBA                                  ? 4
         : pixel_type == AI_TYPE_RGB || pixel_type == AI_TYPE_VECTOR ? 3
                                                                     : 1;
}

// The outputs an iterator holds; with bucket data copied when there is some.
std::vector<test_driver::Output> outputs_of(AtOutputIterator* iterator, int w, int h) {
  std::vector<test_driver::Output> out;
  AtString name;
  int type = 0;
  const void* data = nullptr;
  // Leaves the iterator at its end; nothing here resets it.
  while (AiOutputIteratorGetNext(iterator, &name, &type, &data)) {
    test_driver::Output o{name.c_str(), type, {}};
    if (data != nullptr) {
      const float* f = static_cast<const float*>(data);
      // Copies the values, so the record does not depend on the render's buffer after the call. A
      // 16 x 14 RGBA bucket gives 896 floats.
      o.data.assign(f, f + w * h * floats_per_pixel(type));
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// The enum default is an index into the null-terminated list, so 1 means "second".
node_parameters {
  static const char* modes[] = {"first", "second", "third", nullptr};
  AiParameterInt("count", 7);
  AiParameterBool("flag", true);
  AiParameterFlt("gain", 1.5f);
  AiParameterStr("label", AtString("hello"));
  AiParameterEnum("mode", 1, modes);
  (void)nentry;
}

node_initialize {
  (void)render_session;
  AiDriverInitialize(node, true);
  if (DriverEvents* e = events_of(node)) e->add(Call::Initialize);
}

node_update { (void)render_session, (void)node; }

node_finish { (void)node; }

driver_supports_pixel_type {
  (void)node;
  return pixel_type == AI_TYPE_RGBA || pixel_type == AI_TYPE_RGB || pixel_type == AI_TYPE_FLOAT;
}

driver_extension {
  static const char* extensions[] = {"test", nullptr};
  return extensions;
}

// Sizes of 0 suffice because only names and types are wanted here. The matrices have to be read
// now, since they do not outlast the render.
driver_open {
  DriverEvents* e = events_of(node);
  if (e == nullptr) return;
  e->add(Call::Open);
  std::lock_guard lock(e->mutex);
  e->opened = outputs_of(iterator, 0, 0);
  e->display = display_window;
  e->data = data_window;
  e->bucket_size = bucket_size;
  AiDriverGetMatrices(e->world_to_camera, e->world_to_screen);
}

// Answering true for every bucket means none is skipped, which the tests' call counts rely on.
driver_needs_bucket {
  (void)tid;
  if (DriverEvents* e = events_of(node))
    e->add(Call::Needs, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
  return true;
}

driver_prepare_bucket {
  (void)tid;
  if (DriverEvents* e = events_of(node))
    e->add(Call::Prepare, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
}

// The counter holds how many threads are inside this method, so a value above 1 proves an overlap.
driver_process_bucket {
  (void)iterator, (void)sample_iterator, (void)tid;
  DriverEvents* e = events_of(node);
  if (e == nullptr) return;
  e->add(Call::Process, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
  if (++e->processing > 1) e->processes_overlapped = true;
  if (e->wait_for_parallel_process) {
    // The time limit turns a render that processes one bucket at a time into a failed check
    // instead of a hang. Once an overlap is seen, later calls no longer wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!e->processes_overlapped && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  --e->processing;
}

// The counter is raised first and lowered last, so the copy and the sleep both count as writing.
// The lock covers only the push, and so does not hide overlapping writes.
driver_write_bucket {
  (void)sample_iterator;
  DriverEvents* e = events_of(node);
  if (e == nullptr) return;
  if (++e->writing > 1) e->writes_overlapped = true;
  e->add(Call::Write, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
  test_driver::Bucket b{bucket_xo, bucket_yo, bucket_size_x, bucket_size_y,
                        outputs_of(iterator, bucket_size_x, bucket_size_y)};
  std::this_thread::sleep_for(std::chrono::microseconds(200));  // widens any overlap
  {
    std::lock_guard lock(e->mutex);
    e->written.push_back(std::move(b));
  }
  --e->writing;
}

driver_close {
  (void)iterator;
  if (DriverEvents* e = events_of(node)) e->add(Call::Close);
}

// The host asks with i = 0, 1 and so on until it gets false, so this library offers one node type.
node_loader {
  if (i > 0) return false;
  node->node_type = AI_NODE_DRIVER;
  node->output_type = AI_TYPE_NONE;
  node->name = "standin_test_driver";
  node->methods = TestDriverMtd;
  std::strcpy(node->version, AI_VERSION);
  return true;
}
