// KZR_ wrappers: the same calls with the result as a char.
#include "kzrdll.h"

#include "kzr_api.h"

// Carries a host through the responder's side: KZR_auth_makekey, KZR_auth_step2, then
// KZR_auth_step3_validcheck, whose success stores the session key that KZR_encryptCertData needs
// for the same RID.
extern "C" char KZR_auth_makekey(const unsigned char* pRID, const unsigned char* pTimeStamp) {
  return static_cast<char>(auth_makekey(pRID, pTimeStamp));
}

extern "C" char KZR_auth_step2(const unsigned char* pRID, const unsigned char* pTimeStamp,
                               const unsigned char* pRecvData, int nRecvLen,
                               unsigned char* pRespData, int* nRespLen) {
  // Result codes run from 0 to 5, so the cast loses nothing whether char is signed or unsigned.
  return static_cast<char>(auth_step2(pRID, pTimeStamp, pRecvData, nRecvLen, pRespData, nRespLen));
}

extern "C" char KZR_auth_step3_validcheck(const unsigned char* pRID, const unsigned char* pRecvData,
                                          int nRecvLen) {
  return static_cast<char>(auth_step3_validcheck(pRID, pRecvData, nRecvLen));
}

extern "C" char KZR_encryptCertData(const unsigned char* pRID, const unsigned char* pSrc, int nSrc,
                                    unsigned char* pDst, int* nDst) {
  // With nSrc 16 the text is 24 characters and a zero byte, so pDst needs 25 bytes.
  return static_cast<char>(encryptCertData(pRID, pSrc, nSrc, pDst, nDst));
}
