// A full frame through the plug-in against its floor. The built plug-in is loaded and its
// write-bucket method called by hand for every 64-pixel bucket of a 1920 × 1080 frame, over
// bucket data filled before timing, with outputs "RGBA" (RGBA), "N" (vector) and "Z" (float),
// into a callbacks module whose callables do nothing. Every timed batch runs on a thread of its
// own that has no Python thread state, as a renderer's render threads have none, while the main
// thread has given up the interpreter lock.
//
// The floor, timed in the same run on the same kind of thread, does for every bucket the work
// the driver must do: the log line, the reads of the channel count and the conversion context,
// one AiMalloc and AiFree, the walk of the output iterator, and for each output the conversion
// floor and the bare interpreter sequence of one delivery. Prints driver / floor, what a
// delivery costs, and the AiMalloc calls per bucket.
//
// The process may hold many small libraries, as a 3D host's does: the build links some copies of
// this program with N of them before libpython, and --loaded-libraries=N loads N after it. Two
// more modes:
//  - --deliveries times only the deliveries (empty buckets, against the floor's per-bucket work);
//  - --instructions, under callgrind collecting inside orvend::bridge::invoke only, writes empty
//    buckets on a render thread and dumps the instructions of the bridge's calls
//    (bench/instruction_gate.py --frame runs it, reads them and holds the gate).
#include <Python.h>
#include <ai.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <standin/host.h>
#include <standin/observers.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/python_api.h"
#include "bucket_data.h"
#include "buckets/convert.h"
#include "floor.h"
#include "host_side/driver_node.h"
#include "host_side/python.h"
#include "node_values/node_values.h"
#include "timing.h"

#ifndef ORVEND_PLUGIN_DIR
#define ORVEND_PLUGIN_DIR "plugins"
#endif
#ifndef ORVEND_FILLER_DIR
#define ORVEND_FILLER_DIR "fillers"
#endif

namespace {

namespace fs = std::filesystem;
using orvend::OutputKind;
using orvend_bench::FloorContext;

constexpr int kXres = 1920;
constexpr int kYres = 1080;
constexpr int kBucketSize = 64;
constexpr unsigned kChannels = 4;  // "alphaMode" 1
constexpr double kTarget = 1.1;
constexpr const char* kModule = "orvend_mtoa_callbacks";
constexpr int kFullChecks = 100;  // per frame of --deliveries

// The host's module, reduced to callables that do nothing.
constexpr const char* kModuleSource =
    R"(# Callbacks that do nothing: what remains is the cost of reaching them.
def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    pass


def receive_bucket(index, x, y, width, height, channels, kind, address):
    pass


def render_finished():
    pass
)";

// ---- the interpreter, embedded as the host application embeds it ----------------------------

// Started with the callbacks module's folder first on the path and the module imported; the
// main thread then gives up the lock for the render threads.
class Interpreter {
 public:
  explicit Interpreter(const fs::path& module_dir) : started_(module_dir) {
    {
      const host_side::PythonLock lock;
      const host_side::PyRef module = host_side::owned(PyImport_ImportModule(kModule));
      if (!module) {
        PyErr_Print();
        throw std::runtime_error("cannot import the benchmark's callbacks module");
      }
    }
    released_.emplace();
  }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs Python statements under the lock (the caller holds none).
  static void run(const char* code) {
    const host_side::PythonLock lock;
    if (PyRun_SimpleString(code) != 0) throw std::runtime_error(std::string("failed: ") + code);
  }
  // Evaluates an int expression in __main__ under the lock.
  static long eval_long(const char* expression) {
    const host_side::PythonLock lock;
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    const host_side::PyRef value =
        host_side::owned(PyRun_String(expression, Py_eval_input, globals, globals));
    if (!value) PyErr_Print();
    return value ? PyLong_AsLong(value.get()) : -1;
  }

 private:
  // Starts the interpreter, and finalises it last.
  struct Started {
    explicit Started(const fs::path& module_dir) {
      host_side::PythonStart start;
      start.path_first = {module_dir.string()};
      host_side::start_python(start);
    }
    ~Started() { host_side::stop_python(); }
  };
  Started started_;
  std::optional<host_side::MainThreadReleased> released_;
};

// ---- many libraries in the process ----------------------------------------------------------

// The small libraries the build makes (one function each), liborvend_filler_0000.so on.
constexpr const char* kFillerPrefix = "liborvend_filler_";

// Loads fillers 0 .. count-1 locally, after the interpreter's library; never unloaded.
void load_fillers(int count) {
  for (int k = 0; k < count; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d.so", kFillerPrefix, k);
    const std::string path = std::string(ORVEND_FILLER_DIR) + "/" + name;
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    }
  }
}

// The process's objects, and where the fillers lie among them: before libpython, or after it.
struct Libraries {
  int objects = 0;
  int before_python = 0;
  int after_python = 0;
  bool python_seen = false;
};

Libraries count_libraries() {
  Libraries libraries;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto& found = *static_cast<Libraries*>(out);
        ++found.objects;
        const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const char* slash = std::strrchr(name, '/');
        const char* base = slash != nullptr ? slash + 1 : name;
        if (std::strncmp(base, "libpython3.", 11) == 0) found.python_seen = true;
        if (std::strncmp(base, kFillerPrefix, std::strlen(kFillerPrefix)) == 0) {
          ++(found.python_seen ? found.after_python : found.before_python);
        }
        return 0;
      },
      &libraries);
  return libraries;
}

int take_count_flag(int& argc, char** argv, const char* prefix) {
  int count = 0;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      count = std::atoi(argv[i] + std::strlen(prefix));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return count;
}

// ---- the floor's delivery: the bare interpreter sequence, nothing around it -----------------

void bare_receive_bucket(uint32_t index, int x0, int y0, int width, int height, unsigned channels,
                         unsigned kind, const void* buffer) {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* name = PyUnicode_FromString(kModule);
  PyObject* module = PyImport_Import(name);
  Py_DECREF(name);
  if (module != nullptr) {
    PyObject* function = PyObject_GetAttrString(module, "receive_bucket");
    if (function != nullptr) {
      PyObject* a0 = PyLong_FromUnsignedLong(index);
      PyObject* a1 = PyLong_FromLong(x0);
      PyObject* a2 = PyLong_FromLong(y0);
      PyObject* a3 = PyLong_FromLong(width);
      PyObject* a4 = PyLong_FromLong(height);
      PyObject* a5 = PyLong_FromUnsignedLong(channels);
      PyObject* a6 = PyLong_FromUnsignedLong(kind);
      PyObject* a7 = PyLong_FromVoidPtr(const_cast<void*>(buffer));
      PyObject* args = PyTuple_Pack(8, a0, a1, a2, a3, a4, a5, a6, a7);
      PyObject* result = PyObject_CallObject(function, args);
      Py_XDECREF(result);
      Py_XDECREF(args);
      Py_XDECREF(a0);
      Py_XDECREF(a1);
      Py_XDECREF(a2);
      Py_XDECREF(a3);
      Py_XDECREF(a4);
      Py_XDECREF(a5);
      Py_XDECREF(a6);
      Py_XDECREF(a7);
      Py_DECREF(function);
    }
    Py_DECREF(module);
  }
  PyGILState_Release(state);
}

// ---- render threads ---------------------------------------------------------------------------

// Runs `work` on a new thread and waits for it. Like a renderer's render thread, the new thread
// has no Python thread state, so each PyGILState_Ensure on it makes one and the matching
// PyGILState_Release drops it again. Throws if the thread has one after all, and passes on what
// `work` throws.
template <typename Work>
void on_render_thread(Work&& work) {
  bool had_thread_state = false;
  std::exception_ptr failure;
  std::thread thread([&] {
    had_thread_state = PyGILState_GetThisThreadState() != nullptr;
    if (had_thread_state) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (had_thread_state) throw std::runtime_error("a render thread had a Python thread state");
  if (failure) std::rethrow_exception(failure);
}

// Microseconds `work` took on a render thread, timed on that thread (the thread's start and
// end are not timed).
template <typename Work>
double time_on_render_thread(Work&& work) {
  double us = 0.0;
  on_render_thread([&] { us = orvend_bench::time_us(work); });
  return us;
}

// ---- the frame --------------------------------------------------------------------------------

// The driver's outputs (its table of kinds), each in the pixel type a renderer gives it.
constexpr int pixel_type_of(OutputKind kind) {
  return kind == OutputKind::Beauty    ? AI_TYPE_RGBA
         : kind == OutputKind::Normals ? AI_TYPE_VECTOR
                                       : AI_TYPE_FLOAT;
}
constexpr const auto& kOutputs = orvend::kKinds;
constexpr std::size_t kOutputCount = std::size(kOutputs);

struct Bucket {
  int x0, y0, width, height;
  std::array<orvend_bench::Floats, kOutputCount> data;
  std::array<orvend_bench::Floats, kOutputCount> prepared;  // for the floor (floor.h)
  AtOutputIterator* iterator = nullptr;
};

struct Frame {
  std::vector<Bucket> buckets;
  AtBBox2 window{0, 0, kXres - 1, kYres - 1};

  explicit Frame(const orvend::ConversionContext& context) {
    for (int y0 = 0; y0 < kYres; y0 += kBucketSize) {
      for (int x0 = 0; x0 < kXres; x0 += kBucketSize) {
        Bucket& b = buckets.emplace_back();
        b.x0 = x0;
        b.y0 = y0;
        b.width = std::min(kBucketSize, kXres - x0);
        b.height = std::min(kBucketSize, kYres - y0);
        std::vector<standin::BucketOutput> outputs;
        for (std::size_t k = 0; k < kOutputCount; ++k) {
          const OutputKind kind = kOutputs[k].kind;
          const int pixel_type = pixel_type_of(kind);
          b.data[k] =
              orvend_bench::make_bucket_data(kind, pixel_type, b.x0, b.y0, b.width, b.height);
          b.prepared[k] = orvend_bench::quantiser_inputs(kind, pixel_type, b.data[k], b.x0, b.y0,
                                                         b.width, b.height, context);
          outputs.push_back({kOutputs[k].output, pixel_type, b.data[k].data()});
        }
        b.iterator = standin::output_iterator_create(outputs);
      }
    }
  }
  ~Frame() {
    for (Bucket& b : buckets) standin::output_iterator_destroy(b.iterator);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
};

// The plug-in's driver node with the user values a host adds, in a universe whose options name
// a camera and the default colour manager.
struct Scene {
  AtUniverse* universe = nullptr;
  AtNode* driver = nullptr;
  const AtDriverNodeMethods* methods = nullptr;

  explicit Scene(const std::string& plugin_dir) {
    if (!host_side::load_driver_plugin(plugin_dir)) {
      throw std::runtime_error("no styleTransfer driver in " + plugin_dir);
    }
    universe = standin::universe_create();
    AtNode* options = AiUniverseGetOptions(universe);
    AtNode* camera = standin::node_create(universe, "persp_camera", "bench_camera");
    AtNode* color_manager = standin::node_create(universe, "color_manager_ocio", "bench_cm");
    standin::set_param(options, "xres", standin::Value::Int(kXres));
    standin::set_param(options, "yres", standin::Value::Int(kYres));
    standin::set_param(options, "camera", standin::Value::Node(camera));
    standin::set_param(options, "color_manager", standin::Value::Node(color_manager));

    host_side::UserValues values;
    values.alpha_mode = 1;
    values.min_depth = orvend_bench::kMinDepth;
    values.max_depth = orvend_bench::kMaxDepth;
    values.background = orvend_bench::kBackground;
    driver = host_side::create_driver_node(universe, "bench_driver", values);
    methods = standin::driver_methods(driver);
    if (driver == nullptr || methods == nullptr) throw std::runtime_error("cannot make the driver");
    standin::common_methods(driver)->Initialize(nullptr, driver);

    standin::set_matrices(standin::identity_matrix(), orvend_bench::screen_matrix());
  }
  ~Scene() { standin::universe_destroy(universe); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // The context the driver reads for every bucket, for preparing the floor's values.
  orvend::ConversionContext conversion_context() const {
    return orvend::read_conversion_context(driver, kChannels);
  }

  void open(const Frame& frame) const { open(frame.window); }
  void open(const AtBBox2& window) const {
    methods->DriverOpen(driver, nullptr, window, window, kBucketSize);
  }
  // One bucket through the driver; `empty`: at the bucket's origin but 0 × 0 pixels, so that
  // nothing is converted and every output is still delivered.
  void write(const Bucket& b, bool empty = false) const {
    AiOutputIteratorReset(b.iterator);
    methods->DriverWriteBucket(driver, b.iterator, nullptr, b.x0, b.y0, empty ? 0 : b.width,
                               empty ? 0 : b.height);
  }
  void close() const { methods->DriverClose(driver, nullptr); }
};

// ---- the floor ------------------------------------------------------------------------------

// The names the floor reads, interned once as the plug-in interns its own.
const AtString kAlphaMode(orvend::user_value::kAlphaMode);
const AtString kMinDepth(orvend::user_value::kMinDepth);
const AtString kMaxDepth(orvend::user_value::kMaxDepth);
const AtString kBgColor(orvend::user_value::kBgColor);
const AtString kColorManager("color_manager");
constexpr const char* kLogWriteBucket = "[orvend_disp] driver_write_bucket";

// Which parts of the per-output work the floor does; the per-bucket work is always done.
struct FloorWork {
  bool pixels = true;      // the conversion floor
  bool deliveries = true;  // the bare interpreter sequence
  bool empty = false;      // buckets of 0 × 0 pixels, as Scene::write hands the driver
};

OutputKind floor_kind(const char* name) {
  for (const orvend::KindOutput& output : kOutputs) {
    if (std::strcmp(name, output.output) == 0) return output.kind;
  }
  return OutputKind::None;
}

// The bucket index, restarted for every floor frame as open restarts the driver's.
std::atomic<uint32_t> g_floor_index{0};

// What write-bucket must do for one bucket, in the driver's order, and no more: read the channel
// count, log the line, take the index, read the conversion context, allocate the buffer, walk
// the outputs (for each: recognise the name, the conversion floor, the delivery), free.
void floor_bucket(const AtNode* node, const Bucket& b, FloorWork work) {
  const int width = work.empty ? 0 : b.width;
  const int height = work.empty ? 0 : b.height;
  const unsigned channels = AiNodeGetInt(node, kAlphaMode) == 0 ? 3u : 4u;
  AiMsgInfo("%s", kLogWriteBucket);
  const uint32_t index = g_floor_index.fetch_add(1);

  FloorContext context;
  AtMatrix world_to_camera;
  AiDriverGetMatrices(world_to_camera, context.world_to_screen);
  float min_depth = AiNodeGetFlt(node, kMinDepth);
  float max_depth = AiNodeGetFlt(node, kMaxDepth);
  AtRGB background = AiNodeGetRGB(node, kBgColor);
  benchmark::DoNotOptimize(min_depth);
  benchmark::DoNotOptimize(max_depth);
  benchmark::DoNotOptimize(background);
  context.color_manager = static_cast<AtNode*>(
      AiNodeGetPtr(AiUniverseGetOptions(AiNodeGetUniverse(node)), kColorManager));
  AtString narrow;
  AtString linear;
  AiColorManagerGetDefaults(context.color_manager, narrow, linear);
  context.color_space = narrow.empty() ? linear : narrow;

  const std::size_t size =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels;
  auto* buffer = static_cast<uint8_t*>(AiMalloc(size));
  // The harness's reset, as Scene::write makes it before each driver call.
  AiOutputIteratorReset(b.iterator);
  AtString name;
  int pixel_type = 0;
  const void* data = nullptr;
  for (std::size_t k = 0; AiOutputIteratorGetNext(b.iterator, &name, &pixel_type, &data); ++k) {
    const OutputKind kind = floor_kind(name.c_str());
    if (kind == OutputKind::None) continue;
    if (work.pixels) {
      orvend_bench::floor_loop(kind, pixel_type, channels)(data, b.prepared[k].data(), b.x0, b.y0,
                                                           width, height, context, buffer);
    }
    if (work.deliveries) {
      bare_receive_bucket(index, b.x0, b.y0, width, height, channels, static_cast<unsigned>(kind),
                          buffer);
    }
  }
  AiFree(buffer);
}

void floor_frame(const Scene& scene, const Frame& frame, FloorWork work) {
  g_floor_index.store(0);
  for (const Bucket& b : frame.buckets) floor_bucket(scene.driver, b, work);
}

// ---- the checks -------------------------------------------------------------------------------

// What one frame did, as the checks see it.
struct FrameCheck {
  std::size_t one_block = 0;              // buckets that made exactly one AiMalloc call
  std::size_t unfreed = 0;                // blocks from AiMalloc still live at the end
  std::size_t errors = 0;                 // error lines logged
  std::vector<std::string> bucket_lines;  // the write-bucket log lines
  long calls = 0;                         // receive_bucket calls
  long fewest_per_kind = 0;               // receive_bucket calls of the least delivered kind
};

// Runs `write_bucket` for every bucket of the frame on a render thread and counts what it did.
template <typename WriteBucket>
FrameCheck check_run(const Frame& frame, WriteBucket&& write_bucket) {
  Interpreter::run("_received.clear()\n");
  FrameCheck check;
  const standin::LogCapture log;
  const std::size_t live = standin::live_allocations();
  on_render_thread([&] {
    for (const Bucket& b : frame.buckets) {
      const std::size_t before = standin::total_allocations();
      write_bucket(b);
      if (standin::total_allocations() - before == 1) ++check.one_block;
    }
  });
  check.unfreed = standin::live_allocations() - live;
  check.errors = log.lines(standin::LogLevel::Error).size();
  check.bucket_lines = log.lines(standin::LogLevel::Info, kLogWriteBucket);
  check.calls = Interpreter::eval_long("sum(_received.values())");
  std::string kinds;
  for (const orvend::KindOutput& output : kOutputs) {
    kinds += std::to_string(static_cast<unsigned>(output.kind)) + ", ";
  }
  check.fewest_per_kind =
      Interpreter::eval_long(("min(_received[k] for k in (" + kinds + "))").c_str());
  return check;
}

// One frame of the driver, of the floor and of the driver on empty buckets before timing, each
// on a render thread: each must reach the module once per output per bucket, make one AiMalloc
// per bucket and free it, and log no error; the floor must log what the driver logs per bucket.
bool check_frames(const Scene& scene, const Frame& frame) {
  const long expected = static_cast<long>(frame.buckets.size() * kOutputCount);
  Interpreter::run(
      "import orvend_mtoa_callbacks as _m\n"
      "_quiet = _m.receive_bucket\n"
      "import collections as _collections\n"
      "_received = _collections.Counter()\n"
      "def _counting(index, x, y, width, height, channels, kind, address):\n"
      "    _received[kind] += 1\n"
      "_m.receive_bucket = _counting\n");

  scene.open(frame);
  const FrameCheck driver = check_run(frame, [&](const Bucket& b) { scene.write(b); });
  const FrameCheck empty = check_run(frame, [&](const Bucket& b) { scene.write(b, true); });
  scene.close();
  g_floor_index.store(0);
  const FrameCheck floor =
      check_run(frame, [&](const Bucket& b) { floor_bucket(scene.driver, b, FloorWork{}); });
  Interpreter::run("_m.receive_bucket = _quiet\n");

  bool ok = true;
  const std::pair<const char*, const FrameCheck*> runs[] = {
      {"driver", &driver}, {"driver, empty buckets", &empty}, {"floor", &floor}};
  for (const auto& [who, check] : runs) {
    std::printf(
        "check: %s: %ld receive_bucket calls (expected %ld), %zu of %zu buckets with "
        "one AiMalloc call, %zu blocks not freed, %zu write-bucket log lines, %zu error "
        "lines\n",
        who, check->calls, expected, check->one_block, frame.buckets.size(), check->unfreed,
        check->bucket_lines.size(), check->errors);
    ok = ok && check->calls == expected &&
         check->fewest_per_kind * static_cast<long>(kOutputCount) == expected &&
         check->one_block == frame.buckets.size() && check->unfreed == 0 && check->errors == 0 &&
         check->bucket_lines == driver.bucket_lines;
  }
  if (driver.bucket_lines.size() != frame.buckets.size()) ok = false;
  return ok;
}

// Under callgrind, collecting inside the bridge's invocations only, all on one render thread: a
// render opened and closed (the process's first look-up, which finds the functions); a second
// opened, whose one invocation (render_setup, the render's first, which makes the full check) is
// dumped as "bridge/start"; one empty bucket written, which resolves the rest of the calls into
// the libraries; then `buckets` more, whose instructions are dumped as
// "bridge/calls=<invocations>".
int count_instructions(const Scene& scene, int buckets) {
  if (RUNNING_ON_VALGRIND == 0) {
    std::fprintf(stderr, "--instructions counts under valgrind --tool=callgrind only\n");
    return 2;
  }
  std::array<float, 4> pixel{};
  std::vector<standin::BucketOutput> outputs;
  for (const orvend::KindOutput& output : kOutputs) {
    outputs.push_back({output.output, pixel_type_of(output.kind), pixel.data()});
  }
  AtOutputIterator* iterator = standin::output_iterator_create(outputs);
  auto write_empty = [&] {
    AiOutputIteratorReset(iterator);
    scene.methods->DriverWriteBucket(scene.driver, iterator, nullptr, 0, 0, 0, 0);
  };
  const std::string name =
      "bridge/calls=" + std::to_string(static_cast<std::size_t>(buckets) * kOutputCount);
  on_render_thread([&] {
    scene.open(AtBBox2{0, 0, kXres - 1, kYres - 1});
    scene.close();
    CALLGRIND_ZERO_STATS;
    scene.open(AtBBox2{0, 0, kXres - 1, kYres - 1});
    CALLGRIND_DUMP_STATS_AT("bridge/start");
    write_empty();
    CALLGRIND_ZERO_STATS;
    for (int k = 0; k < buckets; ++k) write_empty();
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    scene.close();
  });
  standin::output_iterator_destroy(iterator);
  return 0;
}

std::string take_plugins_flag(int& argc, char** argv) {
  std::string dir = ORVEND_PLUGIN_DIR;
  const char* prefix = "--plugins=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      dir = argv[i] + std::strlen(prefix);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = orvend_bench::take_verbose_flag(argc, argv);
  const bool instructions = orvend_bench::take_flag(argc, argv, "--instructions");
  const bool deliveries_only = orvend_bench::take_flag(argc, argv, "--deliveries");
  const int loaded_libraries = take_count_flag(argc, argv, "--loaded-libraries=");
  const std::string plugin_dir = take_plugins_flag(argc, argv);
  // The driver logs one line per bucket; a terminal would time the console, not the driver.
  standin::set_log_to_stderr(false);

  std::string temp_template = (fs::temp_directory_path() / "orvend_bench_XXXXXX").string();
  if (mkdtemp(temp_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path module_dir = temp_template;
  std::ofstream(module_dir / "orvend_mtoa_callbacks.py") << kModuleSource;

  int status = 0;
  try {
    const Interpreter interpreter(module_dir);
    load_fillers(loaded_libraries);
    const Scene scene(plugin_dir);
    const Libraries libraries = count_libraries();
    std::printf("%d objects loaded: %d small libraries before libpython, %d after it\n",
                libraries.objects, libraries.before_python, libraries.after_python);
    if (instructions) {
      status = count_instructions(scene, 20);
      std::error_code ec;
      fs::remove_all(module_dir, ec);
      return status;
    }
    const Frame frame(scene.conversion_context());

    if (!check_frames(scene, frame)) {
      std::printf("the checks failed: timing would not compare like with like\n");
      status = 1;
    } else {
      // Each iteration times, on render threads, the driver's frame and the floor's in
      // alternating order, then the same on empty buckets, then (for the table and the cost of
      // a delivery) the floor without deliveries, the floor's per-bucket work alone, and the
      // interpreter lock alone as often as the driver delivers.
      orvend_bench::Samples samples;
      std::size_t mallocs = 0;
      std::size_t buckets_written = 0;
      bool driver_first = true;
      auto pair = [&](const char* driver_name, const char* floor_name, auto&& driver_work,
                      auto&& floor_work) {
        double driver_us = 0.0;
        double floor_us = 0.0;
        // The driver's AiMalloc calls, counted around its frame only.
        auto time_driver = [&] {
          const std::size_t before = standin::total_allocations();
          driver_us = time_on_render_thread(driver_work);
          mallocs += standin::total_allocations() - before;
          buckets_written += frame.buckets.size();
        };
        if (driver_first) {
          time_driver();
          floor_us = time_on_render_thread(floor_work);
        } else {
          floor_us = time_on_render_thread(floor_work);
          time_driver();
        }
        samples.add(driver_name, driver_us);
        samples.add(floor_name, floor_us);
      };
      auto floor_only = [&](const char* name, FloorWork work) {
        samples.add(name, time_on_render_thread([&] { floor_frame(scene, frame, work); }));
      };
      benchmark::RegisterBenchmark(
          "frame/driver_and_floor",
          [&](benchmark::State& state) {
            for (auto _ : state) {
              if (deliveries_only) {
                scene.open(frame);
                pair(
                    "driver, empty", "floor, empty",
                    [&] {
                      for (const Bucket& b : frame.buckets) scene.write(b, true);
                    },
                    [&] {
                      floor_frame(scene, frame, FloorWork{true, true, true});
                    });
                scene.close();
                driver_first = !driver_first;
                floor_only("floor, bucket work", FloorWork{false, false, true});
                // What a delivery is made of: the same deliveries on a render thread that keeps
                // one thread state throughout (each PyGILState_Ensure only takes the lock), the
                // lock alone, and the bridge's look-up of the interpreter's functions alone.
                samples.add("floor, empty, thread state kept", time_on_render_thread([&] {
                              const PyGILState_STATE kept = PyGILState_Ensure();
                              PyThreadState* const saved = PyEval_SaveThread();
                              floor_frame(scene, frame, FloorWork{true, true, true});
                              PyEval_RestoreThread(saved);
                              PyGILState_Release(kept);
                            }));
                samples.add("lock only", time_on_render_thread([&] {
                              for (std::size_t k = 0; k < frame.buckets.size() * kOutputCount;
                                   ++k) {
                                PyGILState_Release(PyGILState_Ensure());
                              }
                            }));
                samples.add("look-up only", time_on_render_thread([&] {
                              for (std::size_t k = 0; k < frame.buckets.size() * kOutputCount;
                                   ++k) {
                                const orvend::bridge::PythonUse use;
                                benchmark::DoNotOptimize(use.api());
                              }
                            }));
                // The look-up on four render threads at once, each as often as the driver
                // delivers, started together and timed from inside: the mean of the four.
                {
                  std::array<double, 4> us{};
                  std::atomic<int> waiting{static_cast<int>(us.size())};
                  std::array<std::thread, us.size()> threads;
                  for (std::size_t t = 0; t < threads.size(); ++t) {
                    threads[t] = std::thread([&, t] {
                      waiting.fetch_sub(1);
                      while (waiting.load() > 0) {
                      }
                      us[t] = orvend_bench::time_us([&] {
                        for (std::size_t k = 0; k < frame.buckets.size() * kOutputCount; ++k) {
                          const orvend::bridge::PythonUse use;
                          benchmark::DoNotOptimize(use.api());
                        }
                      });
                    });
                  }
                  for (std::thread& thread : threads) thread.join();
                  samples.add("look-up only, 4 threads",
                              (us[0] + us[1] + us[2] + us[3]) / static_cast<double>(us.size()));
                }
                // The full check at a render's start (the functions found before), kFullChecks
                // times.
                samples.add("full check only", time_on_render_thread([&] {
                              for (int k = 0; k < kFullChecks; ++k) {
                                orvend::bridge::look_up_python_again();
                                const orvend::bridge::PythonUse use;
                                benchmark::DoNotOptimize(use.api());
                              }
                            }));
                continue;
              }
              scene.open(frame);
              pair(
                  "driver", "floor",
                  [&] {
                    for (const Bucket& b : frame.buckets) scene.write(b);
                  },
                  [&] { floor_frame(scene, frame, FloorWork{}); });
              pair(
                  "driver, empty", "floor, empty",
                  [&] {
                    for (const Bucket& b : frame.buckets) scene.write(b, true);
                  },
                  [&] {
                    floor_frame(scene, frame, FloorWork{true, true, true});
                  });
              scene.close();
              driver_first = !driver_first;
              floor_only("floor, no deliveries", FloorWork{true, false, false});
              floor_only("floor, bucket work", FloorWork{false, false, true});
              samples.add("lock only", time_on_render_thread([&] {
                            for (std::size_t k = 0; k < frame.buckets.size() * kOutputCount; ++k) {
                              PyGILState_Release(PyGILState_Ensure());
                            }
                          }));
            }
          })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);

      std::vector<std::string> storage;
      std::vector<char*> args =
          orvend_bench::with_default_flags(argc, argv, {"--benchmark_repetitions=21"}, storage);
      int args_count = static_cast<int>(args.size()) - 1;
      benchmark::Initialize(&args_count, args.data());
      if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) {
        throw std::runtime_error("unrecognised arguments");
      }
      orvend_bench::QuietReporter reporter(verbose);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();

      const double deliveries = static_cast<double>(frame.buckets.size() * kOutputCount);
      std::printf(
          "\nFrame %d x %d, %zu buckets of %d pixels, outputs RGBA (rgba), N (vector), "
          "Z (float), %u channels, %.0f deliveries\nTime per frame of the write-bucket "
          "calls, each frame on a render thread; driver and floor timed in alternating "
          "pairs\n",
          kXres, kYres, frame.buckets.size(), kBucketSize, kChannels, deliveries);
      std::printf("%-32s %10s %10s %6s\n", "", "median ms", "min ms", "frames");
      for (const char* name :
           {"driver", "floor", "floor, no deliveries", "driver, empty", "floor, empty",
            "floor, bucket work", "floor, empty, thread state kept", "lock only", "look-up only",
            "look-up only, 4 threads", "full check only"}) {
        if (samples.count(name) == 0) continue;
        std::printf("%-32s %10.2f %10.2f %6zu\n", name, samples.median(name) / 1000.0,
                    samples.min(name) / 1000.0, samples.count(name));
      }
      if (samples.count("driver") > 0) {
        const double ratio = samples.median_ratio("driver", "floor");
        std::printf(
            "driver / floor: %.3f (median over pairs; ratio of medians %.3f); "
            "target <= %.2f: %s\n",
            ratio, samples.median("driver") / samples.median("floor"), kTarget,
            ratio <= kTarget ? "met" : "NOT met");
      }
      if (samples.count("driver, empty") > 0) {
        std::printf("empty buckets, driver / floor: %.3f (median over pairs)\n",
                    samples.median_ratio("driver, empty", "floor, empty"));
        std::printf(
            "a delivery on a render thread, us per call (medians over frames):\n"
            "  the driver's:       %6.2f  (driver on empty buckets - floor's bucket "
            "work)\n"
            "  the bare sequence:  %6.2f  (floor on empty buckets - floor's bucket "
            "work)\n",
            samples.median_difference("driver, empty", "floor, bucket work") / deliveries,
            samples.median_difference("floor, empty", "floor, bucket work") / deliveries);
        if (samples.count("lock only") > 0) {
          std::printf(
              "  of which the lock:  %6.2f  (PyGILState_Ensure and PyGILState_Release "
              "alone)\n",
              samples.median("lock only") / deliveries);
        }
        if (samples.count("floor, empty, thread state kept") > 0) {
          const double kept =
              samples.median_difference("floor, empty, thread state kept", "floor, bucket work") /
              deliveries;
          std::printf(
              "  the bare sequence with the thread state kept: %6.2f\n"
              "  so the thread state made and dropped:         %6.2f  (the bare sequence - "
              "kept)\n"
              "  the bridge's look-up alone:                   %6.3f  (%.3f on 4 threads at "
              "once)\n"
              "  its check at a render's start:               %6.2f\n",
              kept,
              samples.median_difference("floor, empty", "floor, bucket work") / deliveries - kept,
              samples.median("look-up only") / deliveries,
              samples.median("look-up only, 4 threads") / deliveries,
              samples.median("full check only") / kFullChecks);
        }
        std::printf(
            "AiMalloc calls per bucket in the timed frames: %.3f (%zu calls, %zu buckets)\n",
            static_cast<double>(mallocs) / static_cast<double>(buckets_written), mallocs,
            buckets_written);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame benchmark: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(module_dir, ec);
  return status;
}
