// A host that loads its Python into the global namespace, renders through the plug-in, finalises
// the interpreter and unloads its library, then loads the same library, or another version, and
// renders again. The plug-in must call each time the interpreter that is running then, and hold
// none of the libraries between renders: a library it held would stay in the global namespace,
// where the next version's library would bind to its functions. The same for a Python loaded
// locally: reloaded at another address, within a render, and made global without a load.
//
// This program links no Python. The library paths are its arguments: the first is loaded, the
// second (another minor version) is loaded after it and then the first again. Without a second
// path the test of another version is skipped, naming what was missing.
#include <gtest/gtest.h>

#include <Python.h>  // declarations only: each interpreter is a library loaded at run time
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <thread>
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

// A host's Python: its library loaded by path (into the global namespace or not), its
// interpreter started with the module defined, and the lock given up for the renderer's threads.
class HostPython {
 public:
  HostPython(const std::string& path, int scope)
      : path_(path), library_(dlopen(path.c_str(), RTLD_NOW | scope)) {
    EXPECT_NE(library_, nullptr) << dlerror();
    if (library_ == nullptr) return;
    *library_function<int*>(library_, "Py_NoSiteFlag") = 1;
    library_function<decltype(&Py_InitializeEx)>(library_, "Py_InitializeEx")(0);
    EXPECT_EQ(run(kModule), 0);
    release_lock();
  }

  bool loaded() const { return library_ != nullptr; }

  // Checks that the module saw the calls of `renders` renders of render_small(), all on this
  // interpreter, and forgets them.
  void expect_calls(int renders) {
    expect_names("(['render_setup'] + ['receive_bucket'] * 12 + ['render_finished']) * " +
                 std::to_string(renders));
  }

  // Checks that the module saw the calls named by the Python list `expected`, all on this
  // interpreter, and forgets them.
  void expect_names(const std::string& expected) {
    take_lock();
    const std::string check =
        "import sys\n"
        "m = sys.modules['orvend_mtoa_callbacks']\n"
        "names = [name for name, version in m.calls]\n"
        "assert names == " +
        expected +
        ", names\n"
        "assert {version for name, version in m.calls} <= {'" +
        minor_version(path_) +
        "'}, m.calls\n"
        "m.calls.clear()\n";
    EXPECT_EQ(run(check.c_str()), 0) << path_ << ": the module saw other calls (see stderr)";
    release_lock();
  }

  // The address the library is mapped at, and the end of its last segment.
  std::pair<uintptr_t, uintptr_t> mapping() const {
    link_map* map = nullptr;
    EXPECT_EQ(dlinfo(library_, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    std::pair<uintptr_t, uintptr_t> found{map != nullptr ? map->l_addr : 0, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          auto& range = *static_cast<std::pair<uintptr_t, uintptr_t>*>(out);
          if (info->dlpi_addr != range.first) return 0;
          for (int k = 0; k < info->dlpi_phnum; ++k) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[k];
            if (segment.p_type != PT_LOAD) continue;
            range.second = std::max<uintptr_t>(range.second,
                                               info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
          }
          return 1;
        },
        &found);
    return found;
  }

  // Finalises the interpreter and unloads the library, which must then be gone.
  void finish() {
    if (library_ == nullptr) return;
    take_lock();
    EXPECT_EQ(library_function<decltype(&Py_FinalizeEx)>(library_, "Py_FinalizeEx")(), 0);
    dlclose(library_);
    library_ = nullptr;
    EXPECT_EQ(dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << path_ << " stayed loaded after the host unloaded it";
  }

 private:
  int run(const char* code) {
    return library_function<decltype(&PyRun_SimpleStringFlags)>(
        library_, "PyRun_SimpleStringFlags")(code, nullptr);
  }
  void release_lock() {
    main_thread_ = library_function<decltype(&PyEval_SaveThread)>(library_, "PyEval_SaveThread")();
  }
  void take_lock() {
    library_function<decltype(&PyEval_RestoreThread)>(library_,
                                                      "PyEval_RestoreThread")(main_thread_);
  }

  std::string path_;
  void* library_;
  PyThreadState* main_thread_ = nullptr;
};

// A 64 × 64 render in buckets of 32 on four threads, which must complete with no error line.
void render_small() {
  Scene scene;
  scene.set_resolution(64, 64);
  const standin::LogCapture log;
  EXPECT_TRUE(standin::render(scene.driver, driver_outputs(), render_settings(32)).closed);
  EXPECT_EQ(error_lines(log), std::vector<std::string>{});
}

// One bucket of a render that runs by hand, written on a thread of its own as a renderer's render
// thread: its three recognised outputs are three calls.
void write_one_bucket(Scene& scene, int x0, int y0) {
  std::thread([&] {
    const BucketData data(x0, y0, 32, 32);
    scene.write_bucket(data.outputs(), x0, y0, 32, 32);
  }).join();
}

// Keeps the address range [begin, end) from being mapped again while it lives, so that a library
// loaded next lies elsewhere.
class AddressBlock {
 public:
  AddressBlock(uintptr_t begin, uintptr_t end) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    begin_ = begin / page * page;
    size_ = (end - begin_ + page - 1) / page * page;
    void* at = mmap(reinterpret_cast<void*>(begin_), size_, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED && reinterpret_cast<uintptr_t>(at) != begin_) munmap(at, size_);
    blocked_ = reinterpret_cast<uintptr_t>(at) == begin_;
    EXPECT_TRUE(blocked_) << "the unloaded library's addresses are in use";
  }
  ~AddressBlock() {
    if (blocked_) munmap(reinterpret_cast<void*>(begin_), size_);
  }
  AddressBlock(const AddressBlock&) = delete;
  AddressBlock& operator=(const AddressBlock&) = delete;

 private:
  uintptr_t begin_ = 0;
  std::size_t size_ = 0;
  bool blocked_ = false;
};

// One host session: load `path` globally, render, check what the module saw, finalise, unload.
void render_with(const std::string& path) {
  SCOPED_TRACE(path);
  HostPython python(path, RTLD_GLOBAL);
  ASSERT_TRUE(python.loaded());
  render_small();
  python.expect_calls(1);
  python.finish();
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

// A host with a Python of its own loaded locally, which then loads another globally: the global
// one is called while it runs, and the local one again once the global one is gone.
TEST(ReloadedInterpreter, AGlobalPythonIsCalledBeforeALocalOne) {
  if (g_libraries.size() < 2 || g_libraries[1].empty()) {
    GTEST_SKIP() << "no Python library of another minor version than " << g_libraries.at(0);
  }
  HostPython local(g_libraries[0], RTLD_LOCAL);
  ASSERT_TRUE(local.loaded());
  render_small();
  local.expect_calls(1);
  {
    HostPython global(g_libraries[1], RTLD_GLOBAL);
    ASSERT_TRUE(global.loaded());
    render_small();
    global.expect_calls(1);
    local.expect_calls(0);
    global.finish();
  }
  render_small();
  local.expect_calls(1);
  local.finish();
}

// A host with a Python loaded locally finalises it and unloads it between two buckets of a render
// and between two renders, and loads it again each time at another address: each call reaches
// the interpreter running then, through functions where the library lies now.
TEST(ReloadedInterpreter, ALocalPythonLoadedAgainElsewhereIsCalled) {
  ASSERT_FALSE(g_libraries.empty())
      << "usage: orvend_reload_tests libpython3.X.so [libpython3.Y.so]";
  // The library loaded again once its old addresses are blocked: another address.
  auto reload = [](std::unique_ptr<HostPython>& python, std::deque<AddressBlock>& blocks) {
    const std::pair<uintptr_t, uintptr_t> before = python->mapping();
    python->finish();
    blocks.emplace_back(before.first, before.second);
    python = std::make_unique<HostPython>(g_libraries[0], RTLD_LOCAL);
    ASSERT_TRUE(python->loaded());
    ASSERT_NE(python->mapping().first, before.first) << "loaded again at the same address";
  };
  std::deque<AddressBlock> blocks;
  auto python = std::make_unique<HostPython>(g_libraries[0], RTLD_LOCAL);
  ASSERT_TRUE(python->loaded());
  {
    Scene scene;
    scene.set_resolution(64, 64);
    const standin::LogCapture log;
    std::thread([&] { scene.open(window(0, 0, 63, 63), 32); }).join();
    write_one_bucket(scene, 0, 0);
    python->expect_names("['render_setup'] + ['receive_bucket'] * 3");
    // Within the render: no driver opens before the next bucket.
    reload(python, blocks);
    if (HasFatalFailure()) return;
    write_one_bucket(scene, 32, 0);
    std::thread([&] { scene.close(); }).join();
    python->expect_names("['receive_bucket'] * 3 + ['render_finished']");
    EXPECT_EQ(error_lines(log), std::vector<std::string>{});
  }
  // Between two renders.
  reload(python, blocks);
  if (HasFatalFailure()) return;
  render_small();
  python->expect_calls(1);
  python->finish();
}

// Two Pythons loaded locally, of which the host then makes the second global without loading
// anything (which changes no count of the loader): from the next render on, the global one is
// called.
TEST(ReloadedInterpreter, ALocalPythonMadeGlobalIsCalledFromTheNextRender) {
  if (g_libraries.size() < 2 || g_libraries[1].empty()) {
    GTEST_SKIP() << "no Python library of another minor version than " << g_libraries.at(0);
  }
  HostPython first(g_libraries[0], RTLD_LOCAL);
  HostPython second(g_libraries[1], RTLD_LOCAL);
  ASSERT_TRUE(first.loaded() && second.loaded());
  render_small();
  first.expect_calls(1);
  second.expect_calls(0);
  void* global = dlopen(g_libraries[1].c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  ASSERT_NE(global, nullptr) << dlerror();
  render_small();
  first.expect_calls(0);
  second.expect_calls(1);
  dlclose(global);
  second.finish();
  render_small();
  first.expect_calls(1);
  first.finish();
}

}  // namespace
}  // namespace orvend_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  standin::set_log_to_stderr(false);  // the tests read the log through LogCapture
  for (int k = 1; k < argc; ++k) orvend_test::g_libraries.emplace_back(argv[k]);
  return RUN_ALL_TESTS();
}
