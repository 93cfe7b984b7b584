/*
 * Checks the cipher, the hash and signature verification against the hexadecimal values in
 * kKnownAnswers, in that order, and reports the first one that disagrees. Bytes and Number turn
 * the hex text into byte vectors and OpenSSL big numbers. Each check builds its own objects, so
 * the checks share no state.
 */
#include "SelfTest.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Bn.h"
#include "Gost28147.h"
#include "Gost3410.h"
#include "Gost3411.h"

namespace gostcsp {

// Fields come in TKnownAnswers order; adjacent literals join, so P, A and Y each span two lines.
const TKnownAnswers kKnownAnswers = {
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "0102030405060708",
    "27ca957f6426a1e4",
    "abc",
    "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c",
    "EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
    "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3",
    "98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D",
    "9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
    "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C",
    "EE1902A40692D273EDC1B5ADC55F91128E35F9D165FA9901CAF00D27018BA6DF"
    "324519C11A6E272526589CD6E6A2EDDAAFE1C3081259BE9FCEE667A2701F4352",
    "3534454132454236443134453437313943363345374143423445413631454230",
    "3E5F895E276D81D2D52C0763270A458157B784C57ABDBD807BC44FD43A32AC06",
    "3F0DD5D4400D47C08E4CE505FF7434B6DBF729592E37C74856DAB85115A60955",
};

namespace {

// Takes two digits per byte and drops an odd last digit; the callers' size checks then reject such
// a value.
std::vector<std::uint8_t> Bytes(std::string_view Hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < Hex.size(); i += 2)
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(Hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

BnPtr Number(std::string_view Hex) {
    BIGNUM* n = nullptr;
    BnCheck(BN_hex2bn(&n, std::string(Hex).c_str()) != 0);
    return BnPtr(n);
}

// Both directions must agree: the plain block must encrypt to CipherText and decrypt back. The
// sizes are checked first so the 32- and 8-byte reads stay inside the vectors.
bool CipherAgrees(const TKnownAnswers& K) {
    const auto key = Bytes(K.CipherKey), plain = Bytes(K.CipherPlain), text = Bytes(K.CipherText);
    if (key.size() != 32 || plain.size() != 8 || text.size() != 8)
        return false;
    Gost28147 cipher(kSBoxCryptoProA);
    cipher.SetKey(key.data());
    std::array<std::uint8_t, 8> out{}, back{};
    cipher.EncryptBlock(plain.data(), out.data());
    cipher.DecryptBlock(out.data(), back.data());
    return std::equal(out.begin(), out.end(), text.begin()) &&
           std::equal(back.begin(), back.end(), plain.begin());
}

bool HashAgrees(const TKnownAnswers& K) {
    Gost3411 hash;
    hash.Begin();
    hash.Update(reinterpret_cast<const std::uint8_t*>(K.HashMessage.data()), K.HashMessage.size());
    const Gost3411::Block digest = hash.Final();
    const auto expected = Bytes(K.HashDigest);
    return expected.size() == digest.size() &&
           std::equal(digest.begin(), digest.end(), expected.begin());
}

// P, Q and A form the parameters; the check passes when Gost3410Verify accepts Y, H, R and S.
bool SignatureAgrees(const TKnownAnswers& K) {
    const Gost3410Params params{Number(K.P), Number(K.Q), Number(K.A)};
    const BnPtr y = Number(K.Y), h = Number(K.H), r = Number(K.R), s = Number(K.S);
    return Gost3410Verify(params, y.get(), h.get(), r.get(), s.get());
}

}  // namespace

std::string_view KnownAnswerFailure(const TKnownAnswers& Answers) {
    // Any exception from the checks is caught, so the caller gets a name rather than an exception;
    // an empty view means all three agreed.
    try {
        if (!CipherAgrees(Answers))
            return "cipher";
        if (!HashAgrees(Answers))
            return "hash";
        if (!SignatureAgrees(Answers))
            return "signature";
        return {};
    } catch (...) {
        return "signature";  // only the big-number library throws
    }
}

}  // namespace gostcsp
