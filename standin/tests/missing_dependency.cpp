// A library and a plug-in that needs it. The library is built where the plug-in loader does not
// look, so the plug-in cannot be opened: the loader must say which file it skipped and why.
#if defined(_WIN32)
#define STANDIN_FIXTURE_EXPORT __declspec(dllexport)
#define STANDIN_FIXTURE_IMPORT __declspec(dllimport)
#else
#define STANDIN_FIXTURE_EXPORT __attribute__((visibility("default")))
#define STANDIN_FIXTURE_IMPORT
#endif

#if defined(STANDIN_PLUGIN_SIDE)
extern "C" STANDIN_FIXTURE_IMPORT int standin_missing_dependency_answer();

struct AtNodeLib;
extern "C" STANDIN_FIXTURE_EXPORT bool NodeLoader(int i, AtNodeLib*) {
  return i < 0 && standin_missing_dependency_answer() == 42;
}
#else
extern "C" STANDIN_FIXTURE_EXPORT int standin_missing_dependency_answer() { return 42; }
#endif
