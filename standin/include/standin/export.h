// How the stand-in's host side is exported from its library.
#pragma once

// On Windows the host side is exported from the stand-in's DLL like the Ai* functions: every
// function and class below carries STANDIN_HOST_API (without it the Windows build fails to link).
#if defined(_WIN32)
#if defined(STANDIN_BUILDING_AI)
#define STANDIN_HOST_API __declspec(dllexport)
#else
#define STANDIN_HOST_API __declspec(dllimport)
#endif
#else
#define STANDIN_HOST_API __attribute__((visibility("default")))
#endif
