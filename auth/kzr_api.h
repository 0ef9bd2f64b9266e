#ifndef KZR_AUTH_KZR_API_H
#define KZR_AUTH_KZR_API_H

/* Peer authentication: per-peer key derivation, the three-pass mutual handshake in both roles,
 * and protected exchange of certificate data and user information as Base64 text.
 *
 * A peer is named by its RID, three raw bytes. Each call that names an RID the library does not
 * hold yet creates a zeroed session for it, whatever the outcome; releaseKey forgets it.
 * Nothing here is locked: the host serialises every call that uses sessions, the generator, the
 * master settings or the challenge mode.
 *
 * Null pointers: every pointer argument is needed. A null one gives AUTH_ERR_ENCRYPT from the calls
 * that encrypt (auth_set_master, auth_makekey, auth_step1, auth_step3, encryptCertData,
 * encryptUserInfo) and AUTH_ERR_DECRYPT from those that receive (auth_step2, the two validchecks,
 * decryptCertData, decryptUserInfo), before any length is looked at, with nothing written and no
 * session created; a non-null out length of a handshake step is still set to 0. releaseKey(NULL)
 * does nothing. */

#include "kzr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the authentication layer. */
#define AUTH_OK 0           /* the call did all its work */
#define AUTH_ERR_ENCRYPT 1  /* encryption failed, or its key was never set */
#define AUTH_ERR_DECRYPT 2  /* decryption failed, a length is not whole blocks, or no key */
#define AUTH_ERR_ENCODE 3   /* Base64 encoding produced no text */
#define AUTH_ERR_DECODE 4   /* Base64 decoding produced no bytes */
#define AUTH_ERR_MISMATCH 5 /* the peer's proof did not match */

/* vec is the Base64 alphabet of RFC 4648 followed by a zero byte. */
KZR_API extern const char vec[65];

/* auth_set_master copies the 16-byte master key and the 16-byte master IV that every party of a
 * handshake shares; a later call replaces both. Until a call has succeeded, key derivation and the
 * user-information calls fail. Returns AUTH_OK, or AUTH_ERR_ENCRYPT if a pointer is null (nothing
 * changes).
 * Timing: constant-time. */
KZR_API unsigned char KZR_CALL auth_set_master(const unsigned char *pMasterKey,
                                               const unsigned char *pMasterIV);

/* releaseKey forgets the session of the RID at pRID (3 bytes), wiping it; an unknown RID changes
 * nothing.
 * Timing: constant-time. */
KZR_API void KZR_CALL releaseKey(const unsigned char *pRID);

/* auth_makekey derives the per-peer key for the RID (3 bytes) and timestamp (7 bytes) under the
 * master settings: AES-128 of (RID, timestamp, six zero bytes) XOR master IV under the master key.
 * Touches only the session's per-peer key and key-derived flag.
 * Returns AUTH_OK, or AUTH_ERR_ENCRYPT when the master settings are not set or no memory is left
 * for a new session (the key then stays zero and the flag clear).
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL auth_makekey(const unsigned char *pRID,
                                            const unsigned char *pTimeStamp);

/* Handshake. Initiator: auth_makekey, auth_step1 (send message 1), auth_step2_validcheck on
 * message 2, auth_step3 (send message 3). Responder: auth_makekey, auth_step2 on message 1 (send
 * message 2), auth_step3_validcheck on message 3. Messages are Base64 text: 24, 44 and 24
 * characters, written with a zero byte behind them (room: 25, 45 and 25 bytes). A received text is
 * nRecvLen characters and needs no terminator. The steps that write a text set its length to 0 on
 * entry and store it only on success.
 *
 * A party never runs both roles under one per-peer key (the same RID and derivation timestamp):
 * a keyless attacker could reflect its own messages back to it. auth_step2 refuses the message 1
 * that the same session's initiator role has outstanding; across two processes of one party that
 * cannot be detected.
 *
 * A challenge is the generator's draw from the caller's timestamp (prng_set_timestamp, then 16
 * bytes of prng_get_bytes) XOR 16 bytes from the operating system's random source. The generator
 * and prng_timestamp end exactly as after the draw alone, so a host's own use of the generator is
 * unchanged. */

#define AUTH_CHALLENGE_OS 0        /* generator draw XOR operating-system bytes; the default */
#define AUTH_CHALLENGE_TIMESTAMP 1 /* the generator draw alone: a function of the timestamp */

/* auth_set_challenge_mode chooses how every later challenge is drawn, process-wide.
 * AUTH_CHALLENGE_TIMESTAMP makes messages reproducible from their timestamps, and so predictable
 * to anyone who can guess a clock reading: for test vectors and test rigs only, never for a
 * peer that matters. Returns AUTH_OK, or AUTH_ERR_ENCRYPT for any other mode (nothing changes).
 * Timing: constant-time. */
KZR_API unsigned char KZR_CALL auth_set_challenge_mode(unsigned char mode);

/* auth_step1 (initiator) draws RndA and writes message 1 into pResData (25 bytes).
 * Returns AUTH_OK, or AUTH_ERR_ENCRYPT when the per-peer key was never derived, no memory is left
 * for a new session or the operating system's random source fails (nothing drawn).
 * Timing: not constant-time (the challenge comes from the generator). */
KZR_API unsigned char KZR_CALL auth_step1(const unsigned char *pRID,
                                          const unsigned char *pTimeStamp, unsigned char *pResData,
                                          int *nResData);

/* auth_step2 (responder) takes message 1, draws RndB and writes message 2 into pRespData
 * (45 bytes). Returns AUTH_OK; AUTH_ERR_DECODE for a text that gives no bytes or would decode to
 * more than 31; AUTH_ERR_DECRYPT when the per-peer key was never derived, the text decodes to fewer
 * than 16 bytes or no memory is left for a new session; AUTH_ERR_MISMATCH for the session's own
 * outstanding message 1 (a reflection); AUTH_ERR_ENCRYPT when the operating system's random source
 * fails. On every failure but those of the encryption and encoding of message 2 (which do not
 * occur under a derived key) nothing is drawn and the session is unchanged.
 * Timing: not constant-time (the challenge comes from the generator). */
KZR_API unsigned char KZR_CALL auth_step2(const unsigned char *pRID,
                                          const unsigned char *pTimeStamp,
                                          const unsigned char *pRecvData, int nRecvLen,
                                          unsigned char *pRespData, int *nRespLen);

/* auth_step2_validcheck (initiator) checks message 2 against the RndA of the last successful
 * auth_step1 and keeps RndB; it answers that challenge once.
 * Returns AUTH_OK; AUTH_ERR_DECODE (no bytes, or more than 47); AUTH_ERR_DECRYPT (no per-peer
 * key, decoded length not whole blocks, no memory); AUTH_ERR_MISMATCH (wrong proof, one block
 * only, or no challenge outstanding). Only success changes the session.
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL auth_step2_validcheck(const unsigned char *pRID,
                                                     const unsigned char *pRecvData, int nRecvLen);

/* auth_step3 (initiator) writes message 3 into pRespData (25 bytes) and stores the session key.
 * Returns AUTH_OK; AUTH_ERR_ENCRYPT (no per-peer key, no memory); AUTH_ERR_MISMATCH when no
 * message 2 of the current handshake has passed auth_step2_validcheck (nothing written).
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL auth_step3(const unsigned char *pRID, unsigned char *pRespData,
                                          int *nRespLen);

/* auth_step3_validcheck (responder) checks message 3 against RndB and stores the session key.
 * Returns AUTH_OK; AUTH_ERR_DECODE (no bytes, or more than 31); AUTH_ERR_DECRYPT (no per-peer
 * key, decoded length not whole blocks, no memory); AUTH_ERR_MISMATCH (wrong proof). Only success
 * changes the session.
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL auth_step3_validcheck(const unsigned char *pRID,
                                                     const unsigned char *pRecvData, int nRecvLen);

/* Protected data: AES-128-CBC without padding, as Base64 text. Cert data uses the peer's session
 * key with the master IV; user information uses the master IV as key and the master key as IV.
 * The encrypting calls take nSrc bytes, a positive multiple of 16, and write 4 * ceil(nSrc / 3)
 * characters and a zero byte into pDst; the decrypting calls take nSrc characters and write the
 * decoded length (at most 3 * nSrc / 4) of data. pDst may equal pSrc. pDst and *nDst are written
 * only on success. */

/* encryptCertData protects nSrc bytes for the peer. Returns AUTH_OK; AUTH_ERR_ENCRYPT (no session
 * key, nSrc not whole blocks or negative, text too long for an int, no memory); AUTH_ERR_ENCODE
 * (nSrc is 0).
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL encryptCertData(const unsigned char *pRID, const unsigned char *pSrc,
                                               int nSrc, unsigned char *pDst, int *nDst);

/* decryptCertData reads back a text of encryptCertData. Returns AUTH_OK; AUTH_ERR_DECODE (no
 * bytes, negative nSrc); AUTH_ERR_DECRYPT (no session key, decoded length not whole blocks, no
 * memory).
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL decryptCertData(const unsigned char *pRID, const unsigned char *pSrc,
                                               int nSrc, unsigned char *pDst, int *nDst);

/* encryptUserInfo protects nSrc bytes under the master settings. Results as encryptCertData,
 * with AUTH_ERR_ENCRYPT also when the master settings are not set.
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL encryptUserInfo(const unsigned char *pSrc, int nSrc,
                                               unsigned char *pDst, int *nDst);

/* decryptUserInfo reads back a text of encryptUserInfo. Results as decryptCertData, with
 * AUTH_ERR_DECRYPT also when the master settings are not set and the text decodes.
 * Timing: constant-time, except on the table path. */
KZR_API unsigned char KZR_CALL decryptUserInfo(const unsigned char *pSrc, int nSrc,
                                               unsigned char *pDst, int *nDst);

#ifdef __cplusplus
}
#endif

#endif
