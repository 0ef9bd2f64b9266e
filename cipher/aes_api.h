#ifndef KZR_CIPHER_AES_API_H
#define KZR_CIPHER_AES_API_H

/* AES-128/192/256 (FIPS-197) with ECB and CBC chaining over whole 16-byte blocks, one-shot calls
 * on a shared context, a self-test and a counter-mode stream routine.
 *
 * Word convention: every 32-bit word of a context holds four consecutive bytes with the first
 * byte most significant; the words are native integers, so their values are the same on every
 * machine.
 *
 * Timing: where the CPU has the AES instructions of x86-64 or 64-bit ARM (looked up once, through
 * CPUID or, on ARM Linux, the kernel's hardware capabilities), the cipher runs on them, on x86-64
 * with VAES on 256-bit registers where CPUID and XGETBV report VAES and AVX2; elsewhere,
 * and in builds configured with KZR_HW_AES=OFF, it runs a software path: SSSE3 byte shuffles on
 * x86-64, NEON byte shuffles on 64-bit ARM, a bitsliced path in plain C++ on other CPUs.
 * All are constant-time: no branch and no memory index depends on a key or data byte, in the key
 * set-up too. Builds configured with KZR_CIPHER_TABLE=ON take the table path instead of the
 * software ones, and it indexes its lookup tables by key and data bytes: the calls labelled
 * "except on the table path" are then not constant-time on CPUs without the instructions. Every
 * path gives the same results and leaves the same words in a context.
 *
 * Null pointers: every pointer argument is needed, whatever the lengths, except pIV of AesCtxIni,
 * gIV of the one-shot calls and strReault of AesEncryptCall. A call that returns a result gives
 * its failure result for a null one, before any length is looked at, and writes nothing; a call
 * without a result ends the process through a contract check naming the function, in every
 * build. */

#include <stdint.h>

#include "kzr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cipher context. Plain data: copy or discard it freely; it holds no pointers.
 * Ek: encryption round keys w[0..4*Nr+3]. Dk: equivalent-inverse-cipher round keys (round key 0
 * is Ek's last, the middle ones pass through InvMixColumns in reverse order, round key Nr is Ek's
 * first). Iv: the CBC chaining value. Nr: 10, 12 or 14. Mode: 0 is ECB, anything else CBC.
 * sizeof(AesCtx) is 500. */
typedef struct AesCtx {
  uint32_t Ek[60];
  uint32_t Dk[60];
  uint32_t Iv[4];
  uint8_t Nr;
  uint8_t Mode;
} AesCtx;

/* aes_setkey_enc expands the keyBytes bytes at cipherKey into rk (room for 60 words).
 * Returns the number of rounds, 10, 12 or 14 for keyBytes 16, 24 or 32, or 0 for any other
 * length or a null pointer, in which case rk is not a usable schedule and no key byte is read
 * (for a null pointer rk is untouched).
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL aes_setkey_enc(uint32_t *rk, const unsigned char *cipherKey, int keyBytes);

/* AesGenKeySched builds the encryption schedule in rk and the decryption schedule in rrk (a
 * separate array of 60 words). Returns what aes_setkey_enc returns; 0 also when rrk is null (rk
 * untouched).
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesGenKeySched(uint32_t *rk, uint32_t *rrk, const unsigned char *cipherKey,
                                    int keyBytes);

/* AesEncBlk encrypts the 16 bytes at pt into ct; in CBC mode it XORs Iv in first and stores the
 * result as the new Iv. pt and ct may be the same block. pCtx must be set up. A null pointer ends
 * the process ("pCtx && pt && ct").
 * Timing: constant-time, except on the table path. */
KZR_API void KZR_CALL AesEncBlk(AesCtx *pCtx, const unsigned char *pt, unsigned char *ct);

/* AesDecBlk decrypts the 16 bytes at ct into pt; in CBC mode it XORs Iv into the result and
 * stores the input block as the new Iv. ct and pt may be the same block. pCtx must be set up. A
 * null pointer ends the process ("pCtx && ct && pt").
 * Timing: constant-time, except on the table path. */
KZR_API void KZR_CALL AesDecBlk(AesCtx *pCtx, const unsigned char *ct, unsigned char *pt);

/* AesCtxIni sets pCtx up for the KeyLen (16, 24 or 32) bytes at pKey. A null pIV keeps the
 * chaining value the record already holds. Mode is stored as given (0 ECB, else CBC).
 * Returns 0, or -1 if pCtx or pKey is null or KeyLen is invalid (the record is then unchanged).
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesCtxIni(AesCtx *pCtx, const unsigned char *pIV, const unsigned char *pKey,
                               unsigned int KeyLen, uint8_t Mode);

/* AesEncrypt encrypts DataLen bytes (whole blocks) from pData into pCipher, chaining across
 * calls in CBC mode; pData may equal pCipher. Returns DataLen, or -1 if a pointer is null,
 * DataLen is not a multiple of 16 or exceeds INT_MAX (nothing written, Iv unchanged).
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesEncrypt(AesCtx *pCtx, const unsigned char *pData, unsigned char *pCipher,
                                unsigned int DataLen);

/* AesDecrypt decrypts CipherLen bytes (whole blocks) from pCipher into pData; note the order:
 * input first. Same results and failures as AesEncrypt.
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesDecrypt(AesCtx *pCtx, const unsigned char *pCipher, unsigned char *pData,
                                unsigned int CipherLen);

/* aes_ctx500 is the context of AesEncryptCall and AesDecrypeCall; zero at load. The host
 * serialises every use of it. */
KZR_API extern AesCtx aes_ctx500;
/* rd_key and rounds are kept for callers that link against them; the library never uses them. */
KZR_API extern uint32_t rd_key;
KZR_API extern int32_t rounds;

/* AesEncryptCall encrypts LenData bytes (whole blocks) of strEnData into pRevData (LenData
 * bytes) with AES-128-CBC under the 16 bytes at accKey, on aes_ctx500. A null gIV continues the
 * chain of the previous shared-context call. strReault is not read and may be null.
 * Returns LenData, or 0 if a buffer is null, LenData is 0, negative or not whole blocks
 * (pRevData untouched). A null accKey returns 0 with nothing touched; any other failure comes
 * after aes_ctx500 is set up.
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesEncryptCall(const unsigned char *accKey, const unsigned char *gIV,
                                    const unsigned char *strEnData, int LenData,
                                    unsigned char *pRevData, const unsigned char *strReault);

/* AesDecrypeCall derives the key accKey XOR (the first 4 bytes of strReault, then 12 zero bytes),
 * writes it back into accKey (on every path), and decrypts LenData bytes of strDeData into
 * pRevData with AES-128-CBC under it, on aes_ctx500. Results as AesEncryptCall; a null accKey or
 * strReault returns 0 with nothing touched, accKey and aes_ctx500 included.
 * Timing: constant-time, except on the table path. */
KZR_API int KZR_CALL AesDecrypeCall(unsigned char *accKey, const unsigned char *gIV,
                                    const unsigned char *strDeData, int LenData,
                                    unsigned char *pRevData, const unsigned char *strReault);

/* xorValue XORs the len bytes of ivect into data; a len of 0 or less changes nothing. A null
 * pointer ends the process ("ivect && data"), whatever len is.
 * Timing: constant-time. */
KZR_API void KZR_CALL xorValue(const unsigned char *ivect, unsigned char *data, int len);

/* USB_Printf accepts a format and arguments and does nothing: the library prints nothing.
 * Timing: constant-time. */
KZR_API void KZR_CALL USB_Printf(const char *fmt, ...);

/* aes_main runs a CBC round trip on fixed sample data, reports through USB_Printf only and
 * touches no global state. Returns 0.
 * Timing: constant-time (no caller secret reaches it). */
KZR_API int KZR_CALL aes_main(void);

/* AES_ctr128_inc adds 1 to the 16 bytes at counter as a big-endian 128-bit number. A null counter
 * ends the process ("counter").
 * Timing: constant-time. */
KZR_API void KZR_CALL AES_ctr128_inc(unsigned char *counter);

/* AES_ctr128_encrypt XORs length bytes of in with the AES-128 keystream under the 16 bytes at
 * key into out (in may equal out). Keystream block j is the encryption of ecount_buf with j added
 * to its last byte modulo 256 (no carry), so the stream repeats every 4096 bytes. ecount_buf is
 * never written; ivec is advanced with AES_ctr128_inc once per keystream block but does not enter
 * the keystream. *_num is the position in the keystream block on entry (taken modulo 16; a
 * non-zero position first makes block 0 and starts at that byte of it) and on return.
 * A null in, out or key ends the process through an assertion ("in && out && key"), and so does a
 * null ivec, ecount_buf or _num ("ivec && ecount_buf && _num"), also for a length of 0.
 * Timing: constant-time, except on the table path. */
KZR_API void KZR_CALL AES_ctr128_encrypt(const unsigned char *in, unsigned char *out,
                                         uint16_t length, const unsigned char *key,
                                         unsigned char *ivec, const unsigned char *ecount_buf,
                                         uint16_t *_num);

#ifdef __cplusplus
}
#endif

#endif
