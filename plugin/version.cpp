// The plug-in's version as plain text in the library, so that `strings`, a support script or a
// host can tell which build a studio runs: "orvend_disp <version> (renderer <renderer version>)".
// The text has external linkage so that it stays in the library, and hidden visibility (the
// build's default) so that NodeLoader remains the only exported symbol. Nothing reads it at run
// time; the Windows DLL carries the same version in its version resource as well.
#include <ai.h>

#ifndef ORVEND_VERSION
#error "ORVEND_VERSION (the project's version, e.g. \"0.2.0\") must be defined by the build"
#endif

#if defined(__GNUC__)
#define ORVEND_KEEP __attribute__((used))
#else
#define ORVEND_KEEP
#endif

namespace orvend {

extern const char kVersionText[];
ORVEND_KEEP const char kVersionText[] = "orvend_disp " ORVEND_VERSION " (renderer " AI_VERSION ")";

}  // namespace orvend
