#ifndef KZR_INCLUDE_KZR_EXPORT_H
#define KZR_INCLUDE_KZR_EXPORT_H

/* KZR_API marks the library's public entry points. The library is compiled with hidden
 * visibility, so only what carries this macro (and is listed in the export map) is exported.
 * On Windows, define KZR_STATIC to link the static library (libkzr.a) instead of the DLL.
 *
 * KZR_CALL is the calling convention of every function: __cdecl on Windows, stated so that a
 * host compiled with another default (MSVC's /Gz or /Gr) still calls the DLL correctly. */
#if defined(_WIN32)
#if defined(KZR_STATIC)
#define KZR_API
#elif defined(KZR_BUILDING)
#define KZR_API __declspec(dllexport)
#else
#define KZR_API __declspec(dllimport)
#endif
#define KZR_CALL __cdecl
#elif defined(__GNUC__)
#define KZR_API __attribute__((visibility("default")))
#define KZR_CALL
#else
#define KZR_API
#define KZR_CALL
#endif

#endif
