#pragma once
// Known-answer tests of the provider's algorithms, run once when the library is loaded, as
// certified crypto modules do: a module that computes a wrong answer computes nothing at all.

#include <string_view>

namespace gostcsp {

/// Published answers, in hexadecimal: the cipher's block (key and blocks as bytes, CryptoPro-A
/// S-box), the hash of a message (digest bytes, CryptoPro parameters) and a signature that must
/// verify (GOST R 34.10-94 numbers, the standard's own example).
struct TKnownAnswers {
    std::string_view CipherKey, CipherPlain, CipherText;
    std::string_view HashMessage, HashDigest;
    std::string_view P, Q, A, Y, H, R, S;
};

extern const TKnownAnswers kKnownAnswers;

/// The first algorithm that answers otherwise than Answers says: "cipher", "hash" or
/// "signature"; empty when every answer agrees.
std::string_view KnownAnswerFailure(const TKnownAnswers& Answers);

}  // namespace gostcsp
