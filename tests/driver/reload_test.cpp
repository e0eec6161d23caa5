// A host that loads its Python into the global namespace, renders through the plug-in, finalises
// the interpreter and unloads its library, then loads the same library, or another version, and
// renders again. The plug-in must call each time the interpreter that is running then, and hold
// none of the libraries between renders: a library it held would stay in the global namespace,
// where the next version's library would bind to its functions.
//
// This program links no Python. The library paths are its arguments: the first is loaded, the
// second (another minor version) is loaded after it and then the first again. Without a second
// path the test of another version is skipped, naming what was missing.
#include <gtest/gtest.h>

#include <Python.h>  // declarations only: each interpreter is a library loaded at run time
#include <dlfcn.h>

#include <regex>
#include <string>
#include <vector>

#include "driver_scene.h"
#include "library_function.h"

namespace orvend_test {
namespace {

std::vector<std::string> g_libraries;

// "3.X" of a libpython3.X.so path.
std::string minor_version(const std::string& path) {
  std::smatch match;
  return std::regex_search(path, match, std::regex("libpython(3\\.[0-9]+)")) ? match[1].str() : "?";
}

// The module, in sys.modules only: it records each call and the version it ran on. No site and
// no extension module, so that nothing of the interpreter keeps its library loaded after the
// host unloads it.
const char* const kModule =
    "import sys\n"
    "m = type(sys)('orvend_mtoa_callbacks')\n"
    "m.calls = []\n"
    "def record(name):\n"
    "    return lambda *args: m.calls.append((name, '%d.%d' % sys.version_info[:2]))\n"
    "for name in ('render_setup', 'receive_bucket', 'render_finished'):\n"
    "    setattr(m, name, record(name))\n"
    "sys.modules[m.__name__] = m\n";

// One host session: load `path` globally, start its interpreter, render a 64 × 64 image in
// buckets of 32 on four threads, check what the module saw, finalise, unload.
void render_with(const std::string& path) {
  SCOPED_TRACE(path);
  void* python = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(python, nullptr) << dlerror();
  *library_function<int*>(python, "Py_NoSiteFlag") = 1;
  library_function<decltype(&Py_InitializeEx)>(python, "Py_InitializeEx")(0);
  const auto run =
      library_function<decltype(&PyRun_SimpleStringFlags)>(python, "PyRun_SimpleStringFlags");
  ASSERT_EQ(run(kModule, nullptr), 0);
  PyThreadState* main_thread =
      library_function<decltype(&PyEval_SaveThread)>(python, "PyEval_SaveThread")();

  {
    Scene scene;
    scene.set_resolution(64, 64);
    const standin::LogCapture log;
    const standin::RenderStats stats =
        standin::render(scene.driver, driver_outputs(), render_settings(32));
    EXPECT_TRUE(stats.closed);
    EXPECT_EQ(error_lines(log), std::vector<std::string>{});
  }

  library_function<decltype(&PyEval_RestoreThread)>(python, "PyEval_RestoreThread")(main_thread);
  const std::string check =
      "import sys\n"
      "calls = sys.modules['orvend_mtoa_callbacks'].calls\n"
      "names = [name for name, version in calls]\n"
      "assert names == ['render_setup'] + ['receive_bucket'] * 12 + ['render_finished'], names\n"
      "assert {version for name, version in calls} == {'" +
      minor_version(path) + "'}, calls\n";
  EXPECT_EQ(run(check.c_str(), nullptr), 0) << "the module saw other calls (traceback on stderr)";
  EXPECT_EQ(library_function<decltype(&Py_FinalizeEx)>(python, "Py_FinalizeEx")(), 0);
  dlclose(python);
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded after the host unloaded it";
}

TEST(ReloadedInterpreter, TheSameLibraryLoadedAgainIsCalled) {
  ASSERT_FALSE(g_libraries.empty())
      << "usage: orvend_reload_tests libpython3.X.so [libpython3.Y.so]";
  for (int session = 0; session < 3 && !HasFatalFailure(); ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    render_with(g_libraries[0]);
  }
}

TEST(ReloadedInterpreter, AnotherVersionLoadedAfterIsCalled) {
  ASSERT_FALSE(g_libraries.empty())
      << "usage: orvend_reload_tests libpython3.X.so [libpython3.Y.so]";
  if (g_libraries.size() < 2 || g_libraries[1].empty()) {
    GTEST_SKIP() << "no Python library of another minor version than " << g_libraries[0]
                 << " (give one with -DORVEND_OTHER_PYTHON_LIBRARY=.../libpython3.Y.so)";
  }
  for (const std::string& path : {g_libraries[0], g_libraries[1], g_libraries[0]}) {
    if (HasFatalFailure()) break;
    render_with(path);
  }
}

}  // namespace
}  // namespace orvend_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  standin::set_log_to_stderr(false);  // the tests read the log through LogCapture
  for (int k = 1; k < argc; ++k) orvend_test::g_libraries.emplace_back(argv[k]);
  return RUN_ALL_TESTS();
}
