// The names and texts shared with the callbacks module and the renderer's log, in one place.
#pragma once

namespace orvend::contract {

inline constexpr const char* kModule = "orvend_mtoa_callbacks";
inline constexpr const char* kRenderSetup = "render_setup";
inline constexpr const char* kReceiveBucket = "receive_bucket";
inline constexpr const char* kRenderFinished = "render_finished";

// Log lines.
inline constexpr const char* kLogRenderStartSending =
    "[orvend_disp] Sending render start to python";
inline constexpr const char* kLogRenderStartSent = "[orvend_disp] Render start sent to python";
inline constexpr const char* kLogWriteBucket = "[orvend_disp] driver_write_bucket";
inline constexpr const char* kLogClose = "[orvend_disp] driver_close";
// The one error line; its argument is one of the failure messages below. A macro, not a
// constant, because the log functions check their format at compile time, which needs a literal.
#define ORVEND_ERROR_FORMAT "[orvend_disp] Error while sending image buffer(s) to python: %s"

// Failure messages.
inline constexpr const char* kNoModule = "Could not import module";
inline constexpr const char* kNoFunction = "Could not find function";
inline constexpr const char* kNoInterpreter = "Python interpreter is not running";
inline constexpr const char* kBadArguments = "Could not build arguments";
inline constexpr const char* kNoBuffer = "Could not allocate the bucket buffer";

}  // namespace orvend::contract
