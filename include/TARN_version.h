/**
 * @file TARN_version.h
 * @brief Version of the library that a program is compiled against.
 *
 * Every other public header includes this one. The numbers are the library's
 * release version (major.minor.patch); the shared library's SONAME carries the
 * major number, which changes only when the binary interface does.
 *
 * @code
 * #if TARN_VERSION_CHECK(1, 0, 0)
 *     ... code that needs release 1.0.0 or later ...
 * #endif
 * @endcode
 */
#ifndef TARN_VERSION_H
#define TARN_VERSION_H

/** Major version: a new one breaks source or binary compatibility. */
#define TARN_VERSION_MAJOR 1
/** Minor version: additions that keep compatibility. */
#define TARN_VERSION_MINOR 0
/** Patch version: fixes only. */
#define TARN_VERSION_PATCH 0

/** The version as one number, major * 10000 + minor * 100 + patch. */
#define TARN_VERSION_NUMBER (TARN_VERSION_MAJOR * 10000 + TARN_VERSION_MINOR * 100 + TARN_VERSION_PATCH)

/** The version as text, "major.minor.patch". */
#define TARN_VERSION_STRING "1.0.0"

/**
 * Non-zero when the headers are of version maj.min.pat or later; usable in \#if.
 * Each part must stay below 100.
 */
#define TARN_VERSION_CHECK(maj, min, pat) (TARN_VERSION_NUMBER >= ((maj)*10000 + (min)*100 + (pat)))

/**
 * Marks every exported function as one that never throws: C++ callers see it
 * as noexcept (throw() before C++11). Expands to nothing in C.
 */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TARN_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define TARN_NOEXCEPT throw()
#else
#define TARN_NOEXCEPT
#endif

#endif /* TARN_VERSION_H */
