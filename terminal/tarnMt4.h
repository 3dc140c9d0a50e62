/* The interface of libtarnMt4 for programs running inside a trading terminal.
 *
 * Open a store for a folder and a slot width with tarn_init, which gives a
 * handle; register kinds and sub-kinds by name, write single values, read runs
 * of values into your own array; close the handle with tarn_deinit. Times,
 * the slot width (delta), shifts and steps are whole seconds passed as doubles
 * and truncated toward zero (59.9 is 59, -0.7 is 0); NaN, infinities and
 * values outside the 64-bit range count as the smallest 64-bit value.
 *
 * Every call returns -1 on any failure, including a handle that is not open;
 * tarn_deinit always returns 0. Any thread may call any function at any time.
 */
#ifndef TARN_TERMINAL_TARNMT4_H
#define TARN_TERMINAL_TARNMT4_H

/* Arguments pushed right to left and removed by the callee on 32-bit Windows;
 * the only convention there is on x86-64. */
#if defined(_WIN32) && !defined(_WIN64)
#define TARN_STDCALL __stdcall
#else
#define TARN_STDCALL
#endif

#if defined(_WIN32)
#ifdef TARN_BUILDING_LIBRARY
#define TARN_API __declspec(dllexport)
#else
#define TARN_API __declspec(dllimport)
#endif
#else
#define TARN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A null or empty path opens the memory-only store. Result: a handle (4 and
 * up), or -1. */
TARN_API int TARN_STDCALL tarn_init(const char *path, double delta);
TARN_API int TARN_STDCALL tarn_deinit(int handle);

/* Result: the id of the kind (257 and up) or sub-kind (32769 and up). A name
 * already registered gives its id back. */
TARN_API int TARN_STDCALL tarn_registerKind(int handle, const char *name, double shift);
TARN_API int TARN_STDCALL tarn_registerSubKind(int handle, int kind, const char *name,
                                               double shift);

/* Result: 0, or -1. */
TARN_API int TARN_STDCALL tarn_setTimedValueKind(int handle, int kind, double time, double value);
TARN_API int TARN_STDCALL tarn_setTimedValueSubKind(int handle, int subKind, double time,
                                                    double value);

/* Writes up to count values, the slots at from, from + step, ..., into out.
 * Result: the number of values written, or -1. */
TARN_API int TARN_STDCALL tarn_getTimedValuesKind(int handle, int kind, double from, double step,
                                                  int count, double *out);
TARN_API int TARN_STDCALL tarn_getTimedValuesSubKind(int handle, int subKind, double from,
                                                     double step, int count, double *out);

/* Types of the functions, for callers that look them up by name. */
typedef int(TARN_STDCALL *tarn_init_fn)(const char *, double);
typedef int(TARN_STDCALL *tarn_deinit_fn)(int);
typedef int(TARN_STDCALL *tarn_registerKind_fn)(int, const char *, double);
typedef int(TARN_STDCALL *tarn_registerSubKind_fn)(int, int, const char *, double);
typedef int(TARN_STDCALL *tarn_setTimedValue_fn)(int, int, double, double);
typedef int(TARN_STDCALL *tarn_getTimedValues_fn)(int, int, double, double, int, double *);

#ifdef __cplusplus
}
#endif

#endif /* TARN_TERMINAL_TARNMT4_H */
