// The plug-in in a renderer process that has no Python: this program neither links nor loads an
// interpreter library. Each render logs "not running" once, at its first call into the module,
// and completes. A host may load Python after the renderer: the plug-in then finds it.
#include <gtest/gtest.h>

#include "driver_scene.h"

#if defined(__linux__)
#include <Python.h>  // declarations only: nothing of it is linked
#include <dlfcn.h>

#include <fstream>

#include "library_function.h"
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#endif

namespace orvend_test {
namespace {

constexpr int kBuckets = 4;

standin::RenderStats render_small(const Scene& scene) {
  return standin::render(scene.driver, driver_outputs(), render_settings(32));
}

#if defined(__linux__)
// Whether any Python library is mapped into this process.
bool python_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libpython") != std::string::npos) return true;
  }
  return false;
}
#elif defined(_WIN32)
// Whether python3.dll or any python3X.dll is loaded in this process.
bool python_mapped() {
  if (GetModuleHandleA("python3.dll") != nullptr) return true;
  for (int minor = 0; minor < 100; ++minor) {
    const std::string name = "python3" + std::to_string(minor) + ".dll";
    if (GetModuleHandleA(name.c_str()) != nullptr) return true;
  }
  return false;
}
#endif

#if defined(__linux__)
TEST(NoInterpreter, ThePluginLoadsWithImmediateBinding) {
  ASSERT_FALSE(python_mapped()) << "this test process must start without Python";
  void* plugin = dlopen(ORVEND_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  EXPECT_NE(dlsym(plugin, "NodeLoader"), nullptr);
  dlclose(plugin);
  EXPECT_FALSE(python_mapped());
}
#endif

TEST(NoInterpreter, EachRenderLogsOneLineAndCompletes) {
#if defined(__linux__) || defined(_WIN32)
  ASSERT_FALSE(python_mapped()) << "this test process must start without Python";
#endif
  Scene scene;
  scene.set_resolution(64, 64);  // buckets of 32: 4
  const size_t live_before = standin::live_allocations();
  // Open, the three recognised outputs of each bucket and close all meet no interpreter; the
  // log says so once per render, the next render again.
  for (int render = 0; render < 2; ++render) {
    const standin::LogCapture log;
    const standin::RenderStats stats = render_small(scene);
    EXPECT_TRUE(stats.closed);
    EXPECT_EQ(stats.buckets_written, kBuckets);
    EXPECT_EQ(error_lines(log),
              std::vector<std::string>{error_line("Python interpreter is not running")})
        << "render " << render + 1;
    EXPECT_EQ(count_info(log, "[orvend_disp] Render start sent to python"), 1);
    EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);
  }
  EXPECT_EQ(standin::live_allocations(), live_before);
#if defined(__linux__) || defined(_WIN32)
  EXPECT_FALSE(python_mapped()) << "the plug-in loaded a Python library";
#endif
}

// Each node of a render opens: one line per node.
TEST(NoInterpreter, EachDriverOpenLogsOneLine) {
  Scene scene;
  scene.set_resolution(64, 64);
  AtNode* second = scene.add_driver("styleTransfer2");
  const standin::LogCapture log;
  const standin::RenderStats stats = standin::render(
      {{scene.driver, driver_outputs()}, {second, driver_outputs()}}, render_settings(32));
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(error_lines(log),
            std::vector<std::string>(2, error_line("Python interpreter is not running")));
}

#if defined(__linux__)
// A host may load the interpreter library and not start it (yet): the plug-in finds the
// library, and must not call into an interpreter that is not running.
TEST(NoInterpreter, PythonLoadedButNotStartedIsNotRunning) {
  void* python = dlopen(ORVEND_PYTHON_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(python, nullptr) << dlerror();
  ASSERT_EQ(library_function<decltype(&Py_IsInitialized)>(python, "Py_IsInitialized")(), 0);
  Scene scene;
  scene.set_resolution(64, 64);
  const standin::LogCapture log;
  const standin::RenderStats stats = render_small(scene);
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(stats.buckets_written, kBuckets);
  const std::vector<std::string> errors = error_lines(log);
  EXPECT_FALSE(errors.empty());
  for (const std::string& line : errors) {
    EXPECT_EQ(line, error_line("Python interpreter is not running"));
  }
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);
}

// After a render without Python, the host loads the interpreter library locally (not into the
// global namespace) and starts it: the next render reaches the module.
TEST(NoInterpreter, PythonLoadedAfterTheRendererIsFoundAtTheNextCall) {
  Scene scene;
  scene.set_resolution(64, 64);
  {
    const standin::LogCapture log;
    render_small(scene);
    ASSERT_EQ(error_lines(log).size(), 1u);
  }

  void* python = dlopen(ORVEND_PYTHON_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(python, nullptr) << dlerror();
  library_function<decltype(&Py_InitializeEx)>(python, "Py_InitializeEx")(0);
  // A module that counts its calls, put straight into sys.modules.
  const int defined =
      library_function<decltype(&PyRun_SimpleStringFlags)>(python, "PyRun_SimpleStringFlags")(
          "import sys, types\n"
          "m = types.ModuleType('orvend_mtoa_callbacks')\n"
          "m.calls = []\n"
          "m.render_setup = lambda *a: m.calls.append('render_setup')\n"
          "m.receive_bucket = lambda *a: m.calls.append('receive_bucket')\n"
          "m.render_finished = lambda *a: m.calls.append('render_finished')\n"
          "sys.modules[m.__name__] = m\n",
          nullptr);
  ASSERT_EQ(defined, 0);
  PyThreadState* main_thread =
      library_function<decltype(&PyEval_SaveThread)>(python, "PyEval_SaveThread")();

  const standin::LogCapture log;
  const standin::RenderStats stats = render_small(scene);
  EXPECT_TRUE(stats.closed);
  EXPECT_TRUE(error_lines(log).empty());

  library_function<decltype(&PyEval_RestoreThread)>(python, "PyEval_RestoreThread")(main_thread);
  const int checked = library_function<decltype(&PyRun_SimpleStringFlags)>(
      python, "PyRun_SimpleStringFlags")(
      "import sys\n"
      "calls = sys.modules['orvend_mtoa_callbacks'].calls\n"
      "assert calls == ['render_setup'] + ['receive_bucket'] * 12 + ['render_finished'], calls\n",
      nullptr);
  EXPECT_EQ(checked, 0) << "the module saw other calls (the traceback is on stderr)";
  // The interpreter stays: the plug-in keeps the functions it found.
}
#endif

}  // namespace
}  // namespace orvend_test
