"""The authentication layer's result codes as exceptions."""
from __future__ import annotations

from typing import Optional


class KzrError(Exception):
    """A call of the authentication layer returned a code other than AUTH_OK.

    ``code`` is that code and ``function`` the C function that returned it."""

    code: Optional[int] = None
    name = ""
    meaning = "a result code this package does not know"

    def __init__(self, function: str, code: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        self.function = function
        name = "result %s" % self.code if type(self) is KzrError else self.name
        super().__init__("%s returned %s (%s)" % (function, name, self.meaning))


class EncryptError(KzrError):
    code = 1
    name = "AUTH_ERR_ENCRYPT"
    meaning = "an encryption failed, or its key was never set"


class DecryptError(KzrError):
    code = 2
    name = "AUTH_ERR_DECRYPT"
    meaning = "a decryption failed, a length is not whole blocks, or its key was never set"


class EncodeError(KzrError):
    code = 3
    name = "AUTH_ERR_ENCODE"
    meaning = "Base64 encoding produced no text"


class DecodeError(KzrError):
    code = 4
    name = "AUTH_ERR_DECODE"
    meaning = "Base64 decoding produced no bytes"


class MismatchError(KzrError):
    code = 5
    name = "AUTH_ERR_MISMATCH"
    meaning = "the peer's proof did not match"


class PaddingError(DecryptError):
    """The library decrypted the text (its call returned AUTH_OK), but the plaintext does not end
    in PKCS #7 padding. The package raises it, not the library; it carries DecryptError's code
    (2) so that code handling a failed decryption handles it alike, and ``function`` is the C
    call whose plaintext it is."""

    name = "data without PKCS #7 padding"
    meaning = "the text was not protected with padding, or it was altered"


_BY_CODE = {cls.code: cls for cls in (EncryptError, DecryptError, EncodeError, DecodeError,
                                      MismatchError)}


def check(function: str, code: int) -> None:
    """Raises the exception of a result code other than AUTH_OK (0)."""
    if code != 0:
        raise _BY_CODE.get(code, KzrError)(function, code)
