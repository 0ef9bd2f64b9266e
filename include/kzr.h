#ifndef KZR_INCLUDE_KZR_H
#define KZR_INCLUDE_KZR_H

/* Umbrella header: every public unit header of libkzr. */
#include "aes_api.h"
#include "kzr_api.h"
#include "kzrdll.h"
#include "kzr_version.h"
#include "prng.h"

#endif
