"""Python binding of libkzr: per-peer key derivation, the three-pass handshake in either role,
protected data, AES and the library's generator.

The library keeps process-wide state: one session per RID, the master settings, the challenge
mode and the generator. The two parties of a handshake therefore live in two processes, and
every call that touches that state holds one module-level lock, so Python threads may share the
package."""
from .errors import (DecodeError, DecryptError, EncodeError, EncryptError, KzrError,
                     MismatchError, PaddingError)
from ._auth import (ChallengeMode, Initiator, Responder, current_timestamp, protect_user_info,
                    set_challenge_mode, set_master, unprotect_user_info)
from .cipher import AesContext, AesMode, ctr128
from . import prng
from ._library import LIBRARY_PATH

__all__ = [
    "AesContext", "AesMode", "ChallengeMode", "DecodeError", "DecryptError", "EncodeError",
    "EncryptError", "Initiator", "KzrError", "LIBRARY_PATH", "MismatchError", "PaddingError",
    "Responder", "ctr128", "current_timestamp", "prng", "protect_user_info",
    "set_challenge_mode", "set_master", "unprotect_user_info",
]
