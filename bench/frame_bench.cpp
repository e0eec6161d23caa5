// A full frame through the plug-in against its floor. The built plug-in is loaded and its
// write-bucket method called by hand for every 64-pixel bucket of a 1920 × 1080 frame, over
// bucket data filled before timing, with outputs "RGBA" (RGBA), "N" (vector) and "Z" (float),
// into a callbacks module whose callables do nothing. The floor, timed in the same run, is the
// conversion floor for the same buckets plus the bare interpreter sequence of one delivery,
// made as often as the driver delivers. Prints driver / floor and the AiMalloc calls per bucket.
#include <Python.h>
#include <ai.h>
#include <benchmark/benchmark.h>
#include <standin/host.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bucket_data.h"
#include "buckets/convert.h"
#include "floor.h"
#include "timing.h"

#ifndef ORVEND_PLUGIN_DIR
#define ORVEND_PLUGIN_DIR "plugins"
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

// The host's module, reduced to callables that do nothing.
constexpr const char* kModuleSource = R"(# Callbacks that do nothing: what remains is the cost of reaching them.
def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    pass


def receive_bucket(index, x, y, width, height, channels, kind, address):
    pass


def render_finished():
    pass
)";

// ---- the interpreter, embedded as the host application embeds it ----------------------------

class Interpreter {
 public:
  explicit Interpreter(const fs::path& module_dir) {
    Py_InitializeEx(0);
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* dir = PyUnicode_FromString(module_dir.string().c_str());
    if (path == nullptr || dir == nullptr || PyList_Insert(path, 0, dir) != 0) {
      throw std::runtime_error("cannot put the module folder on sys.path");
    }
    Py_DECREF(dir);
    PyObject* module = PyImport_ImportModule(kModule);
    if (module == nullptr) {
      PyErr_Print();
      throw std::runtime_error("cannot import the benchmark's callbacks module");
    }
    Py_DECREF(module);
    saved_ = PyEval_SaveThread();
  }
  ~Interpreter() {
    PyEval_RestoreThread(saved_);
    Py_FinalizeEx();
  }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs Python statements under the lock (the caller holds none).
  static void run(const char* code) {
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyRun_SimpleString(code) != 0) throw std::runtime_error(std::string("failed: ") + code);
    PyGILState_Release(state);
  }
  // Evaluates an int expression in __main__ under the lock.
  static long eval_long(const char* expression) {
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
    const long result = value != nullptr ? PyLong_AsLong(value) : -1;
    if (value == nullptr) PyErr_Print();
    Py_XDECREF(value);
    PyGILState_Release(state);
    return result;
  }

 private:
  PyThreadState* saved_ = nullptr;
};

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

// ---- the frame --------------------------------------------------------------------------------

struct BucketOutput {
  const char* name;
  OutputKind kind;
  int pixel_type;
};
constexpr std::array<BucketOutput, 3> kOutputs = {{{"RGBA", OutputKind::Beauty, AI_TYPE_RGBA},
                                                   {"N", OutputKind::Normals, AI_TYPE_VECTOR},
                                                   {"Z", OutputKind::Depth, AI_TYPE_FLOAT}}};

struct Bucket {
  int x0, y0, width, height;
  std::array<orvend_bench::Floats, kOutputs.size()> data;
  std::array<orvend_bench::Floats, kOutputs.size()> prepared;  // for the floor (floor.h)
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
        for (std::size_t k = 0; k < kOutputs.size(); ++k) {
          b.data[k] = orvend_bench::make_bucket_data(kOutputs[k].kind, kOutputs[k].pixel_type,
                                                     b.x0, b.y0, b.width, b.height);
          b.prepared[k] = orvend_bench::quantiser_inputs(kOutputs[k].kind, kOutputs[k].pixel_type,
                                                         b.data[k], b.x0, b.y0, b.width, b.height,
                                                         context);
          outputs.push_back({kOutputs[k].name, kOutputs[k].pixel_type, b.data[k].data()});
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
  FloorContext floor_context;

  explicit Scene(const std::string& plugin_dir) {
    if (standin::load_plugins(plugin_dir) < 1 || standin::node_type("styleTransfer") == nullptr) {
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

    driver = standin::node_create(universe, "styleTransfer", "bench_driver");
    methods = standin::driver_methods(driver);
    if (driver == nullptr || methods == nullptr) throw std::runtime_error("cannot make the driver");
    standin::declare_user_param(driver, "alphaMode", AI_TYPE_INT);
    standin::declare_user_param(driver, "minDepth", AI_TYPE_FLOAT);
    standin::declare_user_param(driver, "maxDepth", AI_TYPE_FLOAT);
    standin::declare_user_param(driver, "bgColor", AI_TYPE_RGB);
    standin::set_param(driver, "alphaMode", standin::Value::Int(1));
    standin::set_param(driver, "minDepth", standin::Value::Flt(orvend_bench::kMinDepth));
    standin::set_param(driver, "maxDepth", standin::Value::Flt(orvend_bench::kMaxDepth));
    const AtRGB bg = orvend_bench::kBackground;
    standin::set_param(driver, "bgColor", standin::Value::RGB(bg.r, bg.g, bg.b));
    standin::common_methods(driver)->Initialize(nullptr, driver);

    standin::set_matrices(standin::identity_matrix(), orvend_bench::screen_matrix());
    floor_context.world_to_screen = orvend_bench::screen_matrix();
    floor_context.color_manager = color_manager;
    AtString narrow;
    AtString linear;
    AiColorManagerGetDefaults(color_manager, narrow, linear);
    floor_context.color_space = narrow.empty() ? linear : narrow;
  }
  ~Scene() { standin::universe_destroy(universe); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // The context the driver reads for every bucket, for preparing the floor's values.
  orvend::ConversionContext conversion_context() const {
    return orvend::read_conversion_context(driver, kChannels);
  }

  void open(const Frame& frame) const {
    methods->DriverOpen(driver, nullptr, frame.window, frame.window, kBucketSize);
  }
  void write(const Bucket& b) const {
    AiOutputIteratorReset(b.iterator);
    methods->DriverWriteBucket(driver, b.iterator, nullptr, b.x0, b.y0, b.width, b.height);
  }
  void close() const { methods->DriverClose(driver, nullptr); }
};

// The floor of one frame, or only its pixel part or only its deliveries.
enum class FloorPart { All, Pixels, Deliveries };

void floor_frame(const Frame& frame, const FloorContext& context, uint8_t* buffer, FloorPart part) {
  std::array<orvend_bench::FloorLoop, kOutputs.size()> loops{};
  for (std::size_t k = 0; k < kOutputs.size(); ++k) {
    loops[k] = orvend_bench::floor_loop(kOutputs[k].kind, kOutputs[k].pixel_type, kChannels);
  }
  uint32_t index = 0;
  for (const Bucket& b : frame.buckets) {
    for (std::size_t k = 0; k < kOutputs.size(); ++k) {
      if (part != FloorPart::Deliveries) {
        loops[k](b.data[k].data(), b.prepared[k].data(), b.x0, b.y0, b.width, b.height,
                 context, buffer);
      }
      if (part != FloorPart::Pixels) {
        bare_receive_bucket(index, b.x0, b.y0, b.width, b.height, kChannels,
                            static_cast<unsigned>(kOutputs[k].kind), buffer);
      }
    }
    ++index;
  }
}

// One frame of each before timing, to show that both reach the module as often as they should
// and that the driver allocates one block per bucket and frees it.
bool check_frame(const Scene& scene, const Frame& frame, uint8_t* buffer) {
  const long expected = static_cast<long>(frame.buckets.size() * kOutputs.size());
  Interpreter::run(
      "import orvend_mtoa_callbacks as _m\n"
      "_quiet = _m.receive_bucket\n"
      "_received = [0, 0, 0, 0]\n"
      "def _counting(index, x, y, width, height, channels, kind, address):\n"
      "    _received[kind] += 1\n"
      "_m.receive_bucket = _counting\n");
  bool ok = true;

  std::size_t one_block = 0;
  {
    standin::LogCapture log;
    const std::size_t live = standin::live_allocations();
    scene.open(frame);
    for (const Bucket& b : frame.buckets) {
      const std::size_t before = standin::total_allocations();
      scene.write(b);
      if (standin::total_allocations() - before == 1) ++one_block;
    }
    scene.close();
    const std::size_t errors = log.lines(standin::LogLevel::Error).size();
    if (errors != 0) {
      std::printf("check: the driver logged %zu error lines\n", errors);
      ok = false;
    }
    if (standin::live_allocations() != live) {
      std::printf("check: %zu blocks from AiMalloc were not freed\n",
                  standin::live_allocations() - live);
      ok = false;
    }
  }
  std::printf("check: %zu of %zu buckets made exactly one AiMalloc call\n", one_block,
              frame.buckets.size());
  if (one_block != frame.buckets.size()) ok = false;
  for (const char* who : {"driver", "floor"}) {
    if (std::strcmp(who, "floor") == 0) {
      Interpreter::run("_received[:] = [0, 0, 0, 0]\n");
      floor_frame(frame, scene.floor_context, buffer, FloorPart::All);
    }
    const long calls = Interpreter::eval_long("sum(_received)");
    const long per_kind = Interpreter::eval_long("min(_received[1:])");
    std::printf("check: %s made %ld receive_bucket calls (expected %ld)\n", who, calls, expected);
    if (calls != expected || per_kind * 3 != expected) ok = false;
  }
  Interpreter::run("_m.receive_bucket = _quiet\n");
  return ok;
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
    const Scene scene(plugin_dir);
    const Frame frame(scene.conversion_context());
    alignas(4096) static std::array<uint8_t, kBucketSize * kBucketSize * kChannels> buffer;

    if (!check_frame(scene, frame, buffer.data())) {
      std::printf("the checks failed: timing would not compare like with like\n");
      status = 1;
    } else {
      // Each iteration times one driver frame and one floor frame, in alternating order, then
      // the floor's two parts on their own (for the table only).
      orvend_bench::Samples samples;
      std::size_t mallocs = 0;
      std::size_t buckets_written = 0;
      bool driver_first = true;
      benchmark::RegisterBenchmark("frame/driver_and_floor", [&](benchmark::State& state) {
        auto driver_frame = [&] {
          for (const Bucket& b : frame.buckets) scene.write(b);
        };
        auto floor_all = [&] {
          floor_frame(frame, scene.floor_context, buffer.data(), FloorPart::All);
        };
        for (auto _ : state) {
          scene.open(frame);
          const std::size_t before = standin::total_allocations();
          double driver_us = 0.0;
          double floor_us = 0.0;
          if (driver_first) {
            driver_us = orvend_bench::time_us(driver_frame);
            floor_us = orvend_bench::time_us(floor_all);
          } else {
            floor_us = orvend_bench::time_us(floor_all);
            driver_us = orvend_bench::time_us(driver_frame);
          }
          driver_first = !driver_first;
          mallocs += standin::total_allocations() - before;
          buckets_written += frame.buckets.size();
          scene.close();
          samples.add("driver", driver_us);
          samples.add("floor", floor_us);
          samples.add("floor: pixels", orvend_bench::time_us([&] {
            floor_frame(frame, scene.floor_context, buffer.data(), FloorPart::Pixels);
          }));
          samples.add("floor: deliveries", orvend_bench::time_us([&] {
            floor_frame(frame, scene.floor_context, buffer.data(), FloorPart::Deliveries);
          }));
        }
      })->Iterations(1)->Unit(benchmark::kMillisecond);

      std::vector<std::string> storage;
      std::vector<char*> args = orvend_bench::with_default_flags(
          argc, argv, {"--benchmark_repetitions=21"}, storage);
      int args_count = static_cast<int>(args.size()) - 1;
      benchmark::Initialize(&args_count, args.data());
      if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) {
        throw std::runtime_error("unrecognised arguments");
      }
      orvend_bench::QuietReporter reporter(verbose);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();

      std::printf("\nFrame %d x %d, %zu buckets of %d pixels, outputs RGBA (rgba), N (vector), "
                  "Z (float), %u channels\nTime per frame of the write-bucket calls; driver and "
                  "floor timed in alternating pairs\n",
                  kXres, kYres, frame.buckets.size(), kBucketSize, kChannels);
      std::printf("%-20s %10s %10s %6s\n", "", "median ms", "min ms", "frames");
      for (const char* name : {"driver", "floor", "floor: pixels", "floor: deliveries"}) {
        if (samples.count(name) == 0) continue;
        std::printf("%-20s %10.2f %10.2f %6zu\n", name, samples.median(name) / 1000.0,
                    samples.min(name) / 1000.0, samples.count(name));
      }
      if (samples.count("driver") > 0) {
        const double ratio = samples.median_ratio("driver", "floor");
        std::printf("driver / floor: %.3f (median over pairs; ratio of medians %.3f); "
                    "target <= %.2f: %s\n",
                    ratio, samples.median("driver") / samples.median("floor"), kTarget,
                    ratio <= kTarget ? "met" : "NOT met");
        std::printf("AiMalloc calls per bucket in the timed frames: %.3f (%zu calls, %zu buckets)\n",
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
