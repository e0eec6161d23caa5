// The embedded interpreter of the test host, and what tests may ask of it.
//
// The interpreter is started once by the test program and the test thread then gives up the
// interpreter lock, as in the host application. Every function here takes the lock itself for
// the duration of the call (PyGILState_Ensure), so tests call them without holding it.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host_side/python.h"

namespace orvend_test {

// Which "orvend_mtoa_callbacks" the driver finds on the interpreter's path.
enum class Callbacks {
  Recording,        // all three callables, each recorded
  Missing,          // no such module on the path
  NoReceiveBucket,  // "render_setup" and "render_finished" only
  Raising,          // each callable records its call, then raises RuntimeError
  Exiting,          // each callable records its call, then raises SystemExit
  ImportRaises,     // the module's import raises
  LazyCallables,    // callables made afresh on each look-up: the driver holds the only reference
  DoNothing,        // all three callables, each doing nothing and recording nothing
};
const char* to_string(Callbacks variant);
void PrintTo(Callbacks variant, std::ostream* out);  // for test names

// Drops the module from sys.modules, points the path at the variant's folder, invalidates the
// import caches, and clears the recorder.
void use_callbacks(Callbacks variant);

// One positional argument as the callable received it.
struct PyArg {
  std::string type;      // type(arg).__name__: "int", "bool", "str", ...
  long long number = 0;  // int and bool
  std::string text;      // str, as UTF-8; int, in decimal (also when it exceeds 64 bits)
  std::string bytes;     // str, encoded back with "surrogateescape": the driver's bytes
};

struct PyCall {
  std::string name;  // "render_setup", "receive_bucket", "render_finished"
  std::vector<PyArg> args;
  unsigned long long thread = 0;  // threading.get_ident() of the calling thread
  std::string buffer;  // receive_bucket: the bytes at the address, copied during the call
  // render_setup: the driver's info lines ("[orvend_disp] ...") logged since the last
  // use_callbacks or reset_recorder, up to the call.
  std::vector<std::string> log;
};

// An error handed to sys.unraisablehook.
struct Unraisable {
  std::string type;        // the exception's class name
  std::string message;     // str(exception)
  std::string object;      // repr of the object the error was reported against
  bool finalized = false;  // that object had been released by everyone before the report
};

std::vector<PyCall> recorded_calls();
std::vector<PyCall> recorded_calls(const std::string& name);
std::vector<Unraisable> unraisable_errors();
// How often a fixture module's body has run since the last reset.
int fixture_imports();
void reset_recorder();

// threading.get_ident() of the thread that runs the tests.
unsigned long long test_thread_ident();

// Runs statements / evaluates an integer expression in a scratch namespace that has sys, gc,
// tracemalloc and importlib imported. A Python error fails the current test.
void py_exec(const std::string& code);
long long py_int(const std::string& expression);
// Evaluates an expression that gives a dict of str to int.
std::map<std::string, long long> py_int_dict(const std::string& expression);

// Holds the interpreter lock for the life of the scope, as a host thread that calls the
// renderer from Python would.
class PythonLock : public host_side::PythonLock {
 public:
  // Whether the interpreter has an error set on this thread.
  bool error_pending() const;
};

// While it lives, the interpreter's object allocations of `min_size` to `max_size` bytes fail
// (from any thread), as when memory runs out.
class FailingAllocations {
 public:
  FailingAllocations(size_t min_size, size_t max_size);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  // How many allocations failed.
  int failed() const;
};

// Program start and end (host_main.cpp).
void start_python();
void stop_python();

}  // namespace orvend_test
