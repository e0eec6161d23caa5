// The plug-in's DLL in a Windows host with Python: the stand-in interpreter DLLs of
// fixtures/windows_python/ are loaded as a host loads its Python, and the stand-in renderer
// renders through the plug-in. Checks which DLL the plug-in finds (and that it loads none), the
// values and constructors of every argument on LLP64, the bytes at each buffer address, the
// interpreter lock and the reference counts.
//
// Each test needs a process of its own (CTest runs them so): what a test loads stays loaded.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "buckets/convert.h"
#include "driver_scene.h"
#include "standin_python.h"
#include "standin_python_records.h"

#include <Python.h>  // declarations only: the interpreter is the stand-in DLL, loaded at run time
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace orvend_test {
namespace {

const std::string kNotRunning = "Python interpreter is not running";

// The python*.dll and hostpython.dll modules loaded in this process.
std::set<std::string> loaded_pythons() {
  std::set<std::string> names;
  for (const char* name : {"python3.dll", "hostpython.dll", "python310.dll", "python313.dll"}) {
    if (GetModuleHandleA(name) != nullptr) names.insert(name);
  }
  for (int minor = 0; minor < 100; ++minor) {
    const std::string name = "python3" + std::to_string(minor) + ".dll";
    if (GetModuleHandleA(name.c_str()) != nullptr) names.insert(name);
  }
  return names;
}

HMODULE load(const char* path) {
  const HMODULE module = LoadLibraryA(path);
  EXPECT_NE(module, nullptr) << "LoadLibrary " << path << ": error " << GetLastError();
  return module;
}

template <typename F>
F function_of(HMODULE module, const char* name) {
  const FARPROC symbol = GetProcAddress(module, name);
  EXPECT_NE(symbol, nullptr) << name;
  F function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

using standin_python::Arg;
using standin_python::Call;

// A stand-in interpreter DLL as the host has it: loaded by path, started when the test says.
class HostPython {
 public:
  explicit HostPython(const char* path) : module_(load(path)) {
#define STANDIN_PYTHON_LOAD(result, name, parameters) \
  name = function_of<result(*) parameters>(module_, #name);
    STANDIN_PYTHON_FUNCTIONS(STANDIN_PYTHON_LOAD)
#undef STANDIN_PYTHON_LOAD
  }

  // Py_InitializeEx: the calling thread then holds the interpreter lock.
  void start() { function_of<decltype(&Py_InitializeEx)>(module_, "Py_InitializeEx")(0); }
  // As the host does while the renderer runs.
  void release_lock() {
    state_ = function_of<decltype(&PyEval_SaveThread)>(module_, "PyEval_SaveThread")();
  }
  void take_lock() {
    function_of<decltype(&PyEval_RestoreThread)>(module_, "PyEval_RestoreThread")(state_);
  }

  std::vector<Call> calls() const {
    std::vector<Call> out(standin_python_calls());
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].name = standin_python_call_name(i);
      out[i].thread = standin_python_call_thread(i);
      out[i].tuple = standin_python_call_has_tuple(i) != 0;
      for (size_t k = 0; k < standin_python_call_args(i); ++k) {
        out[i].args.push_back(
            {standin_python_arg_constructor(i, k), standin_python_arg_value(i, k)});
      }
      const unsigned char* bytes = nullptr;
      const size_t size = standin_python_call_bytes(i, &bytes);
      out[i].bytes.assign(bytes, bytes + size);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.name);
    return out;
  }

  HMODULE module() const { return module_; }

#define STANDIN_PYTHON_MEMBER(result, name, parameters) result(*name) parameters = nullptr;
  STANDIN_PYTHON_FUNCTIONS(STANDIN_PYTHON_MEMBER)
#undef STANDIN_PYTHON_MEMBER

 private:
  HMODULE module_;
  PyThreadState* state_ = nullptr;
};

// Open, the three recognised outputs of each of four buckets, close.
const std::vector<std::string> kSmallRenderCalls = [] {
  std::vector<std::string> names{"render_setup"};
  names.insert(names.end(), 12, "receive_bucket");
  names.push_back("render_finished");
  return names;
}();

standin::RenderStats render_small(const Scene& scene) {
  return standin::render(scene.driver, driver_outputs(), render_settings(32));
}

// A 64 × 64 render through a scene that reaches `python`, started and with its lock given up;
// checks that the module saw it all, nothing failed and nothing more was loaded.
void expect_render_reaches(HostPython& python) {
  Scene scene;
  scene.set_resolution(64, 64);
  const std::set<std::string> before = loaded_pythons();
  const standin::LogCapture log;
  EXPECT_TRUE(render_small(scene).closed);
  EXPECT_TRUE(error_lines(log).empty()) << error_lines(log).front();
  EXPECT_EQ(python.names(), kSmallRenderCalls);
  EXPECT_STREQ(python.standin_python_errors(), "");
  EXPECT_EQ(loaded_pythons(), before) << "the plug-in loaded a library";
}

class WindowsPython : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loaded_pythons().empty()) << "each test needs a process of its own";
    load_driver_plugin();
  }
};

// ---- which interpreter the plug-in finds ------------------------------------------------------

TEST_F(WindowsPython, FoundWithOnlyTheVersionedDllLoaded) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  expect_render_reaches(python);
  EXPECT_EQ(loaded_pythons(), std::set<std::string>{"python39.dll"});
}

TEST_F(WindowsPython, FoundWithTheVersionedDllAndItsForwarderLoaded) {
  HostPython python(ORVEND_PYTHON39);
  ASSERT_NE(load(ORVEND_PYTHON3_FORWARDING), nullptr);
  python.start();
  python.release_lock();
  expect_render_reaches(python);
}

// python3.dll alone: its functions are in a DLL of no Python version's name, loaded by the host.
TEST_F(WindowsPython, FoundThroughPython3DllWhoseTargetIsLoaded) {
  HostPython python(ORVEND_HOSTPYTHON);
  ASSERT_NE(load(ORVEND_PYTHON3_RENAMED), nullptr);
  python.start();
  python.release_lock();
  expect_render_reaches(python);
}

// python3.dll loaded, its target python39.dll not, though the loader would find it beside this
// program: resolving a forwarder would load it. The plug-in must not.
TEST_F(WindowsPython, Python3DllWhoseTargetIsNotLoadedLoadsNothing) {
  ASSERT_NE(load(ORVEND_PYTHON3_FORWARDING), nullptr);
  Scene scene;
  scene.set_resolution(64, 64);
  const standin::LogCapture log;
  EXPECT_TRUE(render_small(scene).closed);
  EXPECT_EQ(error_lines(log), std::vector<std::string>{error_line(kNotRunning)});
  EXPECT_EQ(loaded_pythons(), std::set<std::string>{"python3.dll"})
      << "the plug-in loaded python39.dll";
}

// A copy of the DLL at `path`, named `name` in a folder of its own under the temporary folder,
// with its headers changed by `patch`: DLLs a linker does not write.
template <typename Patch>
std::string patched_copy(const char* path, const std::string& name, Patch patch) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  patch(bytes.data(), reinterpret_cast<IMAGE_NT_HEADERS*>(bytes.data() + dos->e_lfanew));
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string folder =
      std::string(temp) + "orvend_" + name + "_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string copy = folder + "\\" + name;
  std::ofstream(copy, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return copy;
}

// The file offset of an address relative to the image.
size_t file_offset(const IMAGE_NT_HEADERS* nt, DWORD rva) {
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD k = 0; k < nt->FileHeader.NumberOfSections; ++k, ++section) {
    if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->SizeOfRawData) {
      return rva - section->VirtualAddress + section->PointerToRawData;
    }
  }
  ADD_FAILURE() << "no section holds " << rva;
  return 0;
}

// No export table at all, as a resource-only DLL has (the linker always writes one).
void clear_export_table(char*, IMAGE_NT_HEADERS* nt) {
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {0, 0};
}

// An export table whose names lead to ordinals past its list of functions.
void drop_exported_functions(char* image, IMAGE_NT_HEADERS* nt) {
  const DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(image + file_offset(nt, rva))->NumberOfFunctions = 0;
}

// DLLs a host may have loaded beside its python39.dll, each of which the plug-in passes over.
struct Decoy {
  const char* what;
  std::string (*path)();
};
void PrintTo(const Decoy& decoy, std::ostream* out) { *out << decoy.what; }

const Decoy kDecoys[] = {
    // A python3.dll left by another program, forwarding to a Python the host does not run.
    {"foreign_python3", [] { return std::string(ORVEND_PYTHON3_FOREIGN); }},
    // A python313.dll that lacks most functions.
    {"lacking_functions", [] { return std::string(ORVEND_PYTHON313_INCOMPLETE); }},
    // A python312.dll with an empty export table, and one with none at all.
    {"empty_export_table", [] { return std::string(ORVEND_PYTHON312_NO_EXPORTS); }},
    {"no_export_table",
     [] { return patched_copy(ORVEND_PYTHON312_NO_EXPORTS, "python312.dll", clear_export_table); }},
    // A python313.dll whose export names lead past its functions: not read beyond them.
    {"names_past_functions",
     [] { return patched_copy(ORVEND_PYTHON39, "python313.dll", drop_exported_functions); }},
};

class PassedOver : public WindowsPython, public testing::WithParamInterface<Decoy> {};

TEST_P(PassedOver, ForThePython39DllBesideIt) {
  ASSERT_NE(load(GetParam().path().c_str()), nullptr);
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  expect_render_reaches(python);
}

INSTANTIATE_TEST_SUITE_P(WindowsPython, PassedOver, testing::ValuesIn(kDecoys),
                         [](const testing::TestParamInfo<Decoy>& info) {
                           return std::string(info.param.what);
                         });

// A python3.dll whose exports forward to itself: followed a few steps, then no interpreter.
TEST_F(WindowsPython, Python3DllThatForwardsToItselfIsNoInterpreter) {
  ASSERT_NE(load(ORVEND_PYTHON3_LOOPING), nullptr);
  Scene scene;
  scene.set_resolution(64, 64);
  const standin::LogCapture log;
  EXPECT_TRUE(render_small(scene).closed);
  EXPECT_EQ(error_lines(log), std::vector<std::string>{error_line(kNotRunning)});
  EXPECT_EQ(loaded_pythons(), std::set<std::string>{"python3.dll"});
}

// The plug-in keeps the interpreter's DLL loaded once it has used it: the host giving up its own
// reference does not unload it under the functions the plug-in found.
TEST_F(WindowsPython, TheDllStaysLoadedForThePlugin) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  expect_render_reaches(python);
  ASSERT_TRUE(FreeLibrary(python.module()));
  EXPECT_NE(GetModuleHandleA("python39.dll"), nullptr) << "the plug-in holds no reference";
}

// Loaded but not started: no lock is taken, one line per render; once the host starts it, the
// next render reaches the module.
TEST_F(WindowsPython, LoadedButNotStartedSaysSoOncePerRender) {
  HostPython python(ORVEND_PYTHON39);
  Scene scene;
  scene.set_resolution(64, 64);
  for (int render = 0; render < 2; ++render) {
    const standin::LogCapture log;
    EXPECT_TRUE(render_small(scene).closed);
    EXPECT_EQ(error_lines(log), std::vector<std::string>{error_line(kNotRunning)})
        << "render " << render + 1;
  }
  EXPECT_EQ(python.standin_python_ensures(), 0u);
  EXPECT_STREQ(python.standin_python_errors(), "");

  python.start();
  python.release_lock();
  expect_render_reaches(python);
}

// ---- what the module receives -----------------------------------------------------------------

std::string text_constructor(const std::string& constructor) {
  // Renderer names are decoded from UTF-8, strictly or with surrogate escapes.
  return constructor == "PyUnicode_FromString" || constructor.rfind("PyUnicode_DecodeUTF8", 0) == 0
             ? "str"
             : constructor;
}

// The bytes the conversion makes of the test sources for one output of a bucket.
std::vector<uint8_t> converted(const Scene& scene, unsigned kind, int x0, int y0, int width,
                               int height, unsigned channels) {
  const BucketData data(x0, y0, width, height);
  const orvend::ConversionContext context = orvend::read_conversion_context(scene.driver, channels);
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * static_cast<size_t>(height) * channels);
  const auto output = static_cast<orvend::OutputKind>(kind);
  const orvend::Tile tile{x0, y0, width, height};
  if (output == orvend::OutputKind::Beauty) {
    orvend::convert_bucket(output, AI_TYPE_RGBA, data.beauty.data(), tile, context, bytes.data());
  } else if (output == orvend::OutputKind::Normals) {
    orvend::convert_bucket(output, AI_TYPE_VECTOR, data.normals.data(), tile, context,
                           bytes.data());
  } else {
    orvend::convert_bucket(output, AI_TYPE_FLOAT, data.depth.data(), tile, context, bytes.data());
  }
  return bytes;
}

// Every argument of a bucket delivery: constructors, values, and the bytes at the address.
void expect_bucket_delivery(const Scene& scene, const Call& call, unsigned channels) {
  ASSERT_EQ(call.name, "receive_bucket");
  ASSERT_EQ(call.args.size(), 8u);
  const std::vector<std::string> constructors = {
      "PyLong_FromUnsignedLong", "PyLong_FromLong",   "PyLong_FromLong",
      "PyLong_FromLong",         "PyLong_FromLong",   "PyLong_FromUnsignedLong",
      "PyLong_FromUnsignedLong", "PyLong_FromVoidPtr"};
  for (size_t k = 0; k < constructors.size(); ++k) {
    EXPECT_EQ(call.args[k].constructor, constructors[k]) << "argument " << k + 1;
  }
  EXPECT_EQ(call.args[5].value, std::to_string(channels));
  const unsigned kind = static_cast<unsigned>(std::stoul(call.args[6].value));
  ASSERT_TRUE(kind >= 1 && kind <= 3) << call.args[6].value;
  EXPECT_GT(std::stoull(call.args[7].value), 0xFFFFFFFFull) << "a buffer above 4 GiB";
  const int x0 = std::stoi(call.args[1].value);
  const int y0 = std::stoi(call.args[2].value);
  const int width = std::stoi(call.args[3].value);
  const int height = std::stoi(call.args[4].value);
  EXPECT_EQ(call.bytes, converted(scene, kind, x0, y0, width, height, channels))
      << "bucket " << call.args[0].value << " at " << x0 << "," << y0 << ", kind " << kind;
}

// A render on four render threads, the host thread holding no lock, every buffer above 4 GiB.
TEST_F(WindowsPython, ArgumentsBytesLockAndReferencesOfARender) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  Scene scene;
  scene.set_resolution(64, 48);  // buckets of 16: 4 × 3
  scene.set_camera("persp1");
  const long long live_before = python.standin_python_live_objects();
  standin::allocate_above_4gib(true);
  const standin::LogCapture log;
  const standin::RenderStats stats =
      standin::render(scene.driver, driver_outputs(), render_settings(16, 4));
  standin::allocate_above_4gib(false);
  EXPECT_TRUE(stats.closed);
  EXPECT_TRUE(error_lines(log).empty());

  const std::vector<Call> calls = python.calls();
  ASSERT_EQ(calls.size(), 1u + 3u * 12u + 1u);
  const Call& setup = calls.front();
  ASSERT_EQ(setup.name, "render_setup");
  ASSERT_EQ(setup.args.size(), 11u);
  const std::vector<Arg> expected_setup = {
      {"str", "styleTransfer1"}, {"str", "persp1"},        {"PyLong_FromLong", "64"},
      {"PyLong_FromLong", "48"}, {"PyLong_FromLong", "4"}, {"PyBool_FromLong", "False"},
      {"PyLong_FromLong", "12"}, {"PyLong_FromLong", "0"}, {"PyLong_FromLong", "0"},
      {"PyLong_FromLong", "63"}, {"PyLong_FromLong", "47"}};
  for (size_t k = 0; k < expected_setup.size(); ++k) {
    EXPECT_EQ(text_constructor(setup.args[k].constructor), expected_setup[k].constructor)
        << "render_setup argument " << k + 1;
    EXPECT_EQ(setup.args[k].value, expected_setup[k].value) << "render_setup argument " << k + 1;
  }

  // Each bucket index once per recognised output, each bucket of the grid once.
  std::map<std::string, int> per_index;
  std::set<std::pair<int, int>> origins;
  std::set<unsigned long> threads;
  for (size_t i = 1; i + 1 < calls.size(); ++i) {
    expect_bucket_delivery(scene, calls[i], 4);
    if (calls[i].args.size() != 8) continue;
    ++per_index[calls[i].args[0].value];
    origins.insert({std::stoi(calls[i].args[1].value), std::stoi(calls[i].args[2].value)});
    threads.insert(calls[i].thread);
  }
  EXPECT_EQ(per_index.size(), 12u);
  for (int index = 0; index < 12; ++index) EXPECT_EQ(per_index[std::to_string(index)], 3);
  EXPECT_EQ(origins.size(), 12u);
  EXPECT_EQ(calls.back().name, "render_finished");
  EXPECT_FALSE(calls.back().tuple) << "render_finished gets no argument tuple";
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);

  // One import and one look-up per call, one lock per call from the render threads, nothing
  // left over.
  EXPECT_EQ(python.standin_python_imports("orvend_mtoa_callbacks"), calls.size());
  EXPECT_EQ(python.standin_python_lookups("receive_bucket"), 36u);
  EXPECT_EQ(python.standin_python_packs(), calls.size() - 1);
  EXPECT_EQ(python.standin_python_ensures(), calls.size());
  EXPECT_EQ(python.standin_python_max_lock_depth(), 1);
  EXPECT_EQ(python.standin_python_live_objects(), live_before);
  EXPECT_EQ(python.standin_python_module_refs(), 0);
  EXPECT_EQ(python.standin_python_unraisable(), 0u);
  EXPECT_STREQ(python.standin_python_errors(), "");
}

// The lock is taken from several render threads and given back by each.
TEST_F(WindowsPython, TheLockPairsUpFromSeveralRenderThreads) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  Scene scene;
  scene.set_resolution(128, 128);  // buckets of 8: 256, 3 deliveries each
  const standin::RenderStats stats =
      standin::render(scene.driver, driver_outputs(), render_settings(8, 8));
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(python.standin_python_calls(), 2u + 3u * 256u);
  EXPECT_GE(python.standin_python_lock_threads(), 2u);
  EXPECT_EQ(python.standin_python_ensures(), python.standin_python_calls());
  EXPECT_STREQ(python.standin_python_errors(), "");
  // Every render thread gave the lock back: the host takes it again.
  python.take_lock();
  EXPECT_EQ(python.standin_python_lock_depth(), 1);
}

struct CountCase {
  const char* what;
  AtBBox2 data_window;
  int bucket_size;
  const char* constructor;
  const char* buckets;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.what; }

class BucketCount : public WindowsPython, public testing::WithParamInterface<CountCase> {};

// The bucket count across 2^31 and 2^32, where Windows' 32-bit long ends, and the window's
// bounds at the ends of int. Called by hand on the host thread, which holds the lock: every
// invocation nests.
TEST_P(BucketCount, ArrivesExactWithTheHostHoldingTheLock) {
  const CountCase& c = GetParam();
  HostPython python(ORVEND_PYTHON39);
  python.start();
  Scene scene;
  const long long live_before = python.standin_python_live_objects();
  scene.open(c.data_window, c.bucket_size);
  scene.close();

  const std::vector<Call> calls = python.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].args.size(), 11u);
  EXPECT_EQ(calls[0].args[6].constructor, c.constructor);
  EXPECT_EQ(calls[0].args[6].value, c.buckets);
  const int bounds[] = {c.data_window.minx, c.data_window.miny, c.data_window.maxx,
                        c.data_window.maxy};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(calls[0].args[7 + k].constructor, "PyLong_FromLong");
    EXPECT_EQ(calls[0].args[7 + k].value, std::to_string(bounds[k])) << "bound " << k + 1;
  }
  EXPECT_EQ(python.standin_python_max_lock_depth(), 2);
  EXPECT_EQ(python.standin_python_lock_depth(), 1) << "the host still holds the lock";
  EXPECT_EQ(python.standin_python_live_objects(), live_before);
  EXPECT_EQ(python.standin_python_module_refs(), 0);
  EXPECT_STREQ(python.standin_python_errors(), "");
}

constexpr const char* kLong = "PyLong_FromLong";
constexpr const char* kProduct = "PyNumber_Multiply(PyLong_FromLongLong, PyLong_FromLongLong)";

INSTANTIATE_TEST_SUITE_P(
    , BucketCount,
    testing::Values(
        CountCase{"full_hd", window(0, 0, 1919, 1079), 64, kLong, "510"},
        CountCase{"long_max", window(0, 0, 0, INT_MAX - 1), 1, kLong, "2147483647"},
        CountCase{"two_to_31", window(0, 0, 65535, 32767), 1, kProduct, "2147483648"},
        CountCase{"two_to_32", window(INT_MIN, 0, INT_MAX, 0), 1, kProduct, "4294967296"},
        CountCase{"two_to_33", window(INT_MIN, -1, INT_MAX, 0), 1, kProduct, "8589934592"},
        CountCase{"two_to_64", window(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 1, kProduct,
                  "18446744073709551616"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.what); });

// A bucket written by hand on the host thread, which holds the lock: negative origins, a buffer
// above 4 GiB, both channel counts.
TEST_F(WindowsPython, BucketWrittenByTheHostThreadNests) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  for (const int alpha_mode : {0, 1}) {
    UserValues values;
    values.alpha_mode = alpha_mode;
    Scene scene("hand_driver", values);
    python.standin_python_clear();
    const long long live_before = python.standin_python_live_objects();
    const BucketData data(-40, -7, 13, 5);
    standin::allocate_above_4gib(true);
    scene.open(window(-40, -7, -28, -3), 16);
    scene.write_bucket(data.outputs(), -40, -7, 13, 5);
    scene.close();
    standin::allocate_above_4gib(false);

    const std::vector<Call> calls = python.calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 1; i < 4; ++i) {
      expect_bucket_delivery(scene, calls[i], alpha_mode == 0 ? 3 : 4);
      EXPECT_EQ(calls[i].args[0].value, "0");
      EXPECT_EQ(calls[i].args[1].value, "-40");
      EXPECT_EQ(calls[i].args[2].value, "-7");
    }
    // Beauty, depth, normals: in the order the iterator gives them.
    EXPECT_EQ(calls[1].args[6].value, "1");
    EXPECT_EQ(calls[2].args[6].value, "3");
    EXPECT_EQ(calls[3].args[6].value, "2");
    EXPECT_EQ(python.standin_python_max_lock_depth(), 2);
    EXPECT_EQ(python.standin_python_lock_depth(), 1);
    EXPECT_EQ(python.standin_python_live_objects(), live_before);
    EXPECT_STREQ(python.standin_python_errors(), "");
  }
}

// Values at the ends of their 32-bit ranges, through the bridge itself: a bucket index that far
// would take 2^31 buckets.
TEST_F(WindowsPython, ThirtyTwoBitValuesKeepTheirRange) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  const uint8_t pixel[4] = {9, 8, 7, 6};
  using orvend::bridge::Arg;
  orvend::bridge::invoke(
      "receive_bucket",
      std::array<Arg, 8>{Arg::unsigned32(UINT32_MAX), Arg::signed32(INT32_MIN),
                         Arg::signed32(INT32_MAX), Arg::signed32(1), Arg::signed32(1),
                         Arg::unsigned32(4), Arg::unsigned32(0x80000000u), Arg::address(pixel)});
  const std::vector<Call> calls = python.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 8u);
  const std::vector<std::string> values = {
      "4294967295", "-2147483648",
      "2147483647", "1",
      "1",          "4",
      "2147483648", std::to_string(reinterpret_cast<uintptr_t>(pixel))};
  for (size_t k = 0; k < values.size(); ++k) {
    EXPECT_EQ(calls[0].args[k].value, values[k]) << "argument " << k + 1;
  }
  EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>(pixel, pixel + 4));
  EXPECT_STREQ(python.standin_python_errors(), "");
}

// The failing module: each failure one line per call, and every reference given back.
TEST_F(WindowsPython, FailuresLeaveNoReferenceBehind) {
  HostPython python(ORVEND_PYTHON39);
  python.start();
  python.release_lock();
  Scene scene;
  scene.set_resolution(64, 64);
  const long long live_before = python.standin_python_live_objects();
  {
    python.standin_python_set_module(0, nullptr);
    const standin::LogCapture log;
    render_small(scene);
    EXPECT_EQ(error_lines(log),
              std::vector<std::string>(14, error_line("Could not import module")));
  }
  {
    python.standin_python_set_module(1, "receive_bucket");
    const standin::LogCapture log;
    render_small(scene);
    EXPECT_EQ(error_lines(log),
              std::vector<std::string>(12, error_line("Could not find function")));
    EXPECT_EQ(python.names(), (std::vector<std::string>{"render_setup", "render_finished"}));
  }
  EXPECT_EQ(python.standin_python_unraisable(), 14u + 12u);
  EXPECT_EQ(python.standin_python_live_objects(), live_before);
  EXPECT_EQ(python.standin_python_module_refs(), 0);
  EXPECT_STREQ(python.standin_python_errors(), "");
}

}  // namespace
}  // namespace orvend_test
