#ifndef KZR_RANDOM_PRNG_H
#define KZR_RANDOM_PRNG_H

/* The library's byte generator: an RC4 keystream in process-wide state, keyed from the stored
 * seven-byte timestamp or from caller key bytes. Every bulk draw (prng_get_bytes) leaves the
 * generator unseeded, so the next draw of any kind restarts from the stored timestamp.
 *
 * This is not a cryptographically strong generator on its own: unseeded, its output is a
 * function of prng_timestamp alone. A host that needs unpredictable bytes seeds it with
 * prng_seed_bytes from the operating system's random source right before drawing.
 * Nothing here is locked: the host serialises every call into the generator.
 *
 * Null pointers: a null pointer ends the process through a contract check naming the function,
 * in every build, except the buffer of prng_get_bytes for a size of 0. */

#include <stddef.h>
#include <stdint.h>

#include "kzr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* prng_timestamp is the stored timestamp, the key of every seeding from the timestamp; seven zero
 * bytes at load. Writing it directly has the effect of prng_set_timestamp. */
KZR_API extern unsigned char prng_timestamp[7];

/* prng_set_timestamp copies the 7 bytes at ptimestamp into prng_timestamp; it does not seed. A
 * null ptimestamp ends the process ("ptimestamp != NULL").
 * Timing: constant-time. */
KZR_API void KZR_CALL prng_set_timestamp(const unsigned char *ptimestamp);

/* prng_seed_time seeds from the 7 bytes of prng_timestamp.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API void KZR_CALL prng_seed_time(void);

/* prng_seed_bytes seeds the keystream from the size bytes at key (only the first 256 count; a
 * shorter key repeats cyclically). A null key or a size of 0 ends the process through an
 * assertion, in every build.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API void KZR_CALL prng_seed_bytes(const void *key, size_t size);

/* prng_get_octet returns the next keystream byte, seeding from prng_timestamp first when the
 * generator is unseeded.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API unsigned char KZR_CALL prng_get_octet(void);

/* prng_get_byte is one prng_get_octet draw.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API unsigned char KZR_CALL prng_get_byte(void);

/* prng_get_bytes writes size successive keystream bytes to buf_ (room for size bytes), then
 * leaves the generator unseeded, also for a size of 0. buf_ may be null only for a size of 0;
 * otherwise a null buf_ ends the process ("buf_ != NULL || size == 0").
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API void KZR_CALL prng_get_bytes(void *buf_, uint16_t size);

/* prng_get_ulong returns 8 octets as a big-endian number, first octet most significant.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API uint64_t KZR_CALL prng_get_ulong(void);

/* prng_get_long returns prng_get_ulong with the top bit cleared: 0 .. 2^63 - 1.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API int64_t KZR_CALL prng_get_long(void);

/* prng_get_uint returns 4 octets as a big-endian number.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API uint32_t KZR_CALL prng_get_uint(void);

/* prng_get_int returns prng_get_uint with the top bit cleared: 0 .. 2^31 - 1.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API int32_t KZR_CALL prng_get_int(void);

/* prng_get_double returns a uniform double in [0, 1): a 64-bit draw divided by 2^64; a draw that
 * rounds to 1.0 (2^64 - 1024 or more) is discarded and drawn again.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API double KZR_CALL prng_get_double(void);

/* prng_get_double_normal returns a standard normal deviate by the polar method: odd calls make a
 * pair and return its first value, even calls return the cached second value and draw nothing.
 * The cache survives reseeding and bulk draws.
 * Timing: not constant-time (the generator indexes its state by secret bytes). */
KZR_API double KZR_CALL prng_get_double_normal(void);

/* check_value has no effect; it may read the len bytes at buf. A null buf ends the process
 * ("buf != NULL"), also for a len of 0.
 * Timing: constant-time. */
KZR_API void KZR_CALL check_value(const unsigned char *buf, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif
