// A shared library without NodeLoader, which plug-in loading must skip.
extern "C" int standin_not_a_plugin_answer() { return 42; }
