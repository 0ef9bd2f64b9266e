#ifndef KZR_AUTH_KZRDLL_H
#define KZR_AUTH_KZRDLL_H

/* KZR_ wrappers: each calls the function of the same name without the prefix with the same
 * arguments and returns its result code unchanged, as a char. */

#include "kzr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* KZR_auth_makekey is auth_makekey.
 * Timing: constant-time, except on the table path. */
KZR_API char KZR_CALL KZR_auth_makekey(const unsigned char *pRID, const unsigned char *pTimeStamp);

/* KZR_auth_step2 is auth_step2.
 * Timing: not constant-time (the challenge comes from the generator). */
KZR_API char KZR_CALL KZR_auth_step2(const unsigned char *pRID, const unsigned char *pTimeStamp,
                                     const unsigned char *pRecvData, int nRecvLen,
                                     unsigned char *pRespData, int *nRespLen);

/* KZR_auth_step3_validcheck is auth_step3_validcheck.
 * Timing: constant-time, except on the table path. */
KZR_API char KZR_CALL KZR_auth_step3_validcheck(const unsigned char *pRID,
                                                const unsigned char *pRecvData, int nRecvLen);

/* KZR_encryptCertData is encryptCertData.
 * Timing: constant-time, except on the table path. */
KZR_API char KZR_CALL KZR_encryptCertData(const unsigned char *pRID, const unsigned char *pSrc,
                                          int nSrc, unsigned char *pDst, int *nDst);

#ifdef __cplusplus
}
#endif

#endif
