#ifndef KZR_INCLUDE_KZR_EXPORT_H
#define KZR_INCLUDE_KZR_EXPORT_H

/* KZR_API marks the library's public entry points. The library is compiled with hidden
 * visibility, so only what carries this macro (and is listed in the export map) is exported. */
#if defined(_WIN32)
#if defined(KZR_BUILDING)
#define KZR_API __declspec(dllexport)
#else
#define KZR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KZR_API __attribute__((visibility("default")))
#else
#define KZR_API
#endif

#endif
