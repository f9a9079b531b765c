// Export macro for the OvkPlatform shared library.
//
// Everything in the library is hidden by default; OVK_API marks the classes and
// functions that form the exported interface. The build of the library itself
// defines OVK_PLATFORM_BUILDING; its consumers do not.
#pragma once

#if defined(_WIN32)
#if defined(OVK_PLATFORM_BUILDING)
#define OVK_API __declspec(dllexport)
#else
#define OVK_API __declspec(dllimport)
#endif
#else
#define OVK_API __attribute__((visibility("default")))
#endif
